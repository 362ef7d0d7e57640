/*
 * Starts children with posix_spawn and follows each one until its exit status has been collected.
 * The constructor turns the options into file actions and spawn attributes, starts the program and
 * keeps the parent's pipe ends in State. After that, poll, wait, wait_for and the destructor
 * collect the status through State::reap, which sets reaped, while terminate and kill go through
 * State::send, which tests it. Both work under one mutex, which keeps a collection from slipping
 * in between the test and the signal.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

// POSIX leaves this declaration to the program. The constructor passes it on, so the child gets
// the parent's environment.
extern char** environ;

namespace pelquin {

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Each end closes itself, so an exception halfway through the constructor leaves no descriptor
// open.
struct Pipe {
    FileHandle read_end;
    FileHandle write_end;
};

Pipe make_pipe() {
    int fds[2];
#ifdef __linux__
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno(errno, "Cannot create a pipe");
    }
#else
    if (::pipe(fds) != 0) {
        throw_errno(errno, "Cannot create a pipe");
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    return Pipe{FileHandle(fds[0]), FileHandle(fds[1])};
}

// Records steps that the child carries out, in the order of recording, before the program starts.
// The posix_spawn calls return their error number instead of setting errno, hence the tests of the
// result.
class SpawnActions {
public:
    SpawnActions() {
        if (const int error = ::posix_spawn_file_actions_init(&actions_)) {
            throw_errno(error, "Cannot prepare a child process");
        }
    }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    // dup2 clears close-on-exec on the copy, so only the child's three ends reach the child.
    void redirect(const FileHandle& from, int to) {
        if (const int error = ::posix_spawn_file_actions_adddup2(&actions_, from.native(), to)) {
            throw_errno(error, "Cannot prepare a child process");
        }
    }
    // Whatever else the application has open, also without close-on-exec, stays out of the
    // child: a listening socket inherited by a long-lived child would outlive the application.
    void close_the_rest(bool streams_redirected) {
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
        // There the spawn flag closes everything that no file action names.
        for (int fd = 0; fd < 3 && !streams_redirected; ++fd) {
            if (const int error = ::posix_spawn_file_actions_addinherit_np(&actions_, fd)) {
                throw_errno(error, "Cannot prepare a child process");
            }
        }
#else
        (void)streams_redirected;
#endif
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Descriptors 0 to 2 stay open in either case: they are the redirected pipes or the
        // parent's own streams.
        if (const int error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) {
            throw_errno(error, "Cannot prepare a child process");
        }
#endif
    }
    const posix_spawn_file_actions_t* get() const {
        return &actions_;
    }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    explicit SpawnAttributes(bool detached) {
        if (const int error = ::posix_spawnattr_init(&attributes_)) {
            throw_errno(error, "Cannot prepare a child process");
        }
        // The child starts with no blocked signals and the default actions of the signals a
        // host may ignore or block, whatever the launching thread had; SIGTERM must work.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        // Starting a program resets caught signals by itself but leaves ignored ones ignored. A
        // host that ignores SIGTERM would hand that on, and terminate would have no effect.
        for (const int signal :
             {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
            sigaddset(&defaults, signal);
        }
        // The mask and the set of default signals count only when these two flags are given.
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
        flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // macOS: only the redirected streams are kept
#endif
        // Where POSIX_SPAWN_SETSID is not defined, the child gets a process group of its own
        // instead; group 0 stands for the child's own pid.
        if (detached) {
#ifdef POSIX_SPAWN_SETSID
            flags |= POSIX_SPAWN_SETSID;
#else
            flags |= POSIX_SPAWN_SETPGROUP;
            ::posix_spawnattr_setpgroup(&attributes_, 0);
#endif
        }
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        // The destructor does not run for an object whose constructor throws, so the attributes
        // are destroyed by hand first.
        if (const int error = ::posix_spawnattr_setflags(&attributes_, flags)) {
            ::posix_spawnattr_destroy(&attributes_);
            throw_errno(error, "Cannot prepare a child process");
        }
    }
    ~SpawnAttributes() {
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const {
        return &attributes_;
    }

private:
    posix_spawnattr_t attributes_;
};

// A program that exits with 3 gives 3; one ended by SIGTERM, which is signal 15, gives -15.
int decode_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return -1;
}

}  // namespace

struct ChildProcess::State {
    pid_t pid = -1;
    std::mutex mutex;
    bool reaped = false;  // under mutex; once set, the pid is never signalled again
    int code = 0;
    FileHandle stdin_write;
    FileHandle stdout_read;
    FileHandle stderr_read;

    // Collects the exit status if the child has ended; mutex held.
    std::optional<int> reap() {
        // A status can be collected only once, so later calls answer from the stored code. Another
        // waitpid could meet a newer child that was given the same pid.
        if (reaped) {
            return code;
        }
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(pid, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        // Zero under WNOHANG means that the child is still running.
        if (result == 0) {
            return std::nullopt;
        }
        reaped = true;
        // ECHILD: the status went elsewhere (SIGCHLD ignored by the host); the child is gone.
        code = result < 0 ? -1 : decode_status(status);
        return code;
    }

    // The lock covers both the test and the signal. A child that has ended but is still to be
    // collected keeps its pid, and ESRCH counts as already ended.
    void send(int signal) {
        std::lock_guard<std::mutex> lock(mutex);
        if (reaped) {
            return;
        }
        if (::kill(pid, signal) != 0 && errno != ESRCH) {
            throw_errno(errno, "Cannot signal process " + std::to_string(pid));
        }
    }
};

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const ChildProcessOptions& options)
    : state_(std::make_unique<State>()) {
    if (arguments.empty()) {
        throw std::invalid_argument("Cannot run a child process without a program");
    }
    SpawnActions actions;
    // Without pipe_streams these stay empty. With it, the parent's copies of the child's ends
    // close when the constructor returns; a writing end left open here would keep a reader of the
    // child's output from ever seeing the end of the stream.
    Pipe in, out, err;
    if (options.pipe_streams) {
        in = make_pipe();
        out = make_pipe();
        err = make_pipe();
        actions.redirect(in.read_end, STDIN_FILENO);
        actions.redirect(out.write_end, STDOUT_FILENO);
        actions.redirect(err.write_end, STDERR_FILENO);
    }
    // This has to follow the redirections: the actions run in order, and closing from 3 upwards
    // first would take the pipe ends away before they are copied.
    actions.close_the_rest(options.pipe_streams);
    const SpawnAttributes attributes(options.detached);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) {
        // The pointers lead into the caller's strings, which outlive the spawn call; the cast only
        // satisfies its old signature.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const auto spawn = options.search_path ? ::posix_spawnp : ::posix_spawn;
    // The result is the error number itself. If this throws, the destructor does not run, so
    // nothing waits for a child that never started.
    const int error =
        spawn(&state_->pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
    if (error != 0) {
        throw_errno(error, "Cannot run " + arguments[0]);
    }
    state_->stdin_write = std::move(in.write_end);
    state_->stdout_read = std::move(out.read_end);
    state_->stderr_read = std::move(err.read_end);
}

ChildProcess::~ChildProcess() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->reap()) {
        return;
    }
    try {
        // The thread takes a copy of the pid because State is gone once the destructor returns.
        std::thread([pid = state_->pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // Without a thread the ended child stays a zombie until the application ends.
    }
}

long ChildProcess::pid() const noexcept {
    return state_->pid;
}

FileHandle ChildProcess::take_stdout() noexcept {
    return std::move(state_->stdout_read);
}

FileHandle ChildProcess::take_stderr() noexcept {
    return std::move(state_->stderr_read);
}

std::optional<int> ChildProcess::poll() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->reap();
}

int ChildProcess::wait() {
    for (;;) {
        if (const auto code = poll()) {
            return *code;
        }
        // Waits for the end without collecting it, so the pid stays ours until reap() runs
        // under the mutex.
        siginfo_t info{};
        // An interrupted wait goes round again. ECHILD does too: reap then meets the same error,
        // records -1 and so ends the loop.
        if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0 &&
            errno != EINTR && errno != ECHILD) {
            throw_errno(errno, "Cannot wait for process " + std::to_string(state_->pid));
        }
    }
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    // The steady clock ignores changes of the system time. The child is polled before the deadline
    // is tested, so a limit of zero still gives one real answer.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto code = poll()) {
            return code;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        // The mutex is free during the sleep, so another thread can signal the child meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::terminate() {
    state_->send(SIGTERM);
}

void ChildProcess::kill() {
    state_->send(SIGKILL);
}

}  // namespace pelquin
