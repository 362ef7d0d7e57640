/*
 * Builds the HTML page that shows a folder as a grid of cards. render reads the folder into
 * entries and gives up on the whole page if the reading fails; render_entries sorts them and joins
 * fixed markup, the path line and one card for each entry into a single string. Names are treated
 * as bytes that may not be valid UTF-8: one decoder, next_sequence, serves the sort keys, the icon
 * lookup and the path line. Each text is escaped for the place it goes to, percent-encoding for
 * links and HTML escaping for visible text.
 */
#include "server/ListingPage.h"

#include "build_config.h"
#include "server/HttpText.h"

#include <QChar>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

namespace pelquin {

namespace fs = std::filesystem;

namespace {

// The charset the page declares; the literals below spell out their non-ASCII characters as bytes
// of this encoding, so the two must change together.
const char ENC[] = "utf-8";

// The style element: one line of the page that holds line feeds of its own.
const char STYLE[] =
    "<style>\n"
    "            body {\n"
    "                font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", Roboto, "
    "sans-serif;\n"
    "                margin: 0;\n"
    "                padding: 20px;\n"
    "                color: #333;\n"
    "                line-height: 1.4;\n"
    "            }\n"
    "            h1 {\n"
    "                margin: 0;\n"
    "                font-size: 24px;\n"
    "                font-weight: 500;\n"
    "            }\n"
    "            h1 a {\n"
    "                color: #333;\n"
    "                text-decoration: none;\n"
    "            }\n"
    "            h1 a:hover {\n"
    "                color: #666;\n"
    "            }\n"
    "            .promotional-text {\n"
    "                color: #666;\n"
    "                margin: 8px 0;\n"
    "                font-size: 14px;\n"
    "            }\n"
    "            .info-text {\n"
    "                color: #666;\n"
    "                margin: 8px 0 20px;\n"
    "                font-size: 14px;\n"
    "                padding: 8px 12px;\n"
    "                background-color: #f8f8f8;\n"
    "                border-radius: 4px;\n"
    "                border-left: 3px solid #333;\n"
    "            }\n"
    "            .download-all {\n"
    "                background: #333;\n"
    "                color: white;\n"
    "                text-decoration: none;\n"
    "                padding: 10px 20px;\n"
    "                border-radius: 4px;\n"
    "                display: inline-block;\n"
    "                margin-bottom: 20px;\n"
    "            }\n"
    "            .download-all:hover {\n"
    "                background: #444;\n"
    "            }\n"
    "            .file-grid {\n"
    "                display: grid;\n"
    "                grid-template-columns: repeat(auto-fill, minmax(180px, 1fr));\n"
    "                gap: 20px;\n"
    "                margin-top: 20px;\n"
    "            }\n"
    "            .file-item {\n"
    "                background: white;\n"
    "                border: 1px solid #eee;\n"
    "                border-radius: 4px;\n"
    "                padding: 15px;\n"
    "                text-align: center;\n"
    "                transition: transform 0.15s ease, box-shadow 0.15s ease;\n"
    "            }\n"
    "            .file-item:hover {\n"
    "                transform: translateY(-2px);\n"
    "                box-shadow: 0 2px 8px rgba(0,0,0,0.1);\n"
    "            }\n"
    "            .file-item a {\n"
    "                color: #333;\n"
    "                text-decoration: none;\n"
    "                display: block;\n"
    "            }\n"
    "            .file-icon {\n"
    "                font-size: 32px;\n"
    "                margin-bottom: 8px;\n"
    "                height: 40px;\n"
    "                display: flex;\n"
    "                align-items: center;\n"
    "                justify-content: center;\n"
    "            }\n"
    "            .file-name {\n"
    "                font-size: 13px;\n"
    "                word-break: break-word;\n"
    "                padding: 0 5px;\n"
    "            }\n"
    "        </style>";

// "Thanks. " is followed by U+2665 and U+FE0F.
const char PROMOTIONAL_LINE[] =
    "<div class=\"promotional-text\">Sharing files made easy. If you liked using Pelquin, "
    "recommend us to your friends/family. Share the love! Thanks. \xE2\x99\xA5\xEF\xB8\x8F</div>";

// Advice to the visitor only; rendering the page applies no size limit.
const char INFO_LINE[] =
    "<div class=\"info-text\">If you are trying to download a folder with files larger than 1GB, "
    "please zip it on your laptop and refresh the screen to download the newly added zip "
    "file.</div>";

// U+FFFD in UTF-8.
const char REPLACEMENT_CHARACTER[] = "\xEF\xBF\xBD";

// Pairs an extension, dot included, with the icon-font class of its card.
struct IconRule {
    const char32_t* extension;
    const char* icon;
};

// Extensions must be written in lower case, because icon_for lowers the name's extension before it
// compares. They are char32_t strings to match the result of lower_code_points. The array size
// must equal the number of rows: a larger one would leave null pointers at the end, which the
// comparison in icon_for cannot take.
const std::array<IconRule, 20> ICONS{{
    {U".pdf", "fa-file-pdf"},         {U".doc", "fa-file-word"},   {U".docx", "fa-file-word"},
    {U".xls", "fa-file-excel"},       {U".xlsx", "fa-file-excel"}, {U".ppt", "fa-file-powerpoint"},
    {U".pptx", "fa-file-powerpoint"}, {U".jpg", "fa-file-image"},  {U".jpeg", "fa-file-image"},
    {U".png", "fa-file-image"},       {U".gif", "fa-file-image"},  {U".zip", "fa-file-archive"},
    {U".rar", "fa-file-archive"},     {U".txt", "fa-file-text"},   {U".mp3", "fa-file-audio"},
    {U".wav", "fa-file-audio"},       {U".mp4", "fa-file-video"},  {U".mkv", "fa-file-video"},
    {U".mov", "fa-file-video"},       {U".webm", "fa-file-video"},
}};

// One step of UTF-8 decoding at `pos`: a valid sequence gives its code point and length; an
// invalid one gives the length of its maximal ill-formed part (at least one byte).
struct Sequence {
    // 0 when the sequence is invalid, so check valid before using it.
    char32_t code_point;
    // At least 1, also for invalid input, which is what lets the decoding loops move on and end.
    std::size_t length;
    bool valid;
};

// `pos` must lie inside the text. The lead byte fixes the length, the first payload bits and the
// range allowed for the second byte; each further byte adds six bits. E2 82 AC starts with 2,
// becomes 0x82 after the second byte and 0x20AC after the third, the euro sign.
Sequence next_sequence(const std::string& text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t length = 0;
    char32_t code_point = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        // 80 to C1 and F5 to FF cannot start a sequence; such a byte is invalid by itself.
        return {0, 1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        // The text ends inside the sequence; the i bytes read so far form the ill-formed part.
        if (pos + i >= text.size()) {
            return {0, i, false};
        }
        const unsigned char next = byte(pos + i);
        // Only the second byte has the narrowed range. In E0 80 80 the second byte is below A0, so
        // just the E0 is reported, and each 80 is then judged as a lead byte of its own.
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (next < min || next > max) {
            // The offending byte is left out of the length, as it may start a valid sequence: in
            // E2 28 the 28 is still read as "(".
            return {0, i, false};
        }
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return {code_point, length, true};
}

// The lower-case form of one code point, by the full mapping: only U+0130 lower-cases to more
// than one code point unconditionally.
void append_lower(std::u32string& out, char32_t code_point) {
    if (code_point == 0x0130) {
        // QChar::toLower returns a single code point and cannot express this pair, an "i" followed
        // by a combining dot above.
        out += U"i\u0307";
        return;
    }
    out += static_cast<char32_t>(QChar::toLower(static_cast<uint>(code_point)));
}

// The code points of the name's lower-case form; each byte of an invalid sequence stands for
// U+DC00 plus the byte (U+DC80 upwards), so distinct names keep distinct forms.
std::u32string lower_code_points(const std::string& name) {
    std::u32string lower;
    // Enough for any name: no sequence yields more code points than it has bytes, and even U+0130,
    // two bytes long, yields two.
    lower.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();) {
        const char c = name[pos];
        // ASCII capitals skip the decoder and the Qt lookup; other ASCII characters take the
        // general path below.
        if (c >= 'A' && c <= 'Z') {
            lower += static_cast<char32_t>(c - 'A' + 'a');
            ++pos;
            continue;
        }
        const Sequence sequence = next_sequence(name, pos);
        if (sequence.valid) {
            append_lower(lower, sequence.code_point);
        } else {
            for (std::size_t i = 0; i < sequence.length; ++i) {
                lower += static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(name[pos + i]));
            }
        }
        pos += sequence.length;
    }
    return lower;
}

// Bytes as UTF-8 text, each maximal ill-formed part replaced by U+FFFD.
std::string replace_invalid_utf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        // One mark stands for one ill-formed part, not for one byte: a name ending in E2 82 gets a
        // single U+FFFD there.
        const Sequence sequence = next_sequence(bytes, pos);
        if (sequence.valid) {
            out.append(bytes, pos, sequence.length);
        } else {
            out += REPLACEMENT_CHARACTER;
        }
        pos += sequence.length;
    }
    return out;
}

// Appends the bytes with every one but A-Z a-z 0-9 "_.-~/" as %XX.
void append_percent_encoded(std::string& out, const std::string& bytes) {
    static const char HEX[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // The set is spelled out in byte values, so the locale has no influence. Quotes, "&", "<"
        // and "%" are all encoded, which lets the result stand in an href without HTML escaping;
        // ":" is encoded too, so a file "a:b" is not taken for a URL with the scheme "a".
        const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '_' || byte == '.' ||
                          byte == '-' || byte == '~' || byte == '/';
        if (kept) {
            out += c;
        } else {
            out += '%';
            // The high four bits give the first digit and the low four the second: a blank, 0x20,
            // becomes "%20".
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        }
    }
}

// The extension by the listing's rule: from the last "." on, when some character before that
// "." is not a "." itself.
std::string extension_of(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return {};
    }
    // For ".txt" the first other character is at 1, after the dot at 0, so there is no stem. A
    // name of dots alone finds npos, which is larger than any position and fails as well.
    const bool has_stem = name.find_first_not_of('.') < dot;
    return has_stem ? name.substr(dot) : std::string();
}

// A folder gets its icon whatever its name, so a folder "old.zip" is not shown as an archive. For
// files the first matching rule wins: "A.PDF" is looked up as ".pdf", and an extension without a
// rule gets the plain file icon.
const char* icon_for(const std::string& name, bool is_folder) {
    if (is_folder) {
        return "fa-folder";
    }
    const std::u32string extension = lower_code_points(extension_of(name));
    for (const IconRule& rule : ICONS) {
        if (extension == rule.extension) {
            return rule.icon;
        }
    }
    return "fa-file";
}

// The error stays local: an entry whose kind cannot be found out is shown as a file instead of
// failing the whole listing.
bool is_folder(const fs::directory_entry& entry) {
    std::error_code error;
    // The cached kind spares a stat for plain entries; links are followed.
    const bool folder = entry.is_directory(error);
    return folder && !error;
}

// The sort key of a name: the code points of its lower-case form written as UTF-8, whose byte
// order is the order of the code points it encodes, also of the stand-ins for invalid bytes.
std::string sort_key(const std::string& name) {
    std::string key;
    key.reserve(name.size() + 4);
    for (const char32_t code_point : lower_code_points(name)) {
        if (code_point < 0x80) {
            key += static_cast<char>(code_point);
        } else if (code_point < 0x800) {
            // The lead byte marks the length and holds the top bits, and each further byte holds
            // six: U+00E9 becomes C3 A9.
            key += static_cast<char>(0xC0 | (code_point >> 6));
            key += static_cast<char>(0x80 | (code_point & 0x3F));
        } else if (code_point < 0x10000) {
            key += static_cast<char>(0xE0 | (code_point >> 12));
            key += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            key += static_cast<char>(0x80 | (code_point & 0x3F));
        } else {
            key += static_cast<char>(0xF0 | (code_point >> 18));
            key += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
            key += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            key += static_cast<char>(0x80 | (code_point & 0x3F));
        }
    }
    return key;
}

// The path line: the target percent-decoded, invalid UTF-8 shown as U+FFFD, quotes kept.
std::string display_path(const std::string& request_target) {
    std::string out;
    // The order matters: decoding comes first, because it can produce invalid bytes and markup
    // characters, and escaping comes last, so that "%3Cb%3E" is shown as text and not read as a
    // tag.
    http_text::append_html_escaped(
        out, replace_invalid_utf8(http_text::percent_decode(request_target)), false);
    return out;
}

// The name is written twice, percent-encoded from its raw bytes in the link and HTML-escaped as
// the label. The "/" after a folder is part of the link as well, since a browser resolves the
// relative links of the next page against the last "/".
void append_card(std::string& page, const ListingPage::Entry& entry) {
    const char* const folder_mark = entry.is_folder ? "/" : "";
    page += "\n<div class=\"file-item\">\n<a href=\"";
    append_percent_encoded(page, entry.name);
    page += folder_mark;
    page += "\">\n<div class=\"file-icon\"><i class=\"fas ";
    page += icon_for(entry.name, entry.is_folder);
    page += "\"></i></div>\n<div class=\"file-name\">";
    http_text::append_html_escaped(page, entry.name, true);
    page += folder_mark;
    page += "</div>\n</a>\n</div>";
}

}  // namespace

// Gives no value when the folder cannot be opened or when reading it fails midway, so a partial
// listing is not passed off as complete. An empty folder is no error and gives a page without
// cards.
std::optional<std::string> ListingPage::render(const std::string& request_target,
                                               const fs::path& folder) {
    std::vector<Entry> entries;
    std::error_code error;
    // The error_code overloads are used so that failures end the loop instead of throwing; the
    // error is tested before the iterator is used.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back({it->path().filename().string(), is_folder(*it)});
    }
    if (error) {
        return std::nullopt;
    }
    return render_entries(request_target, std::move(entries));
}

std::string ListingPage::render_entries(const std::string& request_target,
                                        std::vector<Entry> entries) {
    // Sorting by (key, listed position) is the stable order of the keys.
    std::vector<std::pair<std::string, std::size_t>> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Each key is computed once here and not at each comparison. The index is the tie-breaker,
        // so names that differ only in case, such as "A.txt" and "a.txt", keep the order in which
        // they were listed.
        order.emplace_back(sort_key(entries[i].name), i);
    }
    std::sort(order.begin(), order.end());

    const std::string path_line = display_path(request_target);
    std::string page;
    // Only an estimate to save reallocations, 24096 bytes for 100 entries; a longer page still
    // grows as needed.
    page.reserve(4096 + entries.size() * 200);
    page += "<!DOCTYPE HTML>\n<html>\n<head>\n<meta charset=\"";
    page += ENC;
    page += "\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
    page += "<link rel=\"icon\" type=\"image/x-icon\" href=\"";
    page += build::PAGE_ICON_URL;
    page += "\">\n<title>Pelquin </title>\n";
    page += STYLE;
    page += "\n<link rel=\"stylesheet\" href=\"";
    page += build::ICON_FONT_STYLESHEET_URL;
    page += "\">\n</head>\n<body>\n<h1><a href=\"";
    page += build::PRODUCT_SITE_URL;
    page += "\" target=\"_blank\">Pelquin</a></h1>\n";
    page += PROMOTIONAL_LINE;
    page += "\n";
    page += INFO_LINE;
    page += "\n";
    // The root gets no path line. The comparison is made on the decoded text, so "%2F" counts as
    // the root here too.
    if (path_line != "/") {
        // path_line is already escaped by display_path and must not be escaped again.
        page += "<div>" + path_line + "</div>\n";
    }
    // The leading "/" makes the link lead to the same address from the page of each folder, not to
    // an entry inside it.
    page += "<a href=\"/download\" class=\"download-all\">\n";
    page += "<i class=\"fas fa-download\"></i> Download All Files\n";
    page += "</a>\n<div class=\"file-grid\">";
    for (const auto& key_and_index : order) {
        // The entries stay where they are and are reached through the sorted indexes, so the
        // vector must not change between the sort and this loop.
        append_card(page, entries[key_and_index.second]);
    }
    page += "\n</div>\n</body></html>";
    return page;
}

}  // namespace pelquin
