/*
 * Checks log output as it lands on disk: the text of records and exception details, the choice of
 * log folder, and the rotation of full files. The first two tests steer the code through the
 * process-wide HOME variable, so the environment is state they share. The rotation test avoids
 * both HOME and the global logger by attaching a RotatingFileSink to its own spdlog logger.
 */
#include "errors/RotatingFileSink.h"
#include "errors/error_handler.h"
#include "support/TempTree.h"

#include <QRegularExpression>
#include <QtTest>

#include <pwd.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

using namespace pelquin;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

class LoggingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void record_format_and_detail() {
        test::TempTree home;
        qputenv("HOME", QByteArray::fromStdString(home.root().string()));
        setup_logging("pelquin");
        logger().info("Starting pelquin application");
        logger().warning("{} not a format string");
        try {
            throw std::runtime_error("disk on fire");
        } catch (...) {
            // std::current_exception() yields the exception only while it is being handled, so
            // this call has to stay inside the catch block.
            logger().error("Unhandled exception in main: disk on fire", std::current_exception());
        }
        // The file is read while the backend is still attached, so the test also relies on records
        // reaching the disk without an explicit flush.
        const auto text = QString::fromStdString(
            read_file(home.root() / "Library" / "Logs" / "pelquin" / "pelquin.log"));
        const auto lines = text.split('\n');
        QCOMPARE(lines.size(), 5);  // four lines and the empty rest after the last line feed
        const QRegularExpression record(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - pelquin - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - )");
        QVERIFY(record.match(lines[0]).hasMatch());
        QVERIFY(lines[0].endsWith(" - pelquin - INFO - Starting pelquin application"));
        QVERIFY(lines[1].endsWith(" - WARNING - {} not a format string"));
        QVERIFY(lines[2].endsWith(" - ERROR - Unhandled exception in main: disk on fire"));
        QCOMPARE(lines[3], QString("std::runtime_error: disk on fire"));
        logger().set_backend(nullptr);
    }

    // Qt Test calls this first, then runs the test of the same name once per row; the column name
    // must match the QFETCH variable.
    void log_folder_without_home_variable_data() {
        QTest::addColumn<bool>("unset");
        QTest::newRow("HOME unset") << true;
        QTest::newRow("HOME empty") << false;
    }

    // The log must never land in the working folder, which is the shared folder while sharing.
    void log_folder_without_home_variable() {
        QFETCH(bool, unset);
        const QByteArray saved = qgetenv("HOME");
        if (unset) {
            qunsetenv("HOME");
        } else {
            qputenv("HOME", "");
        }
        const std::string folder = log_folder("pelquin");
        // HOME is put back before the checks because a failing QVERIFY or QCOMPARE returns from
        // the function at once.
        qputenv("HOME", saved);
        const passwd* account = ::getpwuid(::getuid());
        QVERIFY(account != nullptr);
        QCOMPARE(folder, (fs::path(account->pw_dir) / "Library" / "Logs" / "pelquin").string());
    }

    void rotation_keeps_five_backups() {
        test::TempTree dir;
        const fs::path log = dir.root() / "pelquin.log";
        auto sink = std::make_shared<RotatingFileSink>(log, 100, 5);
        // With the bare message as pattern, a record's size is its text plus one line feed: 39 + 1
        // = 40 bytes, so two records make 80.
        sink->set_pattern("%v");
        spdlog::logger backend("pelquin", sink);
        for (int i = 0; i < 2; ++i) {
            backend.info(std::string(39, static_cast<char>('a' + i)));
        }
        QCOMPARE(fs::file_size(log), std::uintmax_t{80});
        backend.info(std::string(39, 'c'));  // 120 >= 100: rotate first
        QCOMPARE(read_file(log), std::string(39, 'c') + "\n");
        QCOMPARE(read_file(dir.root() / "pelquin.log.1"),
                 std::string(39, 'a') + "\n" + std::string(39, 'b') + "\n");
        for (int i = 0; i < 20; ++i) {
            backend.info(std::string(99, 'z'));  // each record alone fills a file
        }
        QVERIFY(fs::exists(dir.root() / "pelquin.log.5"));
        QVERIFY(!fs::exists(dir.root() / "pelquin.log.6"));
    }
};

QTEST_GUILESS_MAIN(LoggingTest)
#include "test_logging.moc"
