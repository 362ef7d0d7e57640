// Requests that the fuzzing harnesses (tests/fuzz) showed to go wrong, over real connections.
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

class FuzzRegressionsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LogCapture> log;
    std::unique_ptr<DialogRecorder> dialogs;
    std::unique_ptr<TempTree> tree;
    std::unique_ptr<ServerFixture> server;

private Q_SLOTS:
    void initTestCase() {
        log = std::make_unique<LogCapture>();
        dialogs = std::make_unique<DialogRecorder>();
        tree = std::make_unique<TempTree>();
        tree->write("share/a.txt", "alpha");
        // The top folder answers with its index file, so no listing page is involved.
        tree->write("share/index.html", "<p>top</p>");
        server = std::make_unique<ServerFixture>(tree->mkdir("share"));
    }

    void cleanupTestCase() { server.reset(); }

    // A target of slashes only is the top folder, like "/"; it once threw out of the reader
    // and left the visitor without an answer and an ERROR in the log.
    void only_slashes_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("two") << QByteArray("//") << 200 << QByteArray("<p>top</p>");
        QTest::newRow("three") << QByteArray("///") << 200 << QByteArray("<p>top</p>");
        QTest::newRow("with query") << QByteArray("//?x=1") << 200 << QByteArray("<p>top</p>");
        QTest::newRow("file after them") << QByteArray("///a.txt") << 200 << QByteArray("alpha");
    }
    void only_slashes() {
        QFETCH(QByteArray, target);
        QFETCH(int, code);
        QFETCH(QByteArray, body);
        dialogs->clear();
        const auto from = log->mark();
        const auto response =
            RawClient::exchange(server->port(), request("GET", target.toStdString()));
        QCOMPARE(response.code, code);
        QCOMPARE(response.body, body.toStdString());
        QVERIFY(log->wait_for(from, QStringLiteral("\" %1 -").arg(code)));
        for (const QString& line : log->since(from)) {
            QVERIFY2(!line.startsWith(QStringLiteral("ERROR")), qPrintable(line));
        }
        QVERIFY(dialogs->settle().isEmpty());
    }
};

QTEST_GUILESS_MAIN(FuzzRegressionsTest)
#include "test_fuzz_regressions.moc"
