#include "reader_thread.h"

#include "line_reader.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

namespace native_kiv::support {

namespace {

bool is_valid_utf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(data, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// The line without its line feed and, only where a line feed was removed, one
// carriage return before it: a lone carriage return at the very end is data.
std::string_view without_line_ending(std::string_view line) {
  if (!line.ends_with('\n')) return line;
  line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Takes the thread's shares by value, so they go when the copying ends.
void copy_lines(process::UniqueFd stream, std::shared_ptr<SharedOutputBuffer> buffer, std::shared_ptr<StreamLog> log) {
  LineReader reader(std::move(stream));
  while (std::optional<std::string> line = reader.next_line()) {
    if (log) log->append(*line);
    if (!is_valid_utf8(*line)) return;
    buffer->append_line(without_line_ending(*line));
  }
}

}  // namespace

ReaderThread::ReaderThread(process::UniqueFd stream, std::shared_ptr<SharedOutputBuffer> buffer,
                           std::shared_ptr<StreamLog> log)
    : thread_([stream = std::move(stream), buffer = std::move(buffer), log = std::move(log)]() mutable {
        copy_lines(std::move(stream), std::move(buffer), std::move(log));
      }) {}

ReaderThread::~ReaderThread() {
  if (thread_.joinable()) thread_.detach();
}

void ReaderThread::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace native_kiv::support
