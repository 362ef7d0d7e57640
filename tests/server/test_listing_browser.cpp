/*
 * Fills a temporary folder with awkwardly named entries, serves it over loopback and has headless
 * chromium load its page. The checks search the DOM that chromium dumps after parsing, so a name
 * that breaks out of its card shows up as an additional element. The tree, the clean-up guard and
 * the server are locals of the test and are destroyed in reverse order, the server first.
 */
#include "ServerFixture.h"
#include "support/TempTree.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <system_error>

namespace {

// Being a local, it also cleans up when a failed check returns early.
struct RemoveAll {
    std::filesystem::path path;
    ~RemoveAll() {
        // With an error code, file system errors are not thrown; an exception leaving a destructor
        // would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

// A real browser loads the page from the server and parses it: one card per entry, whatever
// markup the names hold.
class TestListingBrowser : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void one_card_per_entry();

private:
    static QByteArray dump_dom(const QString& chromium, const QString& url);
};

QByteArray TestListingBrowser::dump_dom(const QString& chromium, const QString& url) {
    // Declared before the process, so the profile folder outlives the browser that uses it.
    const QTemporaryDir profile;
    QProcess browser;
    // Keeps chromium's messages on stderr out of the DOM read from stdout.
    browser.setProcessChannelMode(QProcess::SeparateChannels);
    // The page's style sheet and icon stay missing: no address but loopback resolves.
    browser.start(chromium,
                  {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                   "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                   "--user-data-dir=" + profile.path(), "--dump-dom", url});
    // Also false when chromium does not start. The empty result then fails the caller's search for
    // "</html>".
    if (!browser.waitForFinished(60000)) {
        browser.kill();
        browser.waitForFinished();
        return {};
    }
    return browser.readAllStandardOutput();
}

void TestListingBrowser::one_card_per_entry() {
    const QString chromium = QStandardPaths::findExecutable("chromium");
    if (chromium.isEmpty()) {
        QSKIP("chromium is not installed");
    }
    const pelquin::test::TempTree tree;
    tree.write("share/notes.txt", "n");
    tree.write("share/R&D's plan.txt", "p");
    // Holds the very markup counted below: unescaped, it would make ten cards of nine.
    tree.write("share/<div class=\"file-item\">x.txt", "markup");
    tree.write("share/<b>bold.pdf", "markup");
    tree.write("share/<img src=x onerror=alert(1)>.png", "markup");
    tree.write("share/a ' \" & b.mp3", "quotes");
    tree.write("share/caf\xC3\xA9.txt", "utf-8");
    tree.write("share/\xFF.txt", "not utf-8");
    tree.mkdir("share/Holiday Photos");
    // The temporary folder's own clean-up cannot remove a name that is not UTF-8.
    const RemoveAll cleanup{tree.root() / "share"};
    const pelquin::test::ServerFixture server(tree.root());
    const QString url = QString("http://127.0.0.1:%1/share/").arg(server.port());

    const QString dom = QString::fromUtf8(dump_dom(chromium, url));
    QVERIFY2(dom.contains("</html>"), "chromium gave no page");
    QCOMPARE(dom.count("<div class=\"file-item\">"), 9);
    QStringList names;
    // The lazy match ends at the first closing tag, so each card gives its own name.
    const QRegularExpression name_div("<div class=\"file-name\">(.*?)</div>");
    for (auto it = name_div.globalMatch(dom); it.hasNext();) {
        names << it.next().captured(1);
    }
    // The browser's own serialisation of the text: only "&", "<" and ">" are escaped.
    QCOMPARE(names, (QStringList{"&lt;b&gt;bold.pdf", "&lt;div class=\"file-item\"&gt;x.txt",
                                 "&lt;img src=x onerror=alert(1)&gt;.png", "a ' \" &amp; b.mp3",
                                 "caf\u00E9.txt", "Holiday Photos/", "notes.txt",
                                 "R&amp;D's plan.txt", "\uFFFD.txt"}));
    // The closing bracket keeps "<body>" from matching.
    QVERIFY(!dom.contains("<b>"));
    QVERIFY(!dom.contains("<img"));
    QVERIFY(dom.contains("<a href=\"Holiday%20Photos/\">"));
}

QTEST_GUILESS_MAIN(TestListingBrowser)
#include "test_listing_browser.moc"
