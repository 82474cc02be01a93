#pragma once

// The sink that turns a stream's bytes into the lines a case reads, for a
// process::StreamDrain: each line into a shared buffer with a single line feed.

#include "transcript.h"

#include <memory>
#include <string>
#include <string_view>

namespace native_kiv::support {

// Every line ending (a line feed, or a carriage return and a line feed)
// becomes a single line feed; a last line without one gets one when the
// stream ends. Lines go in whole, so a snapshot of the buffer never ends
// inside a line. The first line that is not valid UTF-8 ends the copying:
// neither it nor anything after it goes in.
class LineSplitter {
 public:
  explicit LineSplitter(std::shared_ptr<SharedText> lines) noexcept : lines_(std::move(lines)) {}

  // The stream's next bytes, as read.
  void take(std::string_view bytes);
  // The stream has ended normally: what is left is its last line. Not
  // called after a failed read, whose line, cut short, is not handed out.
  void end_of_stream();

 private:
  // Puts `line`, its ending included, into the buffer, unless copying has stopped.
  void put(std::string_view line);

  std::shared_ptr<SharedText> lines_;
  // Bytes of a line whose line feed has not come yet.
  std::string pending_;
  bool stopped_ = false;
};

}  // namespace native_kiv::support
