#include "wine.h"

#include <windows.h>

namespace native_kiv::selftest {

// Wine's own system library names its version; Windows' has no such entry.
bool runs_under_wine() {
  const HMODULE system_library = ::GetModuleHandleW(L"ntdll.dll");
  return system_library != nullptr && ::GetProcAddress(system_library, "wine_get_version") != nullptr;
}

}  // namespace native_kiv::selftest
