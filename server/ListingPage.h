#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelquin {

// The card-grid page of one folder of the shared folder.
class ListingPage {
public:
    // The page body for `folder` (a folder on disk) asked for as `request_target` (the target of
    // the request line, query included). Empty when the folder cannot be listed.
    static std::optional<std::string> render(const std::string& request_target,
                                             const std::filesystem::path& folder);
};

}  // namespace pelquin
