#pragma once

// A GoogleTest JSON report read back, its text as the suite wrote it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::selftest {

// GoogleTest 1.12 writes each byte of a non-ASCII character into its JSON
// report as an escape of its own (it tests the byte as a signed char), so the
// parsed text holds one code point from U+0080 to U+00FF per byte of the
// message. Taking those code points back as bytes restores the message.
// Throws std::runtime_error on a character GoogleTest does not write.
std::string bytes_of(std::string_view parsed);

// One test as a GoogleTest JSON report gives it.
struct ReportedTest {
  std::string name;
  // "COMPLETED" or "SKIPPED".
  std::string result;
  // Each failure as the report holds it, its location first, its text as
  // bytes_of restores it.
  std::vector<std::string> failures;
  // A case's own duration, when the report records one.
  std::optional<std::string> case_duration;
};

// The tests of the report at `path`, in the order the report lists them.
// Throws when the file cannot be read or parsed.
std::vector<ReportedTest> read_json_report(const std::filesystem::path& path);

}  // namespace native_kiv::selftest
