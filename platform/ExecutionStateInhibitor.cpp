#include "platform/ExecutionStateInhibitor.h"

#include <windows.h>

#include <stdexcept>

namespace pelquin {

namespace {

// A zero result means the system refused the state; that is reported, not taken as success.
void set_state(unsigned long flags, const char* what) {
    if (::SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags)) == 0) {
        throw std::runtime_error(what);  // the call sets no error code of its own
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
