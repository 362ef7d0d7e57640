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
};

}  // namespace pelquin
