/*
 * Moves HOME to a temporary folder, starts logging there and reads the log back by byte offset: a
 * test takes mark(), acts, then passes that offset to since() or wait_for().
 */
#include "support/LogCapture.h"

#include "errors/error_handler.h"

#include <QTest>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace pelquin::test {

LogCapture::LogCapture() {
    // HOME has to change before the logging calls, which are meant to end up below it.
    qputenv("HOME", QByteArray::fromStdString(home_.root().string()));
    setup_logging("pelquin");
    path_ = (std::filesystem::path(log_folder("pelquin")) / "pelquin.log").string();
}

LogCapture::~LogCapture() {
    logger().set_backend(nullptr);
}

std::uintmax_t LogCapture::mark() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    // A log that does not exist yet counts as empty, so since() later reads from its start.
    return ec ? 0 : size;
}

QStringList LogCapture::since(std::uintmax_t from) const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QStringList records;
    for (const QString& line : QString::fromStdString(text).split('\n', Qt::SkipEmptyParts)) {
        // "<date> <time>,<ms> - pelquin - LEVEL - message"; detail lines are kept whole.
        const int start = line.indexOf(" - pelquin - ");
        // The separator is 13 characters long, so the cut leaves "LEVEL - message".
        records << (start >= 0 ? line.mid(start + 13) : line);
    }
    return records;
}

// Rereads the log every 20 ms, and qWait keeps events running meanwhile. A timeout of 0 still
// checks once.
bool LogCapture::wait_for(std::uintmax_t from, const QString& text, int timeout_ms) const {
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        for (const QString& record : since(from)) {
            if (record.contains(text)) {
                return true;
            }
        }
        QTest::qWait(20);
    }
    return false;
}

}  // namespace pelquin::test
