#include "support/kiv_bin.h"

namespace native_kiv {
// The support tests judge the stand-in tool, never a real one.
extern const std::string_view kKivBin = FAKE_TOOL;
}  // namespace native_kiv
