#pragma once

#include "platform/FileHandle.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelquin {

struct ChildProcessOptions {
    // All three standard streams are pipes; otherwise the child shares the parent's own.
    bool pipe_streams = false;
    // A program name without a folder is looked up on the executable search path.
    bool search_path = false;
    // Detached from the application's terminal: a session of its own on POSIX, a hidden window
    // without a console on Windows.
    bool detached = false;
};

// A child process started from an argument list, without a shell. arguments[0] is the program.
// Every operation may be called from any thread. The handle never signals a process that it has
// already reaped, so a recycled process id is never hit. Dropping the handle neither ends the
// child nor leaves a zombie behind: a child still running is reaped in the background.
// On Windows every child belongs to a job that ends it when the application dies.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& arguments, const ChildProcessOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    long pid() const noexcept;

    // The parent's reading ends of the child's standard output and error (once each; invalid
    // without pipe_streams). The writing end of standard input stays with the handle.
    FileHandle take_stdout() noexcept;
    FileHandle take_stderr() noexcept;

    // The exit code once the child has ended (minus the signal number after a POSIX signal),
    // without waiting.
    std::optional<int> poll();
    // Waits for the end of the child, with no limit.
    int wait();
    // Waits for the end of the child for at most the given time.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    // Asks the child to end (SIGTERM; on Windows it is ended at once).
    void terminate();
    // Ends the child (SIGKILL; on Windows the same as terminate).
    void kill();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pelquin
