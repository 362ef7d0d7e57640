/*
 * Remembers the log's size at construction and later returns the lines added beyond it, with date,
 * time and program name stripped from record lines. Make the tail before the action under test, or
 * its records are skipped.
 */
#include "support/LogTail.h"

#include "errors/error_handler.h"

#include <QFile>
#include <QRegularExpression>

#include <system_error>

namespace pelquin::test {

namespace fs = std::filesystem;

LogTail::LogTail(fs::path file) : file_(std::move(file)) {
    std::error_code ec;
    const auto size = fs::file_size(file_, ec);
    start_ = ec ? 0 : size;
}

QStringList LogTail::records() const {
    QFile file(QString::fromStdString(file_.string()));
    if (!file.open(QIODevice::ReadOnly) || !file.seek(static_cast<qint64>(start_))) {
        return {};
    }
    // The level ends at the first separator after it, so a message may itself contain " - ".
    static const QRegularExpression record(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - pelquin - ([A-Z]+) - (.*)$)");
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    // The final newline leaves one empty piece after the split; empty lines inside the log stay.
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    QStringList result;
    for (const QString& line : lines) {
        const auto match = record.match(line);
        result << (match.hasMatch() ? match.captured(1) + " - " + match.captured(2) : line);
    }
    return result;
}

fs::path log_file_below(const fs::path& home) {
    return home / "Library" / "Logs" / "pelquin" / "pelquin.log";
}

// HOME remains changed for the whole process after this returns.
fs::path log_below_home(const fs::path& home) {
    qputenv("HOME", QByteArray::fromStdString(home.string()));
    setup_logging("pelquin");
    return log_file_below(home);
}

}  // namespace pelquin::test
