#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pelquin::http_text {

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in whole seconds since the epoch.
std::string http_date(std::int64_t seconds_since_epoch);
std::string http_date_now();
// Reads the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime); empty when the text is
// none of them.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// Control characters (C0, DEL, C1) written as "\n", "\x1b" ..., so text a visitor sends cannot
// forge or break lines of the log.
std::string escape_control(std::string_view text);

// "&", "<", ">", '"' and "'" escaped for HTML text and attribute values.
std::string html_escape(std::string_view text);

// Appends `text` with "&", "<" and ">" escaped, and the two quote characters when `quotes` is set.
void append_html_escaped(std::string& out, std::string_view text, bool quotes);

// Each valid "%XX" becomes its byte; an invalid escape ("%zz", a lone "%") stays as it is.
std::string percent_decode(std::string_view text);

// The standard reason phrase of a status code ("Not Found").
std::string reason_phrase(int code);

}  // namespace pelquin::http_text
