/*
 * Checks the folder page by taking its text apart into cards and comparing those. Tests of order,
 * icons and escaping hand names straight to render_entries, while those about real folders, links
 * and permissions build a temporary tree and call render, which gives no value when a folder
 * cannot be listed. The helpers that take the page apart rely on its exact line layout, and
 * fixture_folder_page holds that layout against a complete copy. Each test makes its own entries
 * or tree, so they need no particular order.
 */
#include "server/ListingPage.h"

#include "build_config.h"
#include "support/TempTree.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using pelquin::ListingPage;

namespace {

// The page of the fixture folder below, as a visitor's browser receives it for
// "/Holiday%20Photos/". The three addresses stand in braces and are filled in from the build.
const char FIXTURE_PAGE[] = R"PAGE(<!DOCTYPE HTML>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<link rel="icon" type="image/x-icon" href="{PAGE_ICON_URL}">
<title>Pelquin </title>
<style>
            body {
                font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif;
                margin: 0;
                padding: 20px;
                color: #333;
                line-height: 1.4;
            }
            h1 {
                margin: 0;
                font-size: 24px;
                font-weight: 500;
            }
            h1 a {
                color: #333;
                text-decoration: none;
            }
            h1 a:hover {
                color: #666;
            }
            .promotional-text {
                color: #666;
                margin: 8px 0;
                font-size: 14px;
            }
            .info-text {
                color: #666;
                margin: 8px 0 20px;
                font-size: 14px;
                padding: 8px 12px;
                background-color: #f8f8f8;
                border-radius: 4px;
                border-left: 3px solid #333;
            }
            .download-all {
                background: #333;
                color: white;
                text-decoration: none;
                padding: 10px 20px;
                border-radius: 4px;
                display: inline-block;
                margin-bottom: 20px;
            }
            .download-all:hover {
                background: #444;
            }
            .file-grid {
                display: grid;
                grid-template-columns: repeat(auto-fill, minmax(180px, 1fr));
                gap: 20px;
                margin-top: 20px;
            }
            .file-item {
                background: white;
                border: 1px solid #eee;
                border-radius: 4px;
                padding: 15px;
                text-align: center;
                transition: transform 0.15s ease, box-shadow 0.15s ease;
            }
            .file-item:hover {
                transform: translateY(-2px);
                box-shadow: 0 2px 8px rgba(0,0,0,0.1);
            }
            .file-item a {
                color: #333;
                text-decoration: none;
                display: block;
            }
            .file-icon {
                font-size: 32px;
                margin-bottom: 8px;
                height: 40px;
                display: flex;
                align-items: center;
                justify-content: center;
            }
            .file-name {
                font-size: 13px;
                word-break: break-word;
                padding: 0 5px;
            }
        </style>
<link rel="stylesheet" href="{ICON_FONT_STYLESHEET_URL}">
</head>
<body>
<h1><a href="{PRODUCT_SITE_URL}" target="_blank">Pelquin</a></h1>
<div class="promotional-text">Sharing files made easy. If you liked using Pelquin, recommend us to your friends/family. Share the love! Thanks. ♥️</div>
<div class="info-text">If you are trying to download a folder with files larger than 1GB, please zip it on your laptop and refresh the screen to download the newly added zip file.</div>
<div>/Holiday Photos/</div>
<a href="/download" class="download-all">
<i class="fas fa-download"></i> Download All Files
</a>
<div class="file-grid">
<div class="file-item">
<a href="A.txt">
<div class="file-icon"><i class="fas fa-file-text"></i></div>
<div class="file-name">A.txt</div>
</a>
</div>
<div class="file-item">
<a href="b.txt">
<div class="file-icon"><i class="fas fa-file-text"></i></div>
<div class="file-name">b.txt</div>
</a>
</div>
<div class="file-item">
<a href="dangling.mp3">
<div class="file-icon"><i class="fas fa-file-audio"></i></div>
<div class="file-name">dangling.mp3</div>
</a>
</div>
<div class="file-item">
<a href="link-to-photos/">
<div class="file-icon"><i class="fas fa-folder"></i></div>
<div class="file-name">link-to-photos/</div>
</a>
</div>
<div class="file-item">
<a href="photos.zip/">
<div class="file-icon"><i class="fas fa-folder"></i></div>
<div class="file-name">photos.zip/</div>
</a>
</div>
<div class="file-item">
<a href="R%26D%27s%20plan.txt">
<div class="file-icon"><i class="fas fa-file-text"></i></div>
<div class="file-name">R&amp;D&#x27;s plan.txt</div>
</a>
</div>
<div class="file-item">
<a href="report.PDF">
<div class="file-icon"><i class="fas fa-file-pdf"></i></div>
<div class="file-name">report.PDF</div>
</a>
</div>
<div class="file-item">
<a href="%C3%89.txt">
<div class="file-icon"><i class="fas fa-file-text"></i></div>
<div class="file-name">É.txt</div>
</a>
</div>
</div>
</body></html>)PAGE";

// Replaces the first occurrence only, and the placeholder must be there: otherwise find gives npos
// and replace throws std::out_of_range.
std::string fill(std::string text, const std::string& placeholder, const std::string& value) {
    text.replace(text.find(placeholder), placeholder.size(), value);
    return text;
}

// Each placeholder stands once in the fixture, so one call for each is enough. The style sheet's
// own braces are untouched because the full placeholder is searched for.
std::string expected_fixture_page() {
    std::string page = fill(FIXTURE_PAGE, "{PAGE_ICON_URL}", pelquin::build::PAGE_ICON_URL);
    page = fill(page, "{ICON_FONT_STYLESHEET_URL}", pelquin::build::ICON_FONT_STYLESHEET_URL);
    return fill(page, "{PRODUCT_SITE_URL}", pelquin::build::PRODUCT_SITE_URL);
}

// Splits bytes, not characters, so names that are not UTF-8 survive. Empty lines are kept, and a
// line feed at the very end of a page would count as one more line.
QList<QByteArray> lines_of(const std::string& page) {
    return QByteArray::fromStdString(page).split('\n');
}

// One card of a page, as its three varying parts.
struct Card {
    // Still percent-encoded, with the closing slash of a folder.
    QByteArray href;
    // The icon's own class without the common "fas" before it, such as "fa-file-pdf".
    QByteArray icon;
    // Still HTML-escaped, as it stands in the page.
    QByteArray name;
};

// Cuts out the varying middle of a line: for <a href="b.txt"> it drops 9 bytes in front and 2
// behind, and the 5 bytes of b.txt are left. A line of another shape comes back inside a marker,
// so the caller's comparison fails and shows the line.
QByteArray between(const QByteArray& line, const QByteArray& before, const QByteArray& after) {
    if (!line.startsWith(before) || !line.endsWith(after)) {
        return QByteArray("<malformed: ") + line + ">";
    }
    return line.mid(before.size(), line.size() - before.size() - after.size());
}

// The cards of a page, read back from the six lines each takes after the grid's opening line.
std::vector<Card> cards_of(const std::string& page) {
    const QList<QByteArray> lines = lines_of(page);
    // Gives -1 when there is no grid. The loop then starts at the doctype line, which opens no
    // card, and the result is empty.
    const int grid = lines.indexOf("<div class=\"file-grid\">");
    std::vector<Card> cards;
    // The bound leaves room for a whole card of six lines. After the last card only the grid's
    // closing line and the end of the page remain, which are too few, so the loop stops there.
    for (int i = grid + 1; i + 5 < lines.size(); i += 6) {
        // A name with a line feed takes two lines and pushes "</a>" out of its place. Reading ends
        // at that card, and it and those after it are missing from the result.
        if (lines[i] != "<div class=\"file-item\">" || lines[i + 4] != "</a>" ||
            lines[i + 5] != "</div>") {
            break;
        }
        cards.push_back(
            {between(lines[i + 1], "<a href=\"", "\">"),
             between(lines[i + 2], "<div class=\"file-icon\"><i class=\"fas ", "\"></i></div>"),
             between(lines[i + 3], "<div class=\"file-name\">", "</div>")});
    }
    return cards;
}

Card only_card(const std::string& name, bool is_folder) {
    const std::vector<Card> cards = cards_of(ListingPage::render_entries("/", {{name, is_folder}}));
    // Any other number of cards gives a marker as the link, so the test fails on a readable value
    // rather than by reading an empty vector.
    return cards.size() == 1 ? cards.front() : Card{"<no single card>", {}, {}};
}

// The line between the info line and the download button, or an empty array when none is there.
QByteArray path_line_of(const std::string& page) {
    const QList<QByteArray> lines = lines_of(page);
    // The whole line has to match, so a change to this sentence on the page must be made here and
    // in the fixture page alike.
    const int info = lines.indexOf(QByteArray("<div class=\"info-text\">") +
                                   "If you are trying to download a folder with files larger than "
                                   "1GB, please zip it on your laptop and refresh the screen to "
                                   "download the newly added zip file.</div>");
    if (info < 0 || info + 1 >= lines.size()) {
        // Not empty, so a page that lacks the info line cannot pass for one that rightly has no
        // path line.
        return "<no info line>";
    }
    const QByteArray next = lines[info + 1];
    return next == "<a href=\"/download\" class=\"download-all\">" ? QByteArray() : next;
}

QByteArrayList names_of(const std::vector<Card>& cards) {
    QByteArrayList names;
    for (const Card& card : cards) {
        names << card.name;
    }
    return names;
}

// Has to be declared after the TempTree, so that it runs before the tree's own clean-up. Errors
// are dropped, as nothing may be thrown from here.
struct RemoveAll {
    fs::path path;
    ~RemoveAll() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

}  // namespace

// Qt Test calls a slot once for each row that the slot of the same name ending in _data adds; the
// others run once.
class TestListingPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fixture_folder_page();
    void sort_order_data();
    void sort_order();
    void cards_data();
    void cards();
    void path_line_data();
    void path_line();
    void links_lead_back_data();
    void links_lead_back();
    void every_byte_leads_back();
    void empty_folder();
    void folders_and_links_on_disk();
    void unlistable_folder_data();
    void unlistable_folder();
    void unreadable_folder();
};

void TestListingPage::fixture_folder_page() {
    const pelquin::test::TempTree tree;
    tree.write("Holiday Photos/b.txt", "b");
    tree.write("Holiday Photos/A.txt", "a");
    tree.write("Holiday Photos/R&D's plan.txt", "plan");
    tree.write("Holiday Photos/report.PDF", "%PDF");
    tree.write("Holiday Photos/\xC3\x89.txt", "e");
    // A folder whose name looks like an archive must still get the folder icon and a slash.
    const fs::path folder = tree.mkdir("Holiday Photos/photos.zip");
    // A relative target is resolved from the folder that holds the link, so this one leads to the
    // photos.zip beside it.
    fs::create_directory_symlink("photos.zip", folder.parent_path() / "link-to-photos");
    // The target does not exist. The link is still listed as a file, and its own name decides the
    // icon.
    fs::create_symlink("nowhere.mp3", folder.parent_path() / "dangling.mp3");

    // The request target and the folder on disk are separate arguments. The path line shows the
    // decoded target, while the entries come from the folder.
    const std::optional<std::string> page =
        ListingPage::render("/Holiday%20Photos/", tree.root() / "Holiday Photos/");
    QVERIFY(page.has_value());
    const QList<QByteArray> actual = lines_of(*page);
    const QList<QByteArray> expected = lines_of(expected_fixture_page());
    // Comparing line by line first makes a failure name the first line that differs, instead of
    // printing two whole pages.
    for (int i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        QVERIFY2(
            actual[i] == expected[i],
            qPrintable(QString("line %1: got \"%2\", expected \"%3\"")
                           .arg(i + 1)
                           .arg(QString::fromUtf8(actual[i]), QString::fromUtf8(expected[i]))));
    }
    // The loop covers only the lines both pages have, so a page cut short or with lines added at
    // its end gets this far.
    QCOMPARE(actual.size(), expected.size());
    QCOMPARE(*page, expected_fixture_page());
}

void TestListingPage::sort_order_data() {
    QTest::addColumn<QByteArrayList>("listed");
    QTest::addColumn<QByteArrayList>("shown");
    // "_" is 0x5F, which lies after "Z" (0x5A) but before "a" (0x61). It comes first only if names
    // are compared in lower case; in upper case it would come last.
    QTest::newRow("case is ignored, punctuation first")
        << QByteArrayList{"b.txt", "A.txt", "_x", "Z"}
        << QByteArrayList{"_x", "A.txt", "b.txt", "Z"};
    // In lower case the accented letter is U+00E9, beyond "z" at U+007A. Names are ordered by code
    // point, not by the rules of a language.
    QTest::newRow("accented letter after z") << QByteArrayList{"\xC3\x89.txt", "Z", "e.txt"}
                                             << QByteArrayList{"e.txt", "Z", "\xC3\x89.txt"};
    // By UTF-16 units U+1F600 (0xD83D 0xDE00) would come before U+FF41.
    QTest::newRow("code points, not UTF-16 units")
        << QByteArrayList{"\xF0\x9F\x98\x80", "\xEF\xBD\x81"}
        << QByteArrayList{"\xEF\xBD\x81", "\xF0\x9F\x98\x80"};
    // Both names are "a.txt" in lower case. They stay as listed, so the sort has to be stable, and
    // the next row with the reverse input shows that the original spelling breaks no tie.
    QTest::newRow("equal forms keep the listed order, A first")
        << QByteArrayList{"A.txt", "b", "a.txt"} << QByteArrayList{"A.txt", "a.txt", "b"};
    QTest::newRow("equal forms keep the listed order, a first")
        << QByteArrayList{"a.txt", "A.txt"} << QByteArrayList{"a.txt", "A.txt"};
    // U+0130 lower-cases to "i" and U+0307, which sorts after U+0301.
    QTest::newRow("full lower-case mapping")
        << QByteArrayList{"\xC4\xB0z", "i\xCC\x81"} << QByteArrayList{"i\xCC\x81", "\xC4\xB0z"};
    // Omega U+03A9 becomes U+03C9 and so follows beta at U+03B2. Mapping only ASCII letters would
    // leave it in front.
    QTest::newRow("upper-case Greek")
        << QByteArrayList{"\xCE\xA9", "\xCE\xB2"} << QByteArrayList{"\xCE\xB2", "\xCE\xA9"};
    // Invalid bytes stand for U+DC80 upwards: after U+D7FF, before U+E000, in byte order.
    QTest::newRow("bytes that are not UTF-8")
        << QByteArrayList{"\xEE\x80\x80", "\xFF", "\xE9", "\xED\x9F\xBF"}
        << QByteArrayList{"\xED\x9F\xBF", "\xE9", "\xFF", "\xEE\x80\x80"};
    // The whole sequence is U+20AC, while the first byte of the cut-off one counts as U+DCE2 and
    // so sorts later. Compared as plain bytes the order would be the reverse, since "x" (0x78) is
    // below 0xAC. In these literals a hex escape takes in every hex digit that follows it; "x" is
    // none, so it ends the escape.
    QTest::newRow("cut-off sequence after a whole one")
        << QByteArrayList{"\xE2\x82x", "\xE2\x82\xAC"}
        << QByteArrayList{"\xE2\x82\xAC", "\xE2\x82x"};
}

void TestListingPage::sort_order() {
    QFETCH(QByteArrayList, listed);
    QFETCH(QByteArrayList, shown);
    std::vector<ListingPage::Entry> entries;
    for (const QByteArray& name : listed) {
        entries.push_back({name.toStdString(), false});
    }
    // All entries are files and no row holds a character that HTML escapes, so the names on the
    // cards equal the plain names. A row with "&" would need its escaped form in the expected
    // list.
    QCOMPARE(names_of(cards_of(ListingPage::render_entries("/", entries))), shown);
}

void TestListingPage::cards_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("is_folder");
    QTest::addColumn<QByteArray>("href");
    QTest::addColumn<QByteArray>("icon");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("upper-case extension")
        << QByteArray("REPORT.PDF") << false << QByteArray("REPORT.PDF")
        << QByteArray("fa-file-pdf") << QByteArray("REPORT.PDF");
    // A dot at the start does not begin an extension, so the name gets the plain file icon rather
    // than the text one.
    QTest::newRow("dot name has no extension") << QByteArray(".txt") << false << QByteArray(".txt")
                                               << QByteArray("fa-file") << QByteArray(".txt");
    QTest::newRow("dots only before the extension")
        << QByteArray("..txt") << false << QByteArray("..txt") << QByteArray("fa-file")
        << QByteArray("..txt");
    // Here something other than a dot stands before the last dot, so "txt" is an extension again.
    QTest::newRow("hidden file with extension")
        << QByteArray(".hidden.txt") << false << QByteArray(".hidden.txt")
        << QByteArray("fa-file-text") << QByteArray(".hidden.txt");
    // Only "gz" is looked at, and that has no icon of its own.
    QTest::newRow("last extension counts")
        << QByteArray("archive.tar.gz") << false << QByteArray("archive.tar.gz")
        << QByteArray("fa-file") << QByteArray("archive.tar.gz");
    QTest::newRow("trailing dot") << QByteArray("notes.") << false << QByteArray("notes.")
                                  << QByteArray("fa-file") << QByteArray("notes.");
    // For a folder the extension is not looked at, and the slash is added to both the link and the
    // name.
    QTest::newRow("folder with a file extension")
        << QByteArray("photos.zip") << true << QByteArray("photos.zip/") << QByteArray("fa-folder")
        << QByteArray("photos.zip/");
    QTest::newRow("archive") << QByteArray("photos.zip") << false << QByteArray("photos.zip")
                             << QByteArray("fa-file-archive") << QByteArray("photos.zip");
    QTest::newRow("word") << QByteArray("a.Docx") << false << QByteArray("a.Docx")
                          << QByteArray("fa-file-word") << QByteArray("a.Docx");
    QTest::newRow("video") << QByteArray("clip.webm") << false << QByteArray("clip.webm")
                           << QByteArray("fa-file-video") << QByteArray("clip.webm");
    // The Kelvin sign lower-cases to "k".
    QTest::newRow("extension lower-cased beyond ASCII")
        << QByteArray("film.m\xE2\x84\xAAv") << false << QByteArray("film.m%E2%84%AAv")
        << QByteArray("fa-file-video") << QByteArray("film.m\xE2\x84\xAAv");
    // The same name is escaped in two ways: percent escapes in the link, HTML references in the
    // text.
    QTest::newRow("ampersand and apostrophe")
        << QByteArray("R&D's plan.txt") << false << QByteArray("R%26D%27s%20plan.txt")
        << QByteArray("fa-file-text") << QByteArray("R&amp;D&#x27;s plan.txt");
    QTest::newRow("double quote and markup")
        << QByteArray("say \"<hi>\".mp3") << false << QByteArray("say%20%22%3Chi%3E%22.mp3")
        << QByteArray("fa-file-audio") << QByteArray("say &quot;&lt;hi&gt;&quot;.mp3");
    // An unescaped "#" would start a fragment, and the browser would ask for "a" alone. The name
    // in the text needs no escape.
    QTest::newRow("hash") << QByteArray("a#b.txt") << false << QByteArray("a%23b.txt")
                          << QByteArray("fa-file-text") << QByteArray("a#b.txt");
    // Left as it is, "?" would start a query and cut the name off at "why".
    QTest::newRow("question mark") << QByteArray("why?.txt") << false << QByteArray("why%3F.txt")
                                   << QByteArray("fa-file-text") << QByteArray("why?.txt");
    QTest::newRow("percent") << QByteArray("100%.txt") << false << QByteArray("100%25.txt")
                             << QByteArray("fa-file-text") << QByteArray("100%.txt");
    QTest::newRow("unreserved kept") << QByteArray("a_b.c-d~e") << false << QByteArray("a_b.c-d~e")
                                     << QByteArray("fa-file") << QByteArray("a_b.c-d~e");
    QTest::newRow("folder with a blank")
        << QByteArray("My Docs") << true << QByteArray("My%20Docs/") << QByteArray("fa-folder")
        << QByteArray("My Docs/");
    QTest::newRow("UTF-8 name") << QByteArray("caf\xC3\xA9.txt") << false
                                << QByteArray("caf%C3%A9.txt") << QByteArray("fa-file-text")
                                << QByteArray("caf\xC3\xA9.txt");
    // The page carries the raw bytes of such a name. The path line differs: there they become
    // replacement characters.
    QTest::newRow("not UTF-8, bytes kept on the card")
        << QByteArray("caf\xE9 \xFF.txt") << false << QByteArray("caf%E9%20%FF.txt")
        << QByteArray("fa-file-text") << QByteArray("caf\xE9 \xFF.txt");
}

void TestListingPage::cards() {
    QFETCH(QByteArray, name);
    QFETCH(bool, is_folder);
    QFETCH(QByteArray, href);
    QFETCH(QByteArray, icon);
    QFETCH(QByteArray, text);
    // One entry goes in and one card must come out; its three parts are compared one after the
    // other, so a failure tells which is wrong.
    const Card card = only_card(name.toStdString(), is_folder);
    QCOMPARE(card.href, href);
    QCOMPARE(card.icon, icon);
    QCOMPARE(card.name, text);
}

void TestListingPage::path_line_data() {
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("top folder has none") << QByteArray("/") << QByteArray();
    QTest::newRow("decoded sub-folder")
        << QByteArray("/Holiday%20Photos/") << QByteArray("<div>/Holiday Photos/</div>");
    // Only a target of exactly "/" goes without the line; a query is enough to bring it back.
    QTest::newRow("query kept") << QByteArray("/?a=b") << QByteArray("<div>/?a=b</div>");
    // Quotes stay as they are in this line, unlike on the cards, where an apostrophe becomes a
    // reference.
    QTest::newRow("apostrophe kept, ampersand escaped")
        << QByteArray("/R%26D's/") << QByteArray("<div>/R&amp;D's/</div>");
    QTest::newRow("double quote kept")
        << QByteArray("/say%20%22hi%22/") << QByteArray("<div>/say \"hi\"/</div>");
    QTest::newRow("markup escaped")
        << QByteArray("/%3Cscript%3E/") << QByteArray("<div>/&lt;script&gt;/</div>");
    // Hex digits of either case are decoded: C3 and a9 together make one letter.
    QTest::newRow("UTF-8 escapes")
        << QByteArray("/caf%C3%a9/") << QByteArray("<div>/caf\xC3\xA9/</div>");
    // Neither 0xFF nor 0xFE can occur in UTF-8, so each becomes a U+FFFD of its own, written as EF
    // BF BD.
    QTest::newRow("escapes that are not UTF-8")
        << QByteArray("/%FF%FEx/") << QByteArray("<div>/\xEF\xBF\xBD\xEF\xBF\xBDx/</div>");
    // E2 82 is a valid beginning of a three-byte sequence that "x" cuts off, so the two bytes
    // together give one replacement.
    QTest::newRow("cut-off sequence is one replacement")
        << QByteArray("/%E2%82x/") << QByteArray("<div>/\xEF\xBF\xBDx/</div>");
    // These bytes would spell U+D800. UTF-8 does not allow A0 after ED, so no valid beginning is
    // formed and each of the three bytes is replaced by itself.
    QTest::newRow("encoded surrogate")
        << QByteArray("/%ED%A0%80/")
        << QByteArray("<div>/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/</div>");
    // C0 never occurs in valid UTF-8 and AF cannot stand alone, hence two replacements. The query
    // is decoded like the path.
    QTest::newRow("not UTF-8 in the query")
        << QByteArray("/?q=%C0%AF") << QByteArray("<div>/?q=\xEF\xBF\xBD\xEF\xBF\xBD</div>");
    // "zz" are no hex digits, the second percent sign is followed by a slash, and the last has one
    // digit only. All three stay as text.
    QTest::newRow("invalid escapes stay")
        << QByteArray("/%zz/100%/%4") << QByteArray("<div>/%zz/100%/%4</div>");
}

void TestListingPage::path_line() {
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, line);
    // The path line depends on the target alone, so no entries are given.
    QCOMPARE(path_line_of(ListingPage::render_entries(target.toStdString(), {})), line);
}

void TestListingPage::links_lead_back_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("hash") << QByteArray("a#b.txt");
    QTest::newRow("question mark") << QByteArray("why?.txt");
    QTest::newRow("percent") << QByteArray("100%.txt");
    // The link has to be "%2541.txt". With the percent sign left as it is, it would decode to
    // "A.txt", another file.
    QTest::newRow("escape look-alike") << QByteArray("%41.txt");
    QTest::newRow("UTF-8") << QByteArray("caf\xC3\xA9.txt");
    QTest::newRow("not UTF-8") << QByteArray("caf\xE9\xFF.txt");
    // The expected link is "a%20b%2Bc.txt". Decoding does not turn a plus into a blank, so the two
    // stay apart.
    QTest::newRow("blank and plus") << QByteArray("a b+c.txt");
}

void TestListingPage::links_lead_back() {
    QFETCH(QByteArray, name);
    const pelquin::test::TempTree tree;
    // The temporary folder's own clean-up cannot remove a name that is not UTF-8.
    const RemoveAll cleanup{tree.root() / "sub"};
    tree.write("sub/" + name.toStdString(), "x");
    const std::optional<std::string> page = ListingPage::render("/sub/", tree.root() / "sub");
    QVERIFY(page.has_value());
    const std::vector<Card> cards = cards_of(*page);
    QCOMPARE(cards.size(), std::size_t(1));
    // Holds because no row contains a character that HTML escapes; a name with "&" would differ
    // here although its link is right.
    QCOMPARE(cards.front().name, name);
    const QByteArray decoded = QByteArray::fromPercentEncoding(cards.front().href);
    QCOMPARE(decoded, name);
    // Closes the circle: the decoded link, appended to the folder, names the file written above.
    QVERIFY(fs::is_regular_file(tree.root() / "sub" / decoded.toStdString()));
}

void TestListingPage::every_byte_leads_back() {
    // Starts at 1, since a zero byte cannot be part of a file name either.
    for (int byte = 1; byte < 256; ++byte) {
        if (byte == '/') {
            continue;  // never part of a name
        }
        const QByteArray name = QByteArray("a") + char(byte) + "z";
        // A line feed in a name breaks the card's name line, so the link is looked up by itself.
        const QByteArray page =
            QByteArray::fromStdString(ListingPage::render_entries("/", {{name.toStdString()}}));
        // Searching from the grid's opening tag passes over the heading and download links. The
        // style sheet writes ".file-grid {" without a quote and bracket, so it does not match. The
        // 9 is the length of the text searched for, which puts start at the first byte of the
        // link.
        const int start = page.indexOf("<a href=\"", page.indexOf("file-grid\">")) + 9;
        // The next quote ends the link, even for the name that contains one, because that is
        // written as %22.
        const QByteArray href = page.mid(start, page.indexOf('"', start) - start);
        QCOMPARE(QByteArray::fromPercentEncoding(href), name);
        const bool unreserved = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                                (byte >= 'a' && byte <= 'z') ||
                                QByteArray("_.-~").contains(char(byte));
        // Two upper-case hex digits, filled up with a zero: byte 10 gives "a", then "0a", then
        // "%0A".
        const QByteArray escape =
            "%" + QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        QCOMPARE(href, "a" + (unreserved ? QByteArray(1, char(byte)) : escape) + "z");
    }
}

void TestListingPage::empty_folder() {
    const pelquin::test::TempTree tree;
    const std::optional<std::string> page = ListingPage::render("/", tree.mkdir("empty"));
    QVERIFY(page.has_value());
    const std::string ending = "<div class=\"file-grid\">\n</div>\n</body></html>";
    // Keeps the subtraction below from wrapping round, since both sizes are unsigned.
    QVERIFY(page->size() > ending.size());
    // With no entries the grid's closing line follows its opening line directly.
    QCOMPARE(page->substr(page->size() - ending.size()), ending);
    QVERIFY(page->find("file-item") == page->find("file-item {"));  // only the style rule
}

void TestListingPage::folders_and_links_on_disk() {
    const pelquin::test::TempTree tree;
    tree.mkdir("top/real folder");
    tree.write("top/target.txt", "t");
    tree.write("top/.hidden", "h");
    // Links are followed when deciding what an entry is: this one gets the folder icon and a
    // slash, like its target.
    fs::create_directory_symlink("real folder", tree.root() / "top/folder link");
    fs::create_symlink("target.txt", tree.root() / "top/file link");
    fs::create_symlink("gone", tree.root() / "top/broken link");
    // Points to itself, so following it ends in an error. One such entry must not cost the page;
    // it is listed as a file.
    fs::create_symlink("loop", tree.root() / "top/loop");

    const std::optional<std::string> page = ListingPage::render("/top/", tree.root() / "top");
    QVERIFY(page.has_value());
    const std::vector<Card> cards = cards_of(*page);
    QStringList seen;
    for (const Card& card : cards) {
        // The link's ending and the icon together show whether an entry was taken for a folder.
        seen << QString::fromUtf8(card.href + " " + card.icon);
    }
    // In lower case "file link" comes before "folder link" because "i" precedes "o". The links
    // have no extension in their own names, so "file link" gets the plain icon although its target
    // is a text file.
    QCOMPARE(seen, (QStringList{".hidden fa-file", "broken%20link fa-file", "file%20link fa-file",
                                "folder%20link/ fa-folder", "loop fa-file",
                                "real%20folder/ fa-folder", "target.txt fa-file-text"}));
}

void TestListingPage::unlistable_folder_data() {
    QTest::addColumn<QString>("relative");
    QTest::newRow("a file, not a folder") << "plain.txt";
    QTest::newRow("a folder that is gone") << "vanished";
    QTest::newRow("a link to nothing") << "dangling";
}

void TestListingPage::unlistable_folder() {
    QFETCH(QString, relative);
    const pelquin::test::TempTree tree;
    tree.write("plain.txt", "not a folder");
    // mkdir returns the path, so the folder exists for a moment and is then removed before it is
    // listed.
    fs::remove(tree.mkdir("vanished"));
    fs::create_symlink("nothing", tree.root() / "dangling");
    // Whatever the reason, render answers with an empty optional, which a caller can tell apart
    // from the page of an empty folder.
    QVERIFY(!ListingPage::render("/x/", tree.root() / relative.toStdString()).has_value());
}

void TestListingPage::unreadable_folder() {
    // Root ignores the permission bits, so the folder would be listed and the check would fail.
    if (geteuid() == 0) {
        QSKIP("permissions do not stop root from listing a folder");
    }
    const pelquin::test::TempTree tree;
    const fs::path folder = tree.mkdir("locked");
    fs::permissions(folder, fs::perms::none);
    const bool listed = ListingPage::render("/locked/", folder).has_value();
    // The result is kept and the permissions are restored before the check: a failing QVERIFY
    // returns at once and would leave a locked folder for the tree's clean-up.
    fs::permissions(folder, fs::perms::owner_all);
    QVERIFY(!listed);
}

// QTEST_GUILESS_MAIN supplies main with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestListingPage)
#include "test_listing_page.moc"
