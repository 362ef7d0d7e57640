#pragma once

#include <exception>

namespace pelquin {

// The handler of last resort for an exception that escaped everything else. On the GUI thread it
// logs "Unhandled exception:" with the detail and shows the "Unexpected Error" box; on any other
// thread it logs at CRITICAL without a box. Either way the process then ends with 1.
[[noreturn]] void exception_hook(std::exception_ptr error) noexcept;

// Makes the calling thread the GUI thread of exception_hook and routes std::terminate to it.
void install_exception_hook();

}  // namespace pelquin
