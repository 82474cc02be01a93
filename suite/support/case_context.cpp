#include "case_context.h"

#include <utility>

namespace native_kiv::support {

namespace {

thread_local const CaseContext* current = nullptr;

}  // namespace

CaseScope::CaseScope(CaseContext context) noexcept : context_(context), previous_(std::exchange(current, &context_)) {}

CaseScope::~CaseScope() { current = previous_; }

const CaseContext* current_case() noexcept { return current; }

}  // namespace native_kiv::support
