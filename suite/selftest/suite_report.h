#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace native_kiv::selftest {

// One case as the suite's GoogleTest JSON report gives it.
struct ReportedCase {
  std::string name;
  // The failure messages, without the location GoogleTest frames each with;
  // none for a case that passed.
  std::vector<std::string> failures;
};

// The cases of the report at `path`, in the order the report lists them.
// Throws when the file cannot be read or parsed.
std::vector<ReportedCase> read_suite_report(const std::filesystem::path& path);

}  // namespace native_kiv::selftest
