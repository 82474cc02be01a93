#pragma once

// The sink that turns a stream's bytes into the lines a case reads: each
// line into a shared buffer with a single line feed.

#include "process/process.h"
#include "transcript.h"

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace native_kiv::support {

// Every line ending (a line feed, or a carriage return and a line feed)
// becomes a single line feed; a last line without one gets one when the
// stream ends. Lines go in whole, so a snapshot of the buffer never ends
// inside a line. The first line that is not valid UTF-8 ends the copying:
// neither it nor anything after it goes in.
class LineSplitter final : public process::OutputSink {
 public:
  explicit LineSplitter(std::shared_ptr<SharedText> lines) noexcept : lines_(std::move(lines)) {}

  // The stream's next bytes, as read.
  void take(std::string_view bytes) override;
  // Ended cleanly, what is left is the last line. A failed read cut it
  // short, and it is not handed out.
  void end(std::error_code error) override;

 private:
  // Puts `line`, its ending included, into the buffer, unless copying has stopped.
  void put(std::string_view line);

  std::shared_ptr<SharedText> lines_;
  // Bytes of a line whose line feed has not come yet.
  std::string pending_;
  bool stopped_ = false;
};

}  // namespace native_kiv::support
