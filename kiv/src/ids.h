#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

// Ids name directories and files in the store, so they are kept to a set that
// is safe as a single path component everywhere: 1 to 64 ASCII letters,
// digits, '.', '_' or '-', not starting with '.' or '-'.
inline constexpr std::size_t kMaxIdBytes = 64;

bool is_valid_id(std::string_view id);

// Throws a Failure naming the id's role ("receiver", "sender", ...) when the
// id is outside the safe set.
void require_valid_id(std::string_view id, std::string_view role);

// The bytes with anything outside printable ASCII escaped, for error messages.
std::string printable(std::string_view bytes);

}  // namespace kiv
