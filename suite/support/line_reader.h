#pragma once

#include "process/unique_fd.h"

#include <optional>
#include <string>

namespace native_kiv::support {

// Reads a stream one line at a time, the line feed included. Owns the stream
// and closes it once the stream has ended or failed.
class LineReader {
 public:
  explicit LineReader(process::UniqueFd stream) noexcept : stream_(std::move(stream)) {}

  // The bytes up to and including the next line feed, or up to the end of the
  // stream when no line feed follows. nullopt once the stream has ended or a
  // read has failed; a line cut short by a failed read is not handed out.
  std::optional<std::string> next_line();

 private:
  enum class Fill { more, ended, failed };
  // One read into `pending_`, repeated when a signal interrupts it.
  Fill fill();

  process::UniqueFd stream_;
  // Bytes read but not yet handed out.
  std::string pending_;
};

}  // namespace native_kiv::support
