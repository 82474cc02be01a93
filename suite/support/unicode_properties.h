#pragma once

// The two properties of a code point that the quoted form of a failure
// message depends on. They come from tables generated from ICU and kept in
// the source tree (unicode_property_tables.cpp), so that every platform,
// Windows included where there is no ICU, answers alike; on Linux a test
// checks every code point against ICU and the file against the generator.

#include <span>

namespace native_kiv::support {

// Whether `c`'s general category is a separator (Zs, Zl, Zp), a control
// (Cc), a format character (Cf), private use (Co) or unassigned (Cn).
bool has_escaped_general_category(char32_t c);

// Whether `c` has the Grapheme_Extend property: a mark that fuses with the
// character before it.
bool is_grapheme_extend(char32_t c);

// The tables behind the two properties: ranges of code points, `first` to
// `last` inclusive, sorted, disjoint and never adjacent.
struct CodePointRange {
  char32_t first;
  char32_t last;
};
std::span<const CodePointRange> escaped_general_category_ranges();
std::span<const CodePointRange> grapheme_extend_ranges();

}  // namespace native_kiv::support
