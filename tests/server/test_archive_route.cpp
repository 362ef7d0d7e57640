// The "/download" route around the archive writer: routing, logging, reporting, cleaning up.
#include "ServerFixture.h"
#include "support/DialogRecorder.h"
#include "support/LogCapture.h"
#include "support/RawClient.h"
#include "support/TempTree.h"

#include <QtTest>

#include <memory>

using namespace pelquin;
using namespace pelquin::test;
namespace fs = std::filesystem;

class ArchiveRouteTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempTree> temp;  // the system temporary folder, as the server sees it
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<DialogRecorder> dialogs;
    std::unique_ptr<TempTree> tree;
    std::unique_ptr<ServerFixture> server;

    int temporary_files() const {
        return static_cast<int>(
            std::distance(fs::directory_iterator(temp->root()), fs::directory_iterator()));
    }

private Q_SLOTS:
    void initTestCase() {
        tree = std::make_unique<TempTree>();
        temp = std::make_unique<TempTree>();
        qputenv("TMPDIR", QByteArray::fromStdString(temp->root().string()));
        log = std::make_unique<LogCapture>();
        dialogs = std::make_unique<DialogRecorder>();
        tree->write("a.txt", "alpha");
        // A broken link counts as a file that cannot be read: the archive fails as a whole.
        fs::create_symlink(tree->root() / "gone", tree->root() / "broken");
        server = std::make_unique<ServerFixture>(tree->root());
    }

    void cleanupTestCase() { server.reset(); }

    void failure_is_reported_and_cleaned_up_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("/download") << QByteArray("/download");
        QTest::newRow("//download") << QByteArray("//download");
    }
    void failure_is_reported_and_cleaned_up() {
        QFETCH(QByteArray, target);
        dialogs->settle(0);
        dialogs->clear();
        const int before = temporary_files();
        const auto from = log->mark();
        const RawResponse response =
            RawClient::exchange(server->port(), request("GET", target.toStdString()));
        QCOMPARE(QByteArray::fromStdString(response.raw), QByteArray());  // no status line
        QVERIFY(log->wait_for(from, "Error creating/serving zip file: "));
        const QStringList records = log->since(from);
        QCOMPARE(
            records.value(0),
            QString::fromStdString("INFO - Serving zip for path: " + tree->root().string() + "/"));
        QCOMPARE(records.filter("ERROR - Error creating/serving zip file: ").size(), 1);
        QCOMPARE(records.filter("Zip file served successfully").size(), 0);
        const QStringList shown = dialogs->settle();
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].startsWith("Failed to create/serve zip file: "), qPrintable(shown[0]));
        QCOMPARE(temporary_files(), before);
    }

    void download_with_a_slash_is_no_archive() {
        const auto from = log->mark();
        const RawResponse response =
            RawClient::exchange(server->port(), request("GET", "/download/"));
        QCOMPARE(response.code, 404);
        QCOMPARE(log->since(from).filter("Serving zip").size(), 0);
    }
};

QTEST_GUILESS_MAIN(ArchiveRouteTest)
#include "test_archive_route.moc"
