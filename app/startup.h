#pragma once

#include "app/MainApplication.h"

#include <functional>
#include <memory>

namespace pelquin {

using WindowFactory = std::function<std::unique_ptr<MainApplication>()>;

// The whole program: sets up the log (its failure goes to stderr, exit code 1), installs the
// exception hook, creates the application object and the window that make_window builds, and runs
// the event loop. The process ends with the loop's result, or with 1 after a failure.
// argc stays referenced by the application object, as Qt asks.
[[noreturn]] void run_application(int& argc, char** argv, const WindowFactory& make_window);

}  // namespace pelquin
