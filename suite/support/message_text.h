#pragma once

// The text failure messages are made of, showing what a tool wrote and how
// it ended: captured bytes decoded as UTF-8, text quoted so every invisible
// character shows, and the form of an exit status.

#include "process/process.h"

#include <string>
#include <string_view>

namespace native_kiv::support {

// Reads captured bytes as UTF-8, replacing each maximal ill-formed subsequence
// with one U+FFFD. Valid text passes through byte for byte.
std::string decode(std::string_view bytes);

// `text` between double quotes, written so that a failure message shows every
// invisible or ambiguous character: backslash, double quote, line feed,
// carriage return, tab and NUL as \\ \" \n \r \t \0; every other separator
// (the plain space excepted), control, format, private-use or unassigned
// character and every grapheme-extending mark as \u{hex}, lower-case and
// without leading zeros. Everything else, single quotes and non-ASCII letters
// included, stands as itself. `text` must be valid UTF-8 (a decoded stream).
std::string quoted_form(std::string_view text);

// How a failure message shows the way a child ended: "exit status: <code>"
// for a child that exited, and "signal: <number>" for one ended by a signal,
// whose exit code (-1) would say nothing about what ended it.
std::string status_form(const process::ExitStatus& status);

}  // namespace native_kiv::support
