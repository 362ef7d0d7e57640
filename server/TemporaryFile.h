#pragma once

#include <filesystem>

namespace pelquin {

// A new, empty file with a unique name in the system's temporary folder, readable by this user
// only, removed when the object goes, whatever ends its use.
class TemporaryFile {
public:
    // Throws std::filesystem::filesystem_error when no file can be created.
    explicit TemporaryFile(const std::string& suffix);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace pelquin
