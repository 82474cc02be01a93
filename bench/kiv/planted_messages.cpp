/*
 * Fills a directory with identical 100-byte messages under generated names, each file holding the
 * encoded header and then the body.
 */
#include "planted_messages.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "file_io.h"
#include "formats.h"
#include "names.h"

namespace kiv::bench {

void plant_messages(const std::filesystem::path& directory, int count) {
  std::filesystem::create_directories(directory);
  const std::string body(100, 'm');
  const std::string file =
      encode_header({"bench", std::string(kKindMessage), "2026-01-01T00:00:00Z", body.size()}) + body;
  NameGenerator names;
  for (int i = 0; i < count; ++i) {
    // O_EXCL fails on a name already taken instead of overwriting it, and any failed open or write
    // ends the whole benchmark.
    const UniqueFd fd(::open((directory / names.next("bench")).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd || write_parts(fd.get(), {file}) != 0) {
      std::perror("plant messages");
      std::exit(1);
    }
  }
}

}  // namespace kiv::bench
