#include "unicode_property_tables_source.h"

#include "unicode_properties.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <vector>

namespace native_kiv::support {

bool icu_has_escaped_general_category(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

bool icu_is_grapheme_extend(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
}

namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;

std::vector<CodePointRange> ranges_where(bool (*has_property)(char32_t)) {
  std::vector<CodePointRange> ranges;
  for (char32_t c = 0; c <= kLastCodePoint; ++c) {
    if (!has_property(c)) continue;
    if (!ranges.empty() && ranges.back().last + 1 == c) {
      ranges.back().last = c;
    } else {
      ranges.push_back({c, c});
    }
  }
  return ranges;
}

void write_code_point(std::ostream& out, char32_t c) {
  out << "0x" << std::uppercase << std::hex << std::setw(4) << std::setfill('0') << static_cast<std::uint32_t>(c);
}

// One table, a few ranges a line.
void write_array(std::ostream& out, const char* comment, const char* name, const std::vector<CodePointRange>& ranges) {
  constexpr std::size_t kRangesPerLine = 5;
  out << "// " << comment << "\nconstexpr CodePointRange " << name << "[] = {";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    out << (i % kRangesPerLine == 0 ? "\n    " : " ") << '{';
    write_code_point(out, ranges[i].first);
    out << ", ";
    write_code_point(out, ranges[i].last);
    out << "},";
  }
  out << "\n};\n";
}

}  // namespace

std::string unicode_property_tables_source() {
  std::ostringstream out;
  out << "// The tables behind unicode_properties.h, from Unicode " << U_UNICODE_VERSION << " as ICU gives it.\n"
      << "// Written by generate_unicode_property_tables: do not edit; to rewrite it, run\n"
      << "//   " << kRegenerateUnicodePropertyTables << "\n\n"
      << "#include \"unicode_properties.h\"\n\n"
      << "namespace native_kiv::support {\n\n";
  out << "namespace {\n\n";
  write_array(out, "General categories Zs, Zl, Zp, Cc, Cf, Co and Cn.", "kEscapedGeneralCategoryRanges",
              ranges_where(icu_has_escaped_general_category));
  out << '\n';
  write_array(out, "Grapheme_Extend.", "kGraphemeExtendRanges", ranges_where(icu_is_grapheme_extend));
  out << "\n}  // namespace\n\n"
      << "std::span<const CodePointRange> escaped_general_category_ranges() {"
      << " return kEscapedGeneralCategoryRanges; }\n\n"
      << "std::span<const CodePointRange> grapheme_extend_ranges() { return kGraphemeExtendRanges; }\n\n"
      << "}  // namespace native_kiv::support\n";
  return out.str();
}

}  // namespace native_kiv::support
