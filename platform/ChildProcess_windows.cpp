/*
 * Starts children with CreateProcessW and follows them through their process handle. The
 * constructor joins the arguments into one quoted command line, limits inheritance to the child's
 * pipe ends and creates the child suspended, so that it can be put into the application's job
 * before it runs. poll, terminate and kill meet in State::check under the mutex, while wait and
 * wait_for block on the handle outside it. The handle stays open until the destructor, which keeps
 * the pid from being reused in the meantime.
 */
#include "platform/ChildProcess.h"

#include <windows.h>

#include <mutex>
#include <stdexcept>
#include <system_error>

namespace pelquin {

namespace {

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

std::wstring widen(const std::string& utf8) {
    // MultiByteToWideChar treats a length of zero as an error, so the empty string is answered
    // here.
    if (utf8.empty()) {
        return {};
    }
    // This first call only measures. The length is given explicitly, so size counts no terminating
    // null.
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                          size);
    return wide;
}

// Quotes one argument so that the C runtime's command-line splitting gives it back unchanged.
std::wstring quote_argument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes escape only in front of a quote. In a\"b the one waiting backslash is
        // doubled and a third escapes the quote, which gives a\\\"b. In front of other characters
        // the waiting backslashes go out as they came.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring command_line(const std::vector<std::string>& arguments) {
    std::wstring line;
    for (const auto& argument : arguments) {
        if (!line.empty()) {
            line.push_back(L' ');
        }
        line += quote_argument(widen(argument));
    }
    return line;
}

// One job for the application's life. The system closes it when the application ends, however it
// ends, and that ends every child in it.
HANDLE application_job() {
    // The static is set up once, even when several threads start their first child together. The
    // handle stays open on purpose: closing it would end the children.
    static const HANDLE job = [] {
        const HANDLE handle = ::CreateJobObjectW(nullptr, nullptr);
        // A null job is remembered too; the constructor then starts children without one.
        if (handle == nullptr) {
            return handle;
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(handle, JobObjectExtendedLimitInformation, &limits,
                                  sizeof limits);
        return handle;
    }();
    return job;
}

struct Pipe {
    FileHandle read_end;
    FileHandle write_end;
};

// Only the child's end is inheritable.
Pipe make_pipe(bool child_reads) {
    // TRUE makes both ends inheritable at first, and the parent's end loses the flag below. A
    // child holding the writing end of its own input would never see that input end.
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &security, 0)) {
        throw_last_error("Cannot create a pipe");
    }
    Pipe pipe{FileHandle(read_end), FileHandle(write_end)};
    ::SetHandleInformation(child_reads ? write_end : read_end, HANDLE_FLAG_INHERIT, 0);
    return pipe;
}

// The attribute list that limits inheritance to the child's own pipe ends, so a child started
// at the same moment on another thread gets none of them.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        // The first call gets no list and is expected to fail; it only reports the size needed.
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            throw_last_error("Cannot prepare a child process");
        }
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
            ::DeleteProcThreadAttributeList(list_);
            throw_last_error("Cannot prepare a child process");
        }
    }
    ~HandleList() { ::DeleteProcThreadAttributeList(list_); }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    // The attribute list points to this array instead of copying it, so the array has to live as
    // long as the list.
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

struct ChildProcess::State {
    HANDLE process = nullptr;
    DWORD pid = 0;
    std::mutex mutex;
    bool ended = false;
    int code = 0;
    FileHandle stdin_write;
    FileHandle stdout_read;
    FileHandle stderr_read;

    // Called with the mutex held. The wait comes first because GetExitCodeProcess also succeeds
    // for a running process, with a placeholder value. Codes above 0x7fffffff turn negative:
    // 0xC0000005 gives -1073741819.
    std::optional<int> check(DWORD wait_ms) {
        if (ended) {
            return code;
        }
        if (::WaitForSingleObject(process, wait_ms) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD exit_code = 0;
        ::GetExitCodeProcess(process, &exit_code);
        ended = true;
        code = static_cast<int>(exit_code);
        return code;
    }

    void end() {
        std::lock_guard<std::mutex> lock(mutex);
        if (check(0)) {
            return;
        }
        // The child's exit code becomes 1. The call does not wait for the end, so a later poll or
        // wait picks it up.
        if (!::TerminateProcess(process, 1)) {
            throw_last_error("Cannot end process " + std::to_string(pid));
        }
    }
};

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const ChildProcessOptions& options)
    : state_(std::make_unique<State>()) {
    if (arguments.empty()) {
        throw std::invalid_argument("Cannot run a child process without a program");
    }
    STARTUPINFOEXW startup{};
    // This size and EXTENDED_STARTUPINFO_PRESENT belong together: both change below when an
    // attribute list is attached.
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
    DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (options.detached) {
        startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
        flags |= CREATE_NO_WINDOW;
    }
    // The child's ends close here when the constructor returns. If the parent kept a writing end,
    // reading the child's output would never reach the end of the stream.
    Pipe in, out, err;
    // Declared outside the branch because startup points to the list until CreateProcessW has run.
    std::unique_ptr<HandleList> inherited;
    if (options.pipe_streams) {
        in = make_pipe(true);
        out = make_pipe(false);
        err = make_pipe(false);
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = in.read_end.native();
        startup.StartupInfo.hStdOutput = out.write_end.native();
        startup.StartupInfo.hStdError = err.write_end.native();
        inherited = std::make_unique<HandleList>(std::vector<HANDLE>{
            in.read_end.native(), out.write_end.native(), err.write_end.native()});
        startup.lpAttributeList = inherited->get();
        startup.StartupInfo.cb = sizeof startup;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    const std::wstring program = widen(arguments[0]);
    // Not const, because CreateProcessW may write into this buffer.
    std::wstring line = command_line(arguments);
    PROCESS_INFORMATION info{};
    // Without a program name, Windows takes the first word of the command line and searches for
    // it. With one, no search path is used.
    if (!::CreateProcessW(options.search_path ? nullptr : program.c_str(), line.data(), nullptr,
                          nullptr, options.pipe_streams ? TRUE : FALSE, flags, nullptr, nullptr,
                          &startup.StartupInfo, &info)) {
        throw_last_error("Cannot run " + arguments[0]);
    }
    if (const HANDLE job = application_job()) {
        ::AssignProcessToJobObject(job, info.hProcess);
    }
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    state_->process = info.hProcess;
    state_->pid = info.dwProcessId;
    state_->stdin_write = std::move(in.write_end);
    state_->stdout_read = std::move(out.read_end);
    state_->stderr_read = std::move(err.read_end);
}

// Closing the handle does not end the child; it runs on, at most until the job closes.
ChildProcess::~ChildProcess() {
    ::CloseHandle(state_->process);
}

long ChildProcess::pid() const noexcept {
    return static_cast<long>(state_->pid);
}

FileHandle ChildProcess::take_stdout() noexcept {
    return std::move(state_->stdout_read);
}

FileHandle ChildProcess::take_stderr() noexcept {
    return std::move(state_->stderr_read);
}

std::optional<int> ChildProcess::poll() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->check(0);
}

// The wait holds no mutex, so another thread can end the child meanwhile. An ended process stays
// signalled, so the poll that follows finds its code.
int ChildProcess::wait() {
    ::WaitForSingleObject(state_->process, INFINITE);
    return *poll();
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    ::WaitForSingleObject(state_->process, static_cast<DWORD>(limit.count()));
    return poll();
}

void ChildProcess::terminate() {
    state_->end();
}

void ChildProcess::kill() {
    state_->end();
}

}  // namespace pelquin
