/*
 * Maps the path of a request to a local path below a root folder, working on the text alone
 * without asking the file system. translated_relative cuts off the query, decodes, splits and
 * normalises, and translate_path joins its result onto the root. Decoding comes before splitting,
 * so an encoded slash or dot counts like a plain one. The Windows name tests are a separate step
 * on a relative path, which translate_path does not make itself.
 */
#include "server/PathTranslation.h"

#include "server/HttpText.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace pelquin {

namespace {

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

bool has_drive(std::string_view segment) {
    return segment.size() >= 2 && std::isalpha(static_cast<unsigned char>(segment[0])) &&
           segment[1] == ':';
}

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

}  // namespace

std::optional<std::string> translated_relative(std::string_view request_path, bool windows_rules) {
    const auto cut = request_path.find_first_of("?#");
    const std::string decoded = http_text::percent_decode(request_path.substr(0, cut));
    if (decoded.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    // Lexical normalisation: empty and "." segments go, ".." removes the segment before it.
    std::vector<std::string_view> kept;
    for (const auto segment : split(decoded, '/')) {
        if (segment.empty() || segment == ".") {
            continue;
        }
        if (segment == "..") {
            // At the top there is nothing left to remove, so the ".." just goes: "/../a/b/../c"
            // becomes "a/c".
            if (!kept.empty()) {
                kept.pop_back();
            }
            continue;
        }
        kept.push_back(segment);
    }
    std::string relative;
    for (const auto segment : kept) {
        // A backslash is a folder separator to Windows; a drive would replace the root.
        if (segment.find('\\') != std::string_view::npos || (windows_rules && has_drive(segment))) {
            // The segment is left out and its neighbours stay: under Windows rules "/a/C:/b" gives
            // "a/b".
            continue;
        }
        if (!relative.empty()) {
            relative += '/';
        }
        relative += segment;
    }
    return relative;
}

std::optional<std::filesystem::path> translate_path(std::string_view request_path,
                                                    const std::filesystem::path& root,
                                                    bool windows_rules) {
    const auto cut = request_path.find_first_of("?#");
    const auto before_query = request_path.substr(0, cut);
    // Looks at the undecoded text, so "/a/" counts and "/a%2F" does not. Normalisation drops the
    // empty last segment, so the slash has to be noted separately.
    const bool trailing_slash = !before_query.empty() && before_query.back() == '/';
    const auto relative = translated_relative(request_path, windows_rules);
    if (!relative) {
        return std::nullopt;
    }
    std::filesystem::path path = root;
    // Joining an empty path would add a separator of its own; skipping it leaves the final slash
    // to the test below.
    if (!relative->empty()) {
#ifdef _WIN32
        path /= std::filesystem::u8path(*relative);
#else
        path /= std::filesystem::path(*relative);
#endif
    }
    if (trailing_slash) {
        path += "/";
    }
    return path;
}

bool windows_unservable_segment(std::string_view segment) {
    // The calls to back() below need at least one character.
    if (segment.empty()) {
        return false;
    }
    if (segment.find(':') != std::string_view::npos || segment.back() == '.' ||
        segment.back() == ' ') {
        return true;
    }
    // Device names are reserved with any extension and with blanks before it ("NUL .txt").
    std::string stem = upper(segment.substr(0, segment.find('.')));
    while (!stem.empty() && stem.back() == ' ') {
        stem.pop_back();
    }
    static const std::array<const char*, 6> names = {"CON", "PRN",    "AUX",
                                                     "NUL", "CONIN$", "CONOUT$"};
    for (const char* name : names) {
        if (stem == name) {
            return true;
        }
    }
    // "com7.log" leaves the stem "COM7" and matches; "COM10" has five characters and does not.
    if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0)) {
        return stem[3] >= '0' && stem[3] <= '9';
    }
    // COM and LPT with the superscript digits 1, 2 and 3 (UTF-8 C2 B9, C2 B2, C2 B3).
    if (stem.size() == 5 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
        static_cast<unsigned char>(stem[3]) == 0xc2) {
        const auto d = static_cast<unsigned char>(stem[4]);
        return d == 0xb9 || d == 0xb2 || d == 0xb3;
    }
    return false;
}

bool windows_unservable_path(std::string_view relative) {
    const auto segments = split(relative, '/');
    return std::any_of(segments.begin(), segments.end(), windows_unservable_segment);
}

}  // namespace pelquin
