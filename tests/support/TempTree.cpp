/*
 * Gives a test its own temporary folder and fills it: paths are joined to the root fixed at
 * construction, parent folders are made on demand, and failures are thrown.
 */
#include "support/TempTree.h"

#include <fstream>
#include <stdexcept>

namespace pelquin::test {

namespace fs = std::filesystem;

// dir_ is declared before root_, so its path can be read here.
TempTree::TempTree() : root_(dir_.path().toStdString()) {
    if (!dir_.isValid()) {
        throw std::runtime_error("cannot create a temporary folder");
    }
}

fs::path TempTree::write(const std::string& relative, const std::string& content) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A file that could not be opened is caught here too.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
    return path;
}

fs::path TempTree::mkdir(const std::string& relative) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path);
    return path;
}

}  // namespace pelquin::test
