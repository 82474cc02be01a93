#pragma once

#include "fault_table.h"
#include "process/process.h"

#include <string>
#include <string_view>

namespace native_kiv::selftest {

// Carries one of the real tool's output streams to ours as its StreamPlan
// says, as the bytes arrive: a poller is watched while it runs, so nothing
// may wait for the end of the stream except a line still incomplete.
class StreamSink final : public process::OutputSink {
 public:
  // `own_fd` is our stream of the same name, `other_fd` our other output stream.
  StreamSink(const StreamPlan& plan, int own_fd, int other_fd) noexcept;

  // The next bytes of the real stream.
  void take(std::string_view bytes) override;
  // The real stream has ended (a read error ends it as well: nothing more
  // would come).
  void end(std::error_code error) override;
  // There is no real stream, or it has ended.
  void finish();

 private:
  void forward(std::string_view bytes) const;

  StreamPlan plan_;
  int own_fd_;
  // Where the real bytes go; -1 for nowhere.
  int target_fd_;
  // The start of a line whose line feed has not arrived yet.
  std::string pending_;
};

}  // namespace native_kiv::selftest
