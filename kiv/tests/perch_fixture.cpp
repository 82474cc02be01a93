/*
 * Builds a perch on disk for tests: directories first, then an empty ready marker, then info.json
 * holding exactly the given text.
 */
#include "perch_fixture.h"

#include <fstream>
#include <stdexcept>

namespace kiv::test_support {

void write_perch(const Sandbox& sandbox, const std::string& id, const std::string& info_json) {
  const auto dir = sandbox.perch(id);
  std::filesystem::create_directories(dir / "inbox");
  std::ofstream(dir / "ready", std::ios::binary).flush();
  std::ofstream info(dir / "info.json", std::ios::binary);
  info << info_json;
  // A failed write throws, so no test runs against a half-written record.
  if (!info.flush()) throw std::runtime_error("cannot write " + (dir / "info.json").string());
}

}  // namespace kiv::test_support
