#pragma once

#include <filesystem>

namespace kiv::bench {

// Writes `count` messages into `directory` (made if missing) in the tool's
// own format, directly and without a flush each: a benchmark's store filled
// in a moment, where `kiv send` would flush every message.
void plant_messages(const std::filesystem::path& directory, int count);

}  // namespace kiv::bench
