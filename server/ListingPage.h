#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelquin {

// The card-grid page of one folder of the shared folder.
class ListingPage {
public:
    // One folder entry: its name as the file system gives it (raw bytes) and its kind.
    struct Entry {
        std::string name;
        bool is_folder = false;
    };

    // The page body for `folder` (a folder on disk) asked for as `request_target` (the target of
    // the request line, query included). Empty when the folder cannot be listed.
    static std::optional<std::string> render(const std::string& request_target,
                                             const std::filesystem::path& folder);

    // The page for entries in the order the folder gave them; they are sorted here.
    static std::string render_entries(const std::string& request_target,
                                      std::vector<Entry> entries);

    // The sort key of a name: the code points of its lower-case form, written as UTF-8 so that
    // keys compare byte by byte as their code points do. Each byte of an invalid UTF-8 sequence
    // stands for the code point U+DC00 plus the byte (U+DC80 upwards).
    static std::string sort_key(const std::string& name);

    // The Font Awesome class of an entry's card.
    static std::string icon_class(const std::string& name, bool is_folder);

    // The relative link of an entry: every byte but A-Z a-z 0-9 "_.-~/" as %XX.
    static std::string file_url(const std::string& linkname);

    // The path line text: the target percent-decoded, invalid UTF-8 shown as U+FFFD,
    // with "&", "<" and ">" escaped.
    static std::string display_path(const std::string& request_target);

    // "&", "<", ">", '"' and "'" escaped; other bytes, also invalid UTF-8, left as they are.
    static std::string escape_html(const std::string& text);
};

}  // namespace pelquin
