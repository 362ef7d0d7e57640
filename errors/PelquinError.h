#pragma once

#include <exception>
#include <string>
#include <utility>

namespace pelquin {

// The program's one exception type: a catalogue code and the text the user is shown.
class PelquinError : public std::exception {
public:
    PelquinError(std::string error_type, std::string message)
        : error_type(std::move(error_type)), message(std::move(message)) {}

    const char* what() const noexcept override { return message.c_str(); }

    std::string error_type;
    std::string message;
};

}  // namespace pelquin
