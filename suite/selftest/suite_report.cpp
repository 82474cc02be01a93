#include "suite_report.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string_view>

namespace native_kiv::selftest {

namespace {

// GoogleTest 1.12 writes each byte of a non-ASCII character into its JSON
// report as an escape of its own (it tests the byte as a signed char), so the
// parsed text holds one code point from U+0080 to U+00FF per byte of the
// message. Taking those code points back as bytes restores the message.
std::string bytes_of(std::string_view parsed) {
  std::string bytes;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const auto lead = static_cast<unsigned char>(parsed[i]);
    if (lead < 0x80) {
      bytes.push_back(static_cast<char>(lead));
      continue;
    }
    if ((lead != 0xc2 && lead != 0xc3) || i + 1 == parsed.size()) {
      throw std::runtime_error("a GoogleTest report holds a character it does not write");
    }
    const auto trail = static_cast<unsigned char>(parsed[++i]);
    bytes.push_back(static_cast<char>(((lead & 0x03) << 6) | (trail & 0x3f)));
  }
  return bytes;
}

// GoogleTest reports a failure as "<file>:<line>\nFailed\n<message>". A text
// in any other shape is kept whole, so that it shows in the comparison.
std::string message_of(std::string_view failure) {
  constexpr std::string_view kFraming = "\nFailed\n";
  const std::size_t location_end = failure.find('\n');
  if (location_end == std::string_view::npos || !failure.substr(location_end).starts_with(kFraming)) {
    return std::string(failure);
  }
  return std::string(failure.substr(location_end + kFraming.size()));
}

}  // namespace

std::vector<ReportedCase> read_suite_report(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  const nlohmann::json report = nlohmann::json::parse(in);
  std::vector<ReportedCase> cases;
  for (const nlohmann::json& suite : report.at("testsuites")) {
    for (const nlohmann::json& test : suite.at("testsuite")) {
      ReportedCase reported{test.at("name").get<std::string>(), {}};
      for (const nlohmann::json& failure : test.value("failures", nlohmann::json::array())) {
        reported.failures.push_back(message_of(bytes_of(failure.at("failure").get<std::string>())));
      }
      cases.push_back(std::move(reported));
    }
  }
  return cases;
}

}  // namespace native_kiv::selftest
