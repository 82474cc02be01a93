#include "unicode_properties.h"

#include <algorithm>

namespace native_kiv::support {

namespace {

bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) {
  // The first range that ends at or after `c` is the only one that can hold it.
  const auto range = std::ranges::lower_bound(ranges, c, {}, &CodePointRange::last);
  return range != ranges.end() && range->first <= c;
}

}  // namespace

bool has_escaped_general_category(char32_t c) { return in_ranges(escaped_general_category_ranges(), c); }

bool is_grapheme_extend(char32_t c) { return in_ranges(grapheme_extend_ranges(), c); }

}  // namespace native_kiv::support
