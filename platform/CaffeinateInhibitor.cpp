/*
 * Runs the given program with "-i" as a child process from request() until release(), which
 * terminates it and waits for it, or does nothing without a request.
 */
#include "platform/CaffeinateInhibitor.h"

#include <utility>

namespace pelquin {

CaffeinateInhibitor::CaffeinateInhibitor(std::string program) : _program(std::move(program)) {}

void CaffeinateInhibitor::request() {
    ChildProcessOptions options;
    options.search_path = true;
    _caffeine_process =
        std::make_unique<ChildProcess>(std::vector<std::string>{_program, "-i"}, options);
}

void CaffeinateInhibitor::release() {
    if (!_caffeine_process) {
        return;
    }
    _caffeine_process->terminate();
    _caffeine_process->wait();
}

}  // namespace pelquin
