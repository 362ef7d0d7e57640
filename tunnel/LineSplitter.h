#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelquin {

// Cuts a byte stream into lines: LF, CR LF and a lone CR each end one, wherever the stream is
// split into pieces.
class LineSplitter {
public:
    // The lines that the piece completes, without their ends.
    std::vector<std::string> feed(std::string_view piece);
    // At the end of the stream: the last line if it had no end of its own.
    std::optional<std::string> finish();

private:
    std::string partial_;
    bool after_cr_ = false;  // an LF right after a CR belongs to that CR
};

}  // namespace pelquin
