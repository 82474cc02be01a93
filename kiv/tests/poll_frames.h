#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::test_support {

struct Frame {
  std::string sender;
  std::string body;
  bool operator==(const Frame&) const = default;
};

// How a frame shows in a test failure: its sender, size and the start of its body.
void PrintTo(const Frame& frame, std::ostream* out);

// The complete frames at the start of poll's standard output; stops at the
// first incomplete one. Throws std::runtime_error on bytes that are not a
// frame, so a broken output format fails loudly.
std::vector<Frame> parse_frames(std::string_view output);

// How many bytes at the start of `output` are complete frames; all of them
// when the writer never stopped in the middle of a frame.
std::size_t whole_frame_bytes(std::string_view output);

}  // namespace kiv::test_support
