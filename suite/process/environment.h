#pragma once

// The environment a child starts with: ours, with a SpawnRequest's edits
// applied by one rule on every platform (edited_environment, process.cpp).
// What each platform does its own way is reading ours, comparing names and
// the encoding of the strings, which are the system's own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::process {

// UTF-16 on Windows, which its wide calls take; bytes as they stand elsewhere.
#ifdef _WIN32
using EnvString = std::wstring;
#else
using EnvString = std::string;
#endif
using EnvStringView = std::basic_string_view<EnvString::value_type>;

// One variable of an environment.
struct EnvVariable {
  EnvString name;
  EnvString value;
};

// An EnvEdit in the system's strings: the value to set, or nullopt to remove.
struct EnvChange {
  EnvString name;
  std::optional<EnvString> value;
};

// Whether two names are the same variable's: exactly on POSIX; on Windows
// without regard to case, as the system matches them. Each platform's own.
bool same_env_name(EnvStringView a, EnvStringView b);

// `ours`, in its order, with `changes` applied in theirs. An edited
// variable keeps its place and the name as ours spells it; a new one goes at
// the end; a removed one goes, so that one removed and set again is a new
// one, at the end. A name ours lists twice is edited at its first place and
// dropped at the others; one that no change names stays as it is.
std::vector<EnvVariable> edited_environment(std::vector<EnvVariable> ours, const std::vector<EnvChange>& changes);

}  // namespace native_kiv::process
