// Text a visitor controls on its way to the log, the page and the file system: escaped log text
// holds no control character, escaped HTML no markup, and percent-decoding keeps to its rule.
#include "server/HttpText.h"
#include "tests/fuzz/FuzzCheck.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace text = pelquin::http_text;

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

void check_escape_control(std::string_view input) {
    const std::string out = text::escape_control(input);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        FUZZ_CHECK(c >= 0x20 && c != 0x7f);
        // C1 controls in UTF-8 (U+0080 .. U+009F).
        FUZZ_CHECK(!(c == 0xc2 && i + 1 < out.size() &&
                     static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                     static_cast<unsigned char>(out[i + 1]) <= 0x9f));
    }
    // Text without controls is left as it is.
    bool plain = true;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto c = static_cast<unsigned char>(input[i]);
        plain = plain && c >= 0x20 && c != 0x7f && c != 0xc2;
    }
    if (plain) {
        FUZZ_CHECK(out == input);
    }
}

void check_html_escape(std::string_view input) {
    const std::string out = text::html_escape(input);
    FUZZ_CHECK(out.find_first_of("<>\"'") == std::string::npos);
    for (std::size_t at = out.find('&'); at != std::string::npos; at = out.find('&', at + 1)) {
        const auto entity = std::string_view(out).substr(at);
        FUZZ_CHECK(entity.substr(0, 5) == "&amp;" || entity.substr(0, 4) == "&lt;" ||
                   entity.substr(0, 4) == "&gt;" || entity.substr(0, 6) == "&quot;" ||
                   entity.substr(0, 6) == "&#x27;");
    }
}

void check_percent_decode(std::string_view input) {
    const std::string out = text::percent_decode(input);
    FUZZ_CHECK(out.size() <= input.size());
    if (input.find('%') == std::string_view::npos) {
        FUZZ_CHECK(out == input);
        return;
    }
    // Where every "%" starts a valid escape, Qt's decoder agrees (it is lax only elsewhere).
    bool all_valid = true;
    std::size_t escapes = 0;
    for (std::size_t i = 0; i < input.size() && all_valid; ++i) {
        if (input[i] == '%') {
            all_valid = i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2]);
            ++escapes;
            i += 2;
        }
    }
    if (all_valid) {
        const QByteArray qt = QByteArray::fromPercentEncoding(
            QByteArray(input.data(), static_cast<int>(input.size())));
        FUZZ_CHECK(out == qt.toStdString());
        FUZZ_CHECK(out.size() == input.size() - 2 * escapes);
    }
}

void check_http_date(std::string_view input) {
    const auto seconds = text::parse_http_date(input);
    if (!seconds || *seconds < 0 || *seconds > 253402300799) {  // through 9999-12-31
        return;
    }
    // A date read back from its own written form is the same second.
    const std::string written = text::http_date(*seconds);
    FUZZ_CHECK(text::parse_http_date(written) == seconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_escape_control(input);
    check_escape_control(text::percent_decode(input));
    check_html_escape(input);
    check_percent_decode(input);
    check_http_date(input);
    return 0;
}
