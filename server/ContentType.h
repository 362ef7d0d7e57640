#pragma once

#include <string>
#include <string_view>

namespace pelquin {

// The extension of a file name: from its last "." to the end, when at least one character
// before that "." is not a "."; otherwise empty. ".txt" has none, "archive.tar.gz" has ".gz".
std::string file_extension(std::string_view name);

// The MIME type for a file name's extension, "application/octet-stream" when it is unknown.
std::string guess_type(std::string_view name);

}  // namespace pelquin
