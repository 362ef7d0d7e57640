/*
 * Cuts bytes into lines as they arrive, carrying the unfinished line and a trailing CR over from
 * one feed() to the next.
 */
#include "tunnel/LineSplitter.h"

#include <utility>

namespace pelquin {

std::vector<std::string> LineSplitter::feed(std::string_view piece) {
    std::vector<std::string> lines;
    for (const char c : piece) {
        const bool joined_lf = after_cr_ && c == '\n';
        // "a\r" gives "a" at once; a following "\nb" drops the LF and keeps "b".
        after_cr_ = c == '\r';
        if (joined_lf) {
            continue;
        }
        if (c == '\r' || c == '\n') {
            lines.push_back(std::exchange(partial_, {}));
            continue;
        }
        partial_.push_back(c);
    }
    return lines;
}

std::optional<std::string> LineSplitter::finish() {
    after_cr_ = false;
    if (partial_.empty()) {
        return std::nullopt;
    }
    return std::exchange(partial_, {});
}

}  // namespace pelquin
