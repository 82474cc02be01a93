#pragma once

// What the generator of unicode_property_tables.cpp writes, from the ICU this
// program is linked to. Linux only: it is how the tables are made and how a
// test proves the committed ones current.

#include <string>

namespace native_kiv::support {

// ICU's answers to the two properties of unicode_properties.h, the
// definitions the tables are generated from and checked against.
bool icu_has_escaped_general_category(char32_t c);
bool icu_is_grapheme_extend(char32_t c);

// The whole text of unicode_property_tables.cpp.
std::string unicode_property_tables_source();

// What a developer runs to rewrite the committed tables from this ICU.
inline constexpr const char* kRegenerateUnicodePropertyTables =
    "cmake --build build/default --target update_unicode_property_tables";

}  // namespace native_kiv::support
