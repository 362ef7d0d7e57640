// Bytes of a request head, read as the handler reads them, and the target translated to a local
// path: whatever a visitor sends, the path stays below the shared folder.
#include "server/PathTranslation.h"
#include "server/RequestHead.h"
#include "tests/fuzz/FuzzCheck.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace {

namespace fs = std::filesystem;

const fs::path ROOT = "/srv/pelquin share";

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = static_cast<char>(c | 0x20);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// Whether the path part of a target decodes to a NUL byte: the only reason to refuse it.
bool decodes_to_nul(std::string_view target) {
    const auto path = target.substr(0, target.find_first_of("?#"));
    for (std::size_t i = 0; i + 2 < path.size(); ++i) {
        if (path[i] == '%' && hex_value(path[i + 1]) == 0 && hex_value(path[i + 2]) == 0) {
            return true;
        }
    }
    return path.find('\0') != std::string_view::npos;
}

void check_below_root(std::string_view target) {
    const auto local = pelquin::translate_path(target, ROOT, false);
    FUZZ_CHECK(local.has_value() != decodes_to_nul(target));
    if (!local) {
        return;
    }
    const std::string& text = local->native();
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    FUZZ_CHECK(text.compare(0, ROOT.native().size(), ROOT.native()) == 0);
    FUZZ_CHECK(text.size() == ROOT.native().size() || text[ROOT.native().size()] == '/');
    for (const auto& part : *local) {
        FUZZ_CHECK(part != "..");
    }
    const auto inside = local->lexically_relative(ROOT);
    FUZZ_CHECK(!inside.empty());
    FUZZ_CHECK(inside.begin() == inside.end() || *inside.begin() != "..");
}

// Under Windows rules the relative part never holds a folder separator, a drive or "..".
void check_windows_relative(std::string_view target) {
    const auto relative = pelquin::translated_relative(target, true);
    if (!relative) {
        return;
    }
    FUZZ_CHECK(relative->find('\\') == std::string::npos);
    std::size_t start = 0;
    while (start <= relative->size()) {
        const auto end = std::min(relative->find('/', start), relative->size());
        const std::string_view segment(relative->data() + start, end - start);
        FUZZ_CHECK(segment != ".." && segment != ".");
        FUZZ_CHECK(!(segment.size() >= 2 && segment[1] == ':' &&
                     ((segment[0] | 0x20) >= 'a' && (segment[0] | 0x20) <= 'z')));
        FUZZ_CHECK(!segment.empty() || relative->empty());
        start = end + 1;
    }
    // Whatever the Windows check refuses never reaches a file; what it lets through has no ":".
    if (!pelquin::windows_unservable_path(*relative)) {
        FUZZ_CHECK(relative->find(':') == std::string::npos);
    }
}

void check_head(std::string_view received) {
    const auto scan = pelquin::scan_head(received);
    if (scan.state != pelquin::HeadScan::State::Complete) {
        FUZZ_CHECK(scan.state != pelquin::HeadScan::State::Refused || scan.error.has_value());
        return;
    }
    FUZZ_CHECK(scan.head_size > 0 && scan.head_size <= received.size());
    // A head that arrives in pieces is never complete before its blank line.
    const auto early = pelquin::scan_head(received.substr(0, scan.head_size - 1));
    FUZZ_CHECK(early.state != pelquin::HeadScan::State::Complete);

    const auto parsed = pelquin::parse_request_head(received.substr(0, scan.head_size));
    const auto* request = std::get_if<pelquin::RequestHead>(&parsed);
    if (request == nullptr) {
        const auto& error = std::get<pelquin::HeadError>(parsed);
        FUZZ_CHECK(error.code >= 400 && error.code < 600);
        return;
    }
    FUZZ_CHECK(request->version == 10 || request->version == 11);
    std::string path = request->target;
    // As the handler does: "//host/x" is not an address with a host part ("//" alone is "/").
    if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
        path.erase(0, std::min(path.find_first_not_of('/'), path.size()) - 1);
    }
    check_below_root(path);
    check_windows_relative(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_head(input);
    // The same bytes as a bare target reach translation without a parser in front of them.
    check_below_root(input);
    check_windows_relative(input);
    return 0;
}
