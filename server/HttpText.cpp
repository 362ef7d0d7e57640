/*
 * Converts between raw values and the text forms HTTP, HTML and the log need. The date half turns
 * epoch seconds into a calendar date and back by whole-number arithmetic, so neither the time zone
 * nor the locale of the host has a say. parse_http_date picks a form by its comma, lets a strict
 * fixed-position parser fill a Fields, checks the ranges and only then computes the seconds. The
 * other half escapes or decodes strings byte by byte in a single pass. Apart from the constant
 * name tables there is no shared state.
 */
#include "server/HttpText.h"

#include <ostream>  // needed by the Beast header below

#include <boost/beast/http/status.hpp>

#include <array>
#include <cstdio>
#include <ctime>

namespace pelquin::http_text {

namespace {

constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the year before, so a leap day is the last day of
    // its year and the month lengths follow one formula.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The day of the year counted from 1 March: 1 January gives (153 * 10 + 2) / 5 + 1 - 1 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int month_index(std::string_view name) {
    for (std::size_t i = 0; i < MONTHS.size(); ++i) {
        if (name == MONTHS[i]) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

// Reads exactly `digits` decimal digits, with no sign or blank. `out` is written only on success.
// Callers ask for at most four digits, so the int cannot overflow.
bool read_number(std::string_view text, std::size_t pos, std::size_t digits, int& out) {
    if (pos + digits > text.size()) {
        return false;
    }
    int value = 0;
    for (std::size_t i = pos; i < pos + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "06 Nov 1994 08:49:37 GMT" (after the weekday and comma of IMF-fixdate).
bool parse_fixdate(std::string_view t, Fields& f) {
    // The size is tested first, which makes the fixed indexes below valid; the separators are
    // checked before any number is read.
    if (t.size() != 24 || t[2] != ' ' || t[6] != ' ' || t[11] != ' ' || t[14] != ':' ||
        t[17] != ':' || t.substr(20) != " GMT") {
        return false;
    }
    f.month = month_index(t.substr(3, 3));
    return read_number(t, 0, 2, f.day) && read_number(t, 7, 4, f.year) &&
           read_number(t, 12, 2, f.hour) && read_number(t, 15, 2, f.minute) &&
           read_number(t, 18, 2, f.second) && f.month != 0;
}

// "06-Nov-94 08:49:37 GMT" (after the weekday and comma of RFC 850).
bool parse_rfc850(std::string_view t, Fields& f) {
    if (t.size() != 22 || t[2] != '-' || t[6] != '-' || t[9] != ' ' || t[12] != ':' ||
        t[15] != ':' || t.substr(18) != " GMT") {
        return false;
    }
    f.month = month_index(t.substr(3, 3));
    if (!(read_number(t, 0, 2, f.day) && read_number(t, 7, 2, f.year) &&
          read_number(t, 10, 2, f.hour) && read_number(t, 13, 2, f.minute) &&
          read_number(t, 16, 2, f.second) && f.month != 0)) {
        return false;
    }
    // Two-digit years from 70 on belong to the 1900s: 94 becomes 1994, 70 becomes 1970 and 69
    // becomes 2069.
    f.year += f.year < 70 ? 2000 : 1900;
    return true;
}

// "Sun Nov  6 08:49:37 1994".
bool parse_asctime(std::string_view t, Fields& f) {
    if (t.size() != 24 || t[3] != ' ' || t[7] != ' ' || t[10] != ' ' || t[13] != ':' ||
        t[16] != ':' || t[19] != ' ') {
        return false;
    }
    f.month = month_index(t.substr(4, 3));
    std::string day(t.substr(8, 2));
    // This form pads a one-digit day with a blank, " 6", which read_number would refuse; it is
    // read as "06".
    if (day[0] == ' ') {
        day[0] = '0';
    }
    return read_number(day, 0, 2, f.day) && read_number(t, 11, 2, f.hour) &&
           read_number(t, 14, 2, f.minute) && read_number(t, 17, 2, f.second) &&
           read_number(t, 20, 4, f.year) && f.month != 0;
}

}  // namespace

std::string http_date(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division rounds towards zero, so a time before 1970 is moved down to the start of its day:
    // -1 becomes day -1 with 86399 seconds left, which is 23:59:59 on 31 December 1969.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // civil_from_days
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp numbers the months from March = 0. For time 0, doy is 306, so mp is 10, d is 306 - 306 +
    // 1 = 1 and m is 1; as m <= 2, the year goes up by one to 1970.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    // The remainder can be as low as -6, and adding 11 (Thursday's 4 plus 7) keeps the index from
    // going negative: day -1 gives 10 % 7 = 3, Wednesday.
    const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01: Thursday
    char out[64];
    std::snprintf(out, sizeof out, "%s, %02u %s %04lld %02d:%02d:%02d GMT", DAYS[weekday], d,
                  MONTHS[m - 1], static_cast<long long>(y), static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return out;
}

std::string http_date_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return http_date(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    Fields f;
    const auto comma = text.find(", ");
    bool ok = false;
    if (comma != std::string_view::npos) {
        const auto rest = text.substr(comma + 2);
        // The two forms have different lengths, 24 and 22, so a failed first attempt leaves no
        // fields behind that the second could accept. The weekday itself is not examined.
        ok = parse_fixdate(rest, f) || parse_rfc850(rest, f);
    } else {
        ok = parse_asctime(text, f);
    }
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    // The fields come from digits alone, so they cannot be negative.
    if (!ok || f.day < 1 || f.day > 31 || f.hour > 23 || f.minute > 59 || f.second > 60) {
        return std::nullopt;
    }
    return days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) *
               86400 +
           f.hour * 3600 + f.minute * 60 + f.second;
}

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned code = c;
        bool control = c < 0x20 || c == 0x7f;
        // C1 controls arrive as the UTF-8 pairs C2 80 .. C2 9F.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                control = true;
                code = next;
                // Both bytes of the pair are consumed and written as one escape: C2 85 becomes
                // "\x85". Any other sequence starting with C2 is copied unchanged.
                ++i;
            }
        }
        if (!control) {
            out += static_cast<char>(c);
            continue;
        }
        switch (code) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", code);
                out += hex;
            }
        }
    }
    return out;
}

// The text is read once and the output is not scanned again, so the "&" of a new entity is not
// escaped a second time. `quotes` may be false only for text outside attribute values.
void append_html_escaped(std::string& out, std::string_view text, bool quotes) {
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += quotes ? "&quot;" : "\"";
                break;
            case '\'':
                out += quotes ? "&#x27;" : "'";
                break;
            default:
                out += c;
        }
    }
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_html_escaped(out, text, true);
    return out;
}

std::string percent_decode(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bounds test demands two characters after the "%". Decoded bytes are not looked at
        // again, so "%2541" gives "%41" and not "A"; "+" stays a plus sign.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::string reason_phrase(int code) {
    const auto phrase = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(static_cast<unsigned>(code)));
    return std::string(phrase);
}

}  // namespace pelquin::http_text
