#include "support/LogCapture.h"

#include "errors/error_handler.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <system_error>

namespace pelquin::test {

namespace fs = std::filesystem;

namespace {

std::uintmax_t size_of(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

}  // namespace

fs::path log_file_below(const fs::path& home) {
    return home / "Library" / "Logs" / "pelquin" / "pelquin.log";
}

fs::path log_below_home(const fs::path& home) {
    qputenv("HOME", QByteArray::fromStdString(home.string()));
    setup_logging("pelquin");
    return log_file_below(home);
}

QStringList log_records(const fs::path& file, std::uintmax_t from) {
    QFile log(QString::fromStdString(file.string()));
    if (!log.open(QIODevice::ReadOnly) || !log.seek(static_cast<qint64>(from))) {
        return {};
    }
    static const QRegularExpression record(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - pelquin - ([A-Z]+) - (.*)$)");
    QStringList lines = QString::fromUtf8(log.readAll()).split('\n');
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

LogTail::LogTail(fs::path file) : file_(std::move(file)), start_(size_of(file_)) {}

QStringList LogTail::records() const {
    return log_records(file_, start_);
}

LogCapture::LogCapture() : file_(log_below_home(home_.root())) {}

LogCapture::~LogCapture() {
    logger().set_backend(nullptr);
}

std::uintmax_t LogCapture::mark() const {
    return size_of(file_);
}

QStringList LogCapture::since(std::uintmax_t from) const {
    return log_records(file_, from);
}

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
