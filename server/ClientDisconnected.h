#pragma once

#include <stdexcept>

namespace pelquin {

// The visitor went away (broken pipe, reset or aborted connection) while an answer was written.
// It is no fault of the host's: logged at INFO, never shown.
class ClientDisconnected : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace pelquin
