#pragma once

#include "platform/SleepInhibitor.h"

namespace pelquin {

// Keeps the system awake through the thread execution state (Windows).
class ExecutionStateInhibitor final : public SleepInhibitor {
public:
    static constexpr unsigned long ES_CONTINUOUS = 0x80000000UL;
    static constexpr unsigned long ES_SYSTEM_REQUIRED = 0x00000001UL;

    void request() override;
    void release() override;
};

}  // namespace pelquin
