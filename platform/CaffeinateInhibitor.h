#pragma once

#include "platform/ChildProcess.h"
#include "platform/SleepInhibitor.h"

#include <memory>
#include <string>

namespace pelquin {

// Keeps the system awake by running "caffeinate -i" for as long as the request lasts (macOS).
// Built on every POSIX system so that it can be tried against a stand-in program.
class CaffeinateInhibitor final : public SleepInhibitor {
public:
    // program is looked up on the executable search path unless it names a folder.
    explicit CaffeinateInhibitor(std::string program = "caffeinate");

    void request() override;
    void release() override;

private:
    std::string _program;
    // The running child; after a release it still holds the ended one until the next request.
    std::unique_ptr<ChildProcess> _caffeine_process;
};

}  // namespace pelquin
