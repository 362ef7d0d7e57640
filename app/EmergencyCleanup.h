#pragma once

#include <cstdint>
#include <functional>

namespace pelquin {

// Last actions before the process leaves on a failure path (end the tunnel child, release the
// wake lock): the process then ends with _Exit, so no destructor would do them.
class EmergencyCleanup {
public:
    using Action = std::function<void()>;
    using Id = std::uint64_t;

    // Safe from any thread.
    static Id add(Action action);
    static void remove(Id id) noexcept;

    // Runs every registered action once, the newest first; an action that throws is skipped. A
    // second caller waits until the first has finished.
    static void run_all() noexcept;

    // Runs the actions, flushes the log and leaves with _Exit, so that no static object (the
    // logger above all) is destroyed under a thread that still runs.
    [[noreturn]] static void exit_process(int code) noexcept;
};

}  // namespace pelquin
