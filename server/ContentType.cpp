/*
 * Turns a file name into a MIME type by its extension alone: file_extension cuts off the last
 * suffix, and guess_type asks Qt's MIME database about a made-up name ending in it, so the file is
 * not read.
 */
#include "server/ContentType.h"

#include <QMimeDatabase>
#include <QString>

namespace pelquin {

std::string file_extension(std::string_view name) {
    const auto slash = name.find_last_of('/');
    if (slash != std::string_view::npos) {
        name = name.substr(slash + 1);
    }
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    // The text before the last dot must hold something other than dots: "..txt" leaves only "."
    // there and has no extension.
    if (name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) {
        return {};
    }
    return std::string(name.substr(dot));
}

std::string guess_type(std::string_view name) {
    const std::string extension = file_extension(name);
    static const std::string fallback = "application/octet-stream";
    if (extension.empty()) {
        return fallback;
    }
    // Only the extension is asked for, so names such as README or Makefile are not matched by
    // their whole name.
    const QMimeDatabase database;
    const QMimeType type = database.mimeTypeForFile(
        QStringLiteral("x") +
            QString::fromUtf8(extension.data(), static_cast<int>(extension.size())),
        QMimeDatabase::MatchExtension);
    // Qt answers an extension it does not know with its default type.
    if (!type.isValid() || type.isDefault() || type.name().isEmpty()) {
        return fallback;
    }
    return type.name().toStdString();
}

}  // namespace pelquin
