#include <cstdlib>

#include "commands.h"

namespace kiv {

Context Context::from_environment() {
  const char* session = std::getenv("KIV_SESSION_ID");
  const char* home = std::getenv("HOME");
  return Context{Store::from_environment(), session != nullptr ? session : "",
                 home != nullptr && *home != '\0' ? std::optional<std::filesystem::path>(home) : std::nullopt,
                 NameGenerator()};
}

}  // namespace kiv
