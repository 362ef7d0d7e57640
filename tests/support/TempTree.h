#pragma once

#include <QTemporaryDir>

#include <filesystem>
#include <string>

namespace pelquin::test {

// A temporary folder, removed with everything below it when the object goes.
class TempTree {
public:
    TempTree();
    const std::filesystem::path& root() const { return root_; }
    // Writes a file (creating its folders) and returns its full path.
    std::filesystem::path write(const std::string& relative, const std::string& content) const;
    // Creates a folder (and its parents) and returns its full path.
    std::filesystem::path mkdir(const std::string& relative) const;

private:
    QTemporaryDir dir_;
    std::filesystem::path root_;
};

}  // namespace pelquin::test
