/*
 * Reads a GoogleTest JSON report with nlohmann::json and turns each listed test into a
 * ReportedTest, in report order. Failure texts go through bytes_of, which folds the per-byte
 * escapes GoogleTest writes back into the message's own bytes.
 */
#include "json_report_text.h"

#include "support/whole_file.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <utility>

namespace native_kiv::selftest {

std::string bytes_of(std::string_view parsed) {
  std::string bytes;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const auto lead = static_cast<unsigned char>(parsed[i]);
    if (lead < 0x80) {
      bytes.push_back(static_cast<char>(lead));
      continue;
    }
    // Only the lead bytes 0xc2 and 0xc3 are taken, which are code points U+0080 to U+00FF. Any
    // other multi-byte character throws, and so does a lead that is the last byte.
    if ((lead != 0xc2 && lead != 0xc3) || i + 1 == parsed.size()) {
      throw std::runtime_error("a GoogleTest report holds a character it does not write");
    }
    const auto trail = static_cast<unsigned char>(parsed[++i]);
    bytes.push_back(static_cast<char>(((lead & 0x03) << 6) | (trail & 0x3f)));
  }
  return bytes;
}

std::vector<ReportedTest> read_json_report(const std::filesystem::path& path) {
  const nlohmann::json report = nlohmann::json::parse(support::read_whole_file(path));
  std::vector<ReportedTest> tests;
  for (const nlohmann::json& suite : report.at("testsuites")) {
    for (const nlohmann::json& test : suite.at("testsuite")) {
      // A test must have a name, or at() throws. A missing result becomes "". Failures start
      // empty, and the duration stays nullopt unless the step below finds one.
      ReportedTest reported{test.at("name").get<std::string>(), test.value("result", ""), {}, std::nullopt};
      // A test with no "failures" key iterates an empty array and gets no failures.
      for (const nlohmann::json& failure : test.value("failures", nlohmann::json::array())) {
        reported.failures.push_back(bytes_of(failure.at("failure").get<std::string>()));
      }
      if (test.contains("case_duration")) reported.case_duration = test.at("case_duration").get<std::string>();
      tests.push_back(std::move(reported));
    }
  }
  return tests;
}

}  // namespace native_kiv::selftest
