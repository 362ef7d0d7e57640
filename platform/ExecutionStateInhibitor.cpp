#include "platform/ExecutionStateInhibitor.h"

#include <windows.h>

#include <system_error>

namespace pelquin {

namespace {

// A zero result means the system refused the state; that is reported, not taken as success.
void set_state(unsigned long flags, const char* what) {
    if (::SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags)) == 0) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
    }
}

}  // namespace

void ExecutionStateInhibitor::request() {
    set_state(ES_CONTINUOUS | ES_SYSTEM_REQUIRED, "SetThreadExecutionState refused the request");
}

void ExecutionStateInhibitor::release() {
    set_state(ES_CONTINUOUS, "SetThreadExecutionState refused the release");
}

}  // namespace pelquin
