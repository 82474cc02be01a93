#pragma once

// Line edits for the faulty tool's output streams. Those for a poller reduce
// its output to the message bodies the cases send, so that what a failure
// message quotes is fixed text, whatever framing the real tool puts around a
// body.

#include <string>
#include <string_view>

namespace native_kiv::selftest {

// A line that carries a body the cases send becomes that body and a line feed;
// every other line is dropped.
std::string body_lines(std::string_view line);
std::string body_lines_without_deferred(std::string_view line);
std::string body_lines_without_real(std::string_view line);
// Bodies kept, each between a tab, escape sequences, a combining mark and a
// private-use character, and ended by a carriage return and a line feed.
std::string body_lines_decorated(std::string_view line);
// Only the lines that name a message's sender with the reply-to marker.
std::string reply_marker_lines(std::string_view line);
// Every line, with bytes that are not UTF-8 just before and just after its text.
std::string with_invalid_utf8_around(std::string_view line);

}  // namespace native_kiv::selftest
