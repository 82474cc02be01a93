#include "entry.h"

#ifdef _WIN32
#include <string>
#include <vector>

#include "src/wide_text.h"

// Windows hands a program its arguments as UTF-16; the narrow ones main would
// get are in the system's code page, which loses what it cannot spell. They
// are taken wide and made UTF-8, the encoding of every text in the tool.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(kiv::utf8_from_wide(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return kiv::run_tool(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return kiv::run_tool(argc, argv); }
#endif
