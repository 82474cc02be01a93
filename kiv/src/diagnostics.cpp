#include "diagnostics.h"

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace kiv {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and the
// code point it encodes; length 0 when the sequence is ill-formed.
struct Sequence {
  std::size_t length;
  std::uint32_t code_point;
};

// The shapes of a UTF-8 lead byte: its marker bits, the payload bits it
// carries, the sequence length, and the smallest code point that needs it
// (anything smaller is an overlong form).
struct LeadShape {
  unsigned char mask;
  unsigned char marker;
  std::size_t length;
  std::uint32_t smallest;
};
constexpr LeadShape kLeadShapes[] = {
    {0xE0, 0xC0, 2, 0x80},
    {0xF0, 0xE0, 3, 0x800},
    {0xF8, 0xF0, 4, 0x10000},
};

Sequence decode_one(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};
  for (const LeadShape& shape : kLeadShapes) {
    if ((lead & shape.mask) != shape.marker) continue;
    if (text.size() < shape.length) return {0, 0};
    std::uint32_t code_point = lead & static_cast<unsigned char>(~shape.mask);
    for (std::size_t i = 1; i < shape.length; ++i) {
      if ((byte(i) & 0xC0) != 0x80) return {0, 0};
      code_point = (code_point << 6) | (byte(i) & 0x3Fu);
    }
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    if (code_point < shape.smallest || surrogate || code_point > 0x10FFFF) return {0, 0};
    return {shape.length, code_point};
  }
  return {0, 0};
}

bool is_control(std::uint32_t code_point) { return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F); }

void append_escaped(std::string& out, char byte) {
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(byte));
  out.append(escaped);
}

// Straight to the descriptor, resuming where a signal cut a write short: a
// poller's interrupts (the alarm that wakes a blocked frame write, a stop
// request being held off) also interrupt a write to a standard error that is
// full, and a stream would take that for a failure and write nothing ever
// again, the poller's final token included. A standard error that cannot
// be written at all leaves nowhere to say so.
void write_to_standard_error(std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    const int written = ::_write(2, bytes.data(), static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1 << 30)));
    if (written <= 0) return;
#else
    const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd wanted{STDERR_FILENO, POLLOUT, 0};
        ::poll(&wanted, 1, -1);
      } else if (errno != EINTR) {
        return;
      }
      continue;
    }
#endif
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// One write per line keeps lines whole when several processes share stderr.
// Texts carry values from outside (ids, paths, file contents), so each is
// escaped: one line stays one line, and nothing reaches the terminal raw.
void write_line(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line.append(escape_for_terminal(text)).push_back('\n');
  const int error = errno;  // a caller may still look at its own
  write_to_standard_error(line);
  errno = error;
}

}  // namespace

void fail_with_errno(const std::string& what, int error) { throw Failure(what + ": " + std::strerror(error)); }

void fail_no_perch(const std::string& id) {
  throw Failure("NO_PERCH:" + id + " (no perch named '" + id + "'; create it with: kiv setup " + id + ")");
}

void report(std::string_view line) { write_line({}, line); }

void warn(std::string_view message) { write_line("kiv: warning: ", message); }

void report_failure(std::string_view message) { write_line("kiv: ", message); }

void flush_standard_output() {
  errno = 0;
  if (std::cout.flush()) return;
  const int error = errno;
  std::cout.clear();
  if (error != 0) fail_with_errno("cannot write to standard output", error);
  throw Failure("cannot write to standard output");
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Sequence sequence = decode_one(text);
    if (sequence.length == 0) return false;
    text.remove_prefix(sequence.length);
  }
  return true;
}

bool has_control_characters(std::string_view text) {
  while (!text.empty()) {
    const Sequence sequence = decode_one(text);
    if (sequence.length == 0) return false;
    if (is_control(sequence.code_point)) return true;
    text.remove_prefix(sequence.length);
  }
  return false;
}

std::string escape_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Sequence sequence = decode_one(text);
    const std::size_t length = sequence.length == 0 ? 1 : sequence.length;
    if (sequence.length == 0 || is_control(sequence.code_point)) {
      for (const char byte : text.substr(0, length)) append_escaped(out, byte);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      out.push_back(c);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

}  // namespace kiv
