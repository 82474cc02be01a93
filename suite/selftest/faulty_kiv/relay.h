#pragma once

#include "stream_sink.h"
#include "support/process/process.h"

namespace native_kiv::selftest {

// Feeds the child's standard output and standard error into the two sinks as
// the bytes arrive, finishes each sink at the end of its stream, and returns
// how the child ended once both streams have ended.
process::ExitStatus relay(process::Child& child, StreamSink& out, StreamSink& err);

}  // namespace native_kiv::selftest
