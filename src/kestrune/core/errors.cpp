#include "core/errors.h"

#include <exception>

namespace kestrune {
namespace {
// Fixed storage: a destructor running during unwinding must not allocate.
constexpr int TRAIL_CAPACITY = 16;
thread_local const char* unwound[TRAIL_CAPACITY];
thread_local int unwound_count = 0;
}  // namespace

TraceScope::TraceScope(const char* operation) noexcept : _operation(operation), _uncaught(std::uncaught_exceptions()) {
    // A scope entered normally means any earlier exception was handled: its trail is stale.
    unwound_count = 0;
}

TraceScope::~TraceScope() {
    if (std::uncaught_exceptions() > _uncaught && unwound_count < TRAIL_CAPACITY) {
        unwound[unwound_count++] = _operation;
    }
}

std::vector<const char*> TraceScope::trail() {
    return std::vector<const char*>(unwound, unwound + unwound_count);
}

}  // namespace kestrune
