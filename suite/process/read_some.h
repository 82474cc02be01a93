#pragma once

// One read from a pipe or a file: the step every reader of a child's streams
// repeats, whatever the platform. It waits until bytes arrive, the writers
// have all closed their ends, or the read fails. Defined per platform in
// read_some_posix.cpp and read_some_windows.cpp.

#include "process/unique_handle.h"

#include <cstddef>
#include <span>
#include <system_error>

namespace native_kiv::process {

struct ReadStep {
  // How many bytes were placed at the start of the buffer; none at the end
  // of the stream and on a failure.
  std::size_t size = 0;
  // Why the read failed; empty at the end of the stream. On POSIX a
  // non-blocking pipe with nothing in it fails with
  // errc::resource_unavailable_try_again; on Windows a read that
  // CancelSynchronousIo stopped fails with ERROR_OPERATION_ABORTED.
  std::error_code error;

  bool ended() const noexcept { return size == 0 && !error; }
};

// A signal's interruption (POSIX) and a writer's empty write (Windows) are
// read past, so a step is never empty without being the end or a failure.
ReadStep read_some(NativeHandle stream, std::span<char> buffer);

}  // namespace native_kiv::process
