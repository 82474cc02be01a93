#include "pause_point.h"

namespace kiv {

void pause_point(std::string_view) {}

}  // namespace kiv
