// The pure parts of the server: request heads, paths, credentials, hosts, ranges, texts.
#include "server/ContentType.h"
#include "server/FileServer.h"
#include "server/HttpText.h"
#include "server/PathTranslation.h"
#include "server/RequestHead.h"

#include <QtTest>

using namespace pelquin;
namespace fs = std::filesystem;

Q_DECLARE_METATYPE(std::string)

namespace {

QByteArray b64(const QByteArray& text) {
    return text.toBase64();
}

// A null pointer gives a head with no Authorization header at all, while a pointer to an empty
// array gives a header that is present with an empty value. The credentials table needs both
// cases.
RequestHead with_authorization(const QByteArray* value) {
    RequestHead head;
    if (value != nullptr) {
        head.headers.emplace_back("Authorization", value->toStdString());
    }
    return head;
}

}  // namespace

// Qt Test runs each private slot as a test. Where a slot has a partner ending in _data, the
// partner runs first to fill a table, and the test then runs once per row. The values streamed
// into a row must match the addColumn calls in order and type, and QFETCH finds a column by its
// variable's name, so renaming either side breaks the test at run time. QVERIFY and QCOMPARE
// return from the slot on failure, so later lines may rely on what was checked before them.
class RequestParsingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void head_scan_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("state");  // 0 need more, 1 complete, 2 refused
        QTest::addColumn<int>("code");   // status of a refusal, else 0
        // 101 copies of an 8-byte header line, closed by a blank line, so the head is complete and
        // only the number of its headers can bring the expected 431.
        const QByteArray many =
            "GET / HTTP/1.0\r\n" + QByteArray("X-A: b\r\n").repeated(101) + "\r\n";
        QTest::newRow("plain") << QByteArray("GET / HTTP/1.0\r\nHost: x\r\n\r\n") << 1 << 0;
        QTest::newRow("bare LF ends the head") << QByteArray("GET / HTTP/1.0\n\n") << 1 << 0;
        // The last header line is finished but the blank line is still to come, so the scan has to
        // ask for more instead of reporting a complete head.
        QTest::newRow("unfinished") << QByteArray("GET / HTTP/1.0\r\nHost: x\r\n") << 0 << 0;
        // In this row and the next four the bytes stop after the request line. The refusal must
        // therefore come as soon as that line is readable, without waiting for the blank line.
        QTest::newRow("HTTP/0.9 refused without a blank line")
            << QByteArray("GET /\r\n") << 2 << 400;
        QTest::newRow("HTTP/2.0") << QByteArray("GET / HTTP/2.0\r\n") << 2 << 505;
        QTest::newRow("HTTP/1.2") << QByteArray("GET / HTTP/1.2\r\n") << 2 << 505;
        // A version that is spelt out but not supported gives 505, whereas the two-word form above
        // and a third word that is no HTTP version give 400.
        QTest::newRow("HTTP/0.9 spelt out") << QByteArray("GET / HTTP/0.9\r\n") << 2 << 505;
        QTest::newRow("no version") << QByteArray("GET / FOO\r\n") << 2 << 400;
        QTest::newRow("four words") << QByteArray("GET / x HTTP/1.0\r\n") << 2 << 400;
        QTest::newRow("long request line")
            << "GET /" + QByteArray(MAX_REQUEST_LINE, 'a') + " HTTP/1.0\r\n"
            << 2 << 414;
        // No line end ever arrives here. The limit has to apply to unfinished input too, or the
        // scan would keep asking for more while the buffer grows.
        QTest::newRow("long line still unfinished")
            << "GET /" + QByteArray(MAX_REQUEST_LINE + 10, 'a') << 2 << 414;
        QTest::newRow("too many headers") << many << 2 << 431;
        // One header value alone passes the limit on the whole head, again with no line end, so
        // the size must be checked before the head is complete.
        QTest::newRow("huge header")
            << "GET / HTTP/1.0\r\nX: " + QByteArray(MAX_HEAD_BYTES, 'b') << 2 << 431;
        // The four body bytes after the blank line do not change the state, as the scan is
        // concerned with the head only.
        QTest::newRow("POST with a body")
            << QByteArray("POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody") << 1 << 0;
    }
    void head_scan() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, state);
        QFETCH(int, code);
        const HeadScan scan = scan_head(bytes.toStdString());
        // The numbers in the table follow the order of the enumerators in HeadScan::State, so
        // reordering that enum means changing the state column as well.
        QCOMPARE(static_cast<int>(scan.state), state);
        QCOMPARE(scan.error ? scan.error->code : 0, code);
    }

    // A head that arrives in two pieces at any offset is complete only with its last byte.
    void head_split_at_every_offset() {
        const std::string head =
            "GET /a%20b?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1-\r\n\r\n";
        // Each proper prefix is tried, from the empty string to the head without its last byte.
        // That last cut ends in CR LF CR, which must not yet count as a blank line even though a
        // bare LF is accepted as a line end.
        for (std::size_t cut = 0; cut < head.size(); ++cut) {
            QCOMPARE(scan_head(head.substr(0, cut)).state, HeadScan::State::NeedMore);
        }
        const HeadScan scan = scan_head(head + "tail");
        QCOMPARE(scan.state, HeadScan::State::Complete);
        // The extra four bytes of "tail" must not be counted: head_size marks where the head stops
        // and whatever follows it begins.
        QCOMPARE(scan.head_size, head.size());
        const auto parsed = parse_request_head(head);
        // std::get throws if the parser returned a HeadError instead, which also fails the test.
        // The reference points into parsed, which therefore has to stay alive.
        const auto& request = std::get<RequestHead>(parsed);
        QCOMPARE(request.method, std::string("GET"));
        // The parser hands the target on as sent, with %20 still encoded and the query still
        // attached. Decoding and cutting are left to translate_path.
        QCOMPARE(request.target, std::string("/a%20b?x=1"));
        QCOMPARE(request.request_line, std::string("GET /a%20b?x=1 HTTP/1.1"));
        // The header was sent as "Range" and is looked up as "range", so names match without
        // regard to case. header() returns a pointer, which is null for a missing header, as the
        // next check shows.
        QCOMPARE(*request.header("range"), std::string("bytes=1-"));
        QVERIFY(request.header("Authorization") == nullptr);
    }

    void head_parse_errors_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("code");
        // scan_head accepts bare LF as the end of a head, but parse_request_head refuses the same
        // style of head. A head that scans as complete can thus still end in a 400 at the parsing
        // step.
        QTest::newRow("bare LF lines") << QByteArray("GET / HTTP/1.0\nHost: x\n\n") << 400;
        QTest::newRow("control character in a value")
            << QByteArray("GET / HTTP/1.0\r\nX: a\x01z\r\n\r\n") << 400;
        QTest::newRow("space in the target") << QByteArray("GET /a b HTTP/1.0\r\n\r\n") << 400;
        QTest::newRow("bad content length")
            << QByteArray("POST / HTTP/1.0\r\nContent-Length: x\r\n\r\n") << 400;
    }
    void head_parse_errors() {
        QFETCH(QByteArray, head);
        QFETCH(int, code);
        const auto parsed = parse_request_head(head.toStdString());
        QVERIFY(std::holds_alternative<HeadError>(parsed));
        QCOMPARE(std::get<HeadError>(parsed).code, code);
    }

    void first_header_wins() {
        // Both spellings name the same header, so the second is a duplicate. The lookup must give
        // "one", neither the later value nor a joined list.
        const auto parsed = parse_request_head("GET / HTTP/1.0\r\nhost: one\r\nHOST: two\r\n\r\n");
        QCOMPARE(*std::get<RequestHead>(parsed).header("Host"), std::string("one"));
    }

    void translation_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<bool>("windows");
        // Two values are special: "/" stands for the root itself with a trailing slash, and "NUL"
        // means that translate_path must return nothing.
        QTest::addColumn<QByteArray>("expected");  // below the root; "NUL" for no path
        QTest::newRow("top") << QByteArray("/") << false << QByteArray("/");
        QTest::newRow("file") << QByteArray("/a/b.txt") << false << QByteArray("a/b.txt");
        // A ".." with nothing left to remove is dropped, so climbing stops at the root and
        // "etc/passwd" is looked for below it.
        QTest::newRow("dot dot") << QByteArray("/../../etc/passwd") << false
                                 << QByteArray("etc/passwd");
        // Escapes have to be decoded before the dot segments are resolved. In the other order
        // %2e%2e would pass as an ordinary name and turn into ".." afterwards.
        QTest::newRow("encoded dot dot")
            << QByteArray("/%2e%2e/%2E%2E/etc/passwd") << false << QByteArray("etc/passwd");
        // Decoding happens exactly once: %252e becomes the text %2e and stays a plain name. A
        // second pass would turn it into a dot.
        QTest::newRow("double encoded")
            << QByteArray("/%252e%252e/x") << false << QByteArray("%2e%2e/x");
        // A decoded %2f separates segments like a written slash, so this is "..", ".." and "etc",
        // of which only the last remains.
        QTest::newRow("encoded slash")
            << QByteArray("/..%2f..%2fetc") << false << QByteArray("etc");
        // A backslash does not separate segments here. The whole segment "..\..\etc" is dropped
        // because it contains one, which leaves "x"; the next row shows the same for an unencoded
        // backslash.
        QTest::newRow("encoded backslash")
            << QByteArray("/..%5c..%5cetc/x") << false << QByteArray("x");
        QTest::newRow("backslash") << QByteArray("/a\\..\\..\\b/c") << false << QByteArray("c");
        // With the windows flag set, the segment "C:" is dropped, so it cannot replace the root
        // with a drive. Without the flag, in the row below, it is an ordinary name and is kept.
        QTest::newRow("drive on Windows")
            << QByteArray("/C:/Windows/win.ini") << true << QByteArray("Windows/win.ini");
        QTest::newRow("drive is a name on POSIX")
            << QByteArray("/C:/x") << false << QByteArray("C:/x");
        // A decoded zero byte makes the whole path invalid. Cutting the name there would serve "a"
        // for a request that ends in ".txt".
        QTest::newRow("NUL") << QByteArray("/a%00.txt") << false << QByteArray("NUL");
        // The bytes C0 AE are an overlong form of a dot, which is not valid UTF-8. They are kept
        // as name bytes and must not be read as "..".
        QTest::newRow("overlong dot")
            << QByteArray("/%c0%ae%c0%ae/x") << false << QByteArray("\xc0\xae\xc0\xae/x");
        QTest::newRow("not UTF-8")
            << QByteArray("/%ff%fe.txt") << false << QByteArray("\xff\xfe.txt");
        QTest::newRow("UTF-8") << QByteArray("/caf%C3%A9.txt") << false
                               << QByteArray("caf\xc3\xa9.txt");
        // A percent sign without two hex digits after it stays as written: "%zz", "%4" before the
        // slash, and the lone "%" at the end.
        QTest::newRow("invalid escapes stay")
            << QByteArray("/%zz%4/%") << false << QByteArray("%zz%4/%");
        // The query is cut off before segments are resolved. Otherwise the "/../x" inside it would
        // change the path from "a/" to "a/x". The trailing slash of the path survives.
        QTest::newRow("query and trailing slash")
            << QByteArray("/a/?q=/../x") << false << QByteArray("a/");
        QTest::newRow("fragment") << QByteArray("/a#/../b") << false << QByteArray("a");
        QTest::newRow("dots inside") << QByteArray("/a/./b/../c") << false << QByteArray("a/c");
        QTest::newRow("many slashes") << QByteArray("//a///b//") << false << QByteArray("a/b/");
        // 3000 climbs followed by a name of 5000 characters check that neither the number of
        // segments nor the length of one upsets the result.
        QTest::newRow("very long")
            << "/" + QByteArray("../").repeated(3000) + QByteArray("x").repeated(5000) << false
            << QByteArray("x").repeated(5000);
    }
    void translation() {
        QFETCH(QByteArray, target);
        QFETCH(bool, windows);
        QFETCH(QByteArray, expected);
        const fs::path root = "/srv/share";
        const auto path = translate_path(target.toStdString(), root, windows);
        // The sentinel row ends here, since there is no path to dereference below.
        if (expected == "NUL") {
            QVERIFY(!path);
            return;
        }
        QVERIFY(path);
        const std::string text = path->string();
        // This prefix check alone would also accept a sibling such as "/srv/share2"; the exact
        // comparison below rules that out.
        QVERIFY(text.rfind("/srv/share", 0) == 0);
        const std::string rest = expected == "/" ? "/" : "/" + expected.toStdString();
        QCOMPARE(text, "/srv/share" + rest);
    }

    void windows_names_data() {
        QTest::addColumn<QByteArray>("segment");
        QTest::addColumn<bool>("unservable");
        // Device names count in either case, and only the part before the first dot matters,
        // without trailing blanks: "aux.tar.gz" and "NUL .txt" are both devices. A colon anywhere,
        // or a dot or blank at the end, also makes a name unservable. The bytes C2 B9 are a
        // superscript one, which Windows treats as a digit in COM names.
        for (const char* name :
             {"CON", "con", "Nul.txt", "aux.tar.gz", "PRN", "COM1", "lpt9.log", "CONIN$",
              "conout$.x", "NUL .txt", "a:b", "file.txt:stream", "name.", "name ", "COM\xc2\xb9"}) {
            QTest::newRow(name) << QByteArray(name) << true;
        }
        // Near misses that must stay servable: COM without a digit or with a letter, LPT with two
        // digits, longer names that merely begin with a device name, and dots at the start instead
        // of the end.
        for (const char* name :
             {"console", "nul_", "COM", "COMX", "a.txt", ".hidden", "con-x.txt", "LPT10", "..x"}) {
            QTest::newRow(name) << QByteArray(name) << false;
        }
    }
    void windows_names() {
        QFETCH(QByteArray, segment);
        QFETCH(bool, unservable);
        QCOMPARE(windows_unservable_segment(segment.toStdString()), unservable);
        // The segment sits between two harmless ones, so the path check has to look past the first
        // and last segments, and must not object to "ok" itself.
        QCOMPARE(windows_unservable_path("ok/" + segment.toStdString() + "/ok"), unservable);
    }

    void content_type_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("type");
        QTest::newRow("text") << QByteArray("notes.txt") << QByteArray("text/plain");
        QTest::newRow("upper case") << QByteArray("PHOTO.JPG") << QByteArray("image/jpeg");
        QTest::newRow("html") << QByteArray("index.html") << QByteArray("text/html");
        QTest::newRow("last extension") << QByteArray("a.tar.gz") << QByteArray("application/gzip");
        QTest::newRow("hidden with extension")
            << QByteArray(".x.pdf") << QByteArray("application/pdf");
        // A dot at the very start does not begin an extension, so ".txt" has none, while ".x.pdf"
        // above has a second dot and gets its type from "pdf".
        QTest::newRow("whole name is no extension")
            << QByteArray(".txt") << QByteArray("application/octet-stream");
        QTest::newRow("README") << QByteArray("README") << QByteArray("application/octet-stream");
        QTest::newRow("Makefile") << QByteArray("Makefile")
                                  << QByteArray("application/octet-stream");
        QTest::newRow("trailing dot")
            << QByteArray("notes.") << QByteArray("application/octet-stream");
        QTest::newRow("unknown") << QByteArray("x.qqqzzz")
                                 << QByteArray("application/octet-stream");
    }
    void content_type() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, type);
        QCOMPARE(QByteArray::fromStdString(guess_type(name.toStdString())), type);
    }

    void control_escaping_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("escaped");
        QTest::newRow("plain") << QByteArray("GET /a b") << QByteArray("GET /a b");
        // The line feed becomes a backslash and an "n", so text taken from a request cannot start
        // a new line that looks like a separate log entry.
        QTest::newRow("line feed")
            << QByteArray("a\nINFO - forged") << QByteArray("a\\nINFO - forged");
        QTest::newRow("CR and tab") << QByteArray("a\r\tb") << QByteArray("a\\r\\tb");
        QTest::newRow("escape") << QByteArray("\x1b[31m") << QByteArray("\\x1b[31m");
        QTest::newRow("DEL") << QByteArray("\x7f") << QByteArray("\\x7f");
        // C2 85 is the UTF-8 form of the control character U+0085. It is escaped once by its code
        // point, as \x85, not byte by byte. The é in the next row also has two bytes but is
        // printable, so it stays.
        QTest::newRow("C1 next line") << QByteArray("a\xc2\x85z") << QByteArray("a\\x85z");
        QTest::newRow("UTF-8 stays") << QByteArray("caf\xc3\xa9") << QByteArray("caf\xc3\xa9");
    }
    void control_escaping() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, escaped);
        QCOMPARE(QByteArray::fromStdString(http_text::escape_control(text.toStdString())), escaped);
    }

    void http_dates() {
        QCOMPARE(http_text::http_date(784111777), std::string("Sun, 06 Nov 1994 08:49:37 GMT"));
        QCOMPARE(http_text::http_date(0), std::string("Thu, 01 Jan 1970 00:00:00 GMT"));
        // The leap day of 2000 covers the century rule: years divisible by 100 are leap years only
        // when 400 divides them too.
        QCOMPARE(http_text::http_date(951782400), std::string("Tue, 29 Feb 2000 00:00:00 GMT"));
        // HTTP recipients have to read three date forms. The second has a two-digit year, where 94
        // must become 1994, and the third pads the day with a blank and names no zone.
        for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                 "Sun Nov  6 08:49:37 1994"}) {
            QCOMPARE(http_text::parse_http_date(text), std::optional<std::int64_t>(784111777));
        }
        for (const char* text :
             {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 32 Nov 1994 08:49:37 GMT",
              "Sun, 06 Foo 1994 08:49:37 GMT"}) {
            QVERIFY2(!http_text::parse_http_date(text), text);
        }
    }

    void credentials_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("value");
        // A refusal is a false result from check_auth, while malformed means that it throws
        // MalformedCredential.
        QTest::addColumn<int>("outcome");  // 0 refused, 1 accepted, 2 malformed
        QTest::addColumn<int>("checks");   // password verifications
        QTest::addColumn<QByteArray>("password_checked");
        // The password contains a colon on purpose: the credential is split at the first colon
        // only, giving "user" and "pa:ss".
        const QByteArray good = b64("user:pa:ss");
        QTest::newRow("no header") << false << QByteArray() << 0 << 0 << QByteArray();
        QTest::newRow("empty") << true << QByteArray() << 0 << 0 << QByteArray();
        QTest::newRow("other scheme") << true << "Bearer " + good << 0 << 0 << QByteArray();
        QTest::newRow("Basic") << true << "Basic " + good << 1 << 1 << QByteArray("pa:ss");
        QTest::newRow("BASIC") << true << "BASIC " + good << 1 << 1 << QByteArray("pa:ss");
        QTest::newRow("bAsIc") << true << "bAsIc " + good << 1 << 1 << QByteArray("pa:ss");
        // The user name is compared with case, and a mismatch ends the check before the password
        // callback is called, hence 0 checks.
        QTest::newRow("wrong user, no password check")
            << true << "Basic " + b64("User:pa:ss") << 0 << 0 << QByteArray();
        // This splits into the user "use" and the password "r:pa:ss". Matching only the beginning
        // of the expected name would let it through to the password check.
        QTest::newRow("user prefix")
            << true << "Basic " + b64("use:r:pa:ss") << 0 << 0 << QByteArray();
        QTest::newRow("wrong password")
            << true << "Basic " + b64("user:nope") << 0 << 1 << QByteArray("nope");
        QTest::newRow("two blanks") << true << "Basic  " + good << 1 << 1 << QByteArray("pa:ss");
        // Characters outside the Base64 alphabet are skipped, so the two put in after the first
        // four leave the decoded text unchanged.
        QTest::newRow("junk inside Base64 skipped")
            << true << "Basic " + good.left(4) + "*!" + good.mid(4) << 1 << 1
            << QByteArray("pa:ss");
        // The scheme is Basic but no blank and no credential follow, so this is malformed. A
        // different scheme, as in the Bearer row, is merely refused.
        QTest::newRow("no blank") << true << QByteArray("Basic") << 2 << 0 << QByteArray();
        // The ten bytes of "user:pa:ss" encode to 16 characters ending in "==". Removing one
        // leaves 15, so the padding is incomplete.
        QTest::newRow("bad padding")
            << true << "Basic " + good.left(good.size() - 1) << 2 << 0 << QByteArray();
        QTest::newRow("no colon") << true << "Basic " + b64("userpass") << 2 << 0 << QByteArray();
        QTest::newRow("nothing decoded")
            << true << QByteArray("Basic !!!") << 2 << 0 << QByteArray();
        // The password bytes must form valid UTF-8. The overlong pair C0 AE in the next row fails
        // the same test, and in both rows the callback is not reached.
        QTest::newRow("not UTF-8")
            << true << "Basic " + b64("user:\xff\xfe") << 2 << 0 << QByteArray();
        QTest::newRow("overlong UTF-8")
            << true << "Basic " + b64("user:\xc0\xae") << 2 << 0 << QByteArray();
    }
    void credentials() {
        QFETCH(bool, present);
        QFETCH(QByteArray, value);
        QFETCH(int, outcome);
        QFETCH(int, checks);
        QFETCH(QByteArray, password_checked);
        const RequestHead head = with_authorization(present ? &value : nullptr);
        int calls = 0;
        std::string seen;
        // This replaces the real password verification, counts its calls and notes the password it
        // was given. Requiring "HASH" also proves that the stored hash is passed through
        // unchanged.
        const PasswordCheck counting = [&](const std::string& password, const std::string& hash) {
            ++calls;
            seen = password;
            return hash == "HASH" && password == "pa:ss";
        };
        int result = -1;
        try {
            result = check_auth(head, "user", "HASH", counting) ? 1 : 0;
        } catch (const MalformedCredential& e) {
            result = 2;
            // The exception text must not repeat the credential. mid(6) skips "Basic " to reach
            // it. For a value of six bytes or fewer nothing remains, and since every array
            // contains the empty one, such values are exempt.
            QVERIFY(!QByteArray(e.what()).contains(value.mid(6)) || value.size() <= 6);
        }
        QCOMPARE(result, outcome);
        QCOMPARE(calls, checks);
        QCOMPARE(QByteArray::fromStdString(seen), password_checked);
    }

    void credentials_in_utf8() {
        // Beyond ASCII, the client sends the UTF-8 bytes of name and password in Base64.
        // toStdString also yields UTF-8, so both sides compare as equal bytes.
        const QByteArray value = "Basic " + QString("j\u00fcrgen:p\u00e4ss").toUtf8().toBase64();
        const RequestHead head = with_authorization(&value);
        const PasswordCheck exact = [](const std::string& password, const std::string&) {
            return password == QString("p\u00e4ss").toStdString();
        };
        QVERIFY(check_auth(head, QString("j\u00fcrgen").toStdString(), "HASH", exact));
    }

    void hosts_data() {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<bool>("allowed");
        // Accepted forms: an optional numeric port, either case, one trailing dot, IPv6 in
        // brackets, and one or more labels in front of the tunnel domain.
        for (const char* host :
             {"127.0.0.1", "127.0.0.1:8000", "localhost", "LOCALHOST:80", "localhost.", "[::1]",
              "[::1]:8000", "abc.trycloudflare.com", "abc.trycloudflare.com:443",
              "A-B.TryCloudflare.COM.", "x.y.trycloudflare.com"}) {
            QTest::newRow(host) << QByteArray(host) << true;
        }
        for (const char* host :
             {"", "evil.com", "eviltrycloudflare.com", "trycloudflare.com", ".trycloudflare.com",
              "a..trycloudflare.com", "abc.trycloudflare.com.evil.com", "127.0.0.2", "localhost:x",
              "localhost..", "[::2]", "::1", "a_b.trycloudflare.com", "127.0.0.1.nip.io"}) {
            QTest::newRow(host) << QByteArray(host) << false;
        }
    }
    void hosts() {
        QFETCH(QByteArray, host);
        QFETCH(bool, allowed);
        QCOMPARE(is_allowed_host(host.toStdString(), "trycloudflare.com"), allowed);
    }

    void ranges_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qulonglong>("size");
        QTest::addColumn<int>("kind");  // 0 whole, 1 part, 2 unsatisfiable
        QTest::addColumn<qulonglong>("start");
        // The end is inclusive: 0 to 499 is 500 bytes, and the last valid end is size minus 1. For
        // rows that are not a part, start and end are just fillers.
        QTest::addColumn<qulonglong>("end");
        const QByteArray huge = "bytes=0-" + QByteArray(40, '9');
        QTest::newRow("absent") << false << QByteArray() << 1000ull << 0 << 0ull << 0ull;
        QTest::newRow("empty") << true << QByteArray() << 1000ull << 0 << 0ull << 0ull;
        QTest::newRow("0-499") << true << QByteArray("bytes=0-499") << 1000ull << 1 << 0ull
                               << 499ull;
        QTest::newRow("500-") << true << QByteArray("bytes=500-") << 1000ull << 1 << 500ull
                              << 999ull;
        // An end past the file is pulled back to the last byte: 5000 becomes 999 for a size of
        // 1000.
        QTest::newRow("end clamped")
            << true << QByteArray("bytes=900-5000") << 1000ull << 1 << 900ull << 999ull;
        QTest::newRow("one byte") << true << QByteArray("bytes=999-999") << 1000ull << 1 << 999ull
                                  << 999ull;
        // Offsets run from 0 to 999, so a start of 1000 is already one past the end and cannot be
        // clamped like an end can.
        QTest::newRow("start at size")
            << true << QByteArray("bytes=1000-") << 1000ull << 2 << 0ull << 0ull;
        QTest::newRow("end before start")
            << true << QByteArray("bytes=100-50") << 1000ull << 2 << 0ull << 0ull;
        // The form that asks for the last 100 bytes is answered as unsatisfiable, not as 900 to
        // 999.
        QTest::newRow("suffix") << true << QByteArray("bytes=-100") << 1000ull << 2 << 0ull << 0ull;
        QTest::newRow("list: first counts")
            << true << QByteArray("bytes=0-99,200-299") << 1000ull << 1 << 0ull << 99ull;
        QTest::newRow("capitals") << true << QByteArray("Bytes=0-99") << 1000ull << 2 << 0ull
                                  << 0ull;
        QTest::newRow("blank inside")
            << true << QByteArray("bytes= 0-99") << 1000ull << 2 << 0ull << 0ull;
        QTest::newRow("leading blank")
            << true << QByteArray(" bytes=0-99") << 1000ull << 2 << 0ull << 0ull;
        QTest::newRow("other unit")
            << true << QByteArray("items=0-1") << 1000ull << 2 << 0ull << 0ull;
        // Parsing stops after the digits of the end, so "xyz" is ignored. The list row above
        // relies on the same tolerance for what follows the first range.
        QTest::newRow("trailing text")
            << true << QByteArray("bytes=5-9xyz") << 1000ull << 1 << 5ull << 9ull;
        // Forty nines do not fit in 64 bits. An end that large is clamped to 999, while a start
        // that large, in the next row, lies beyond the file; neither may wrap round to a small
        // number.
        QTest::newRow("end beyond 64 bits") << true << huge << 1000ull << 1 << 0ull << 999ull;
        QTest::newRow("start beyond 64 bits")
            << true << "bytes=" + QByteArray(40, '9') + "-" << 1000ull << 2 << 0ull << 0ull;
        QTest::newRow("very long start")
            << true << "bytes=" + QByteArray(100000, '1') + "-" << 1000ull << 2 << 0ull << 0ull;
        QTest::newRow("hyphen missing")
            << true << QByteArray("bytes=5") << 1000ull << 2 << 0ull << 0ull;
        // An empty file has no byte 0, so even "bytes=0-" cannot be satisfied. Without a range, as
        // in the next row, it is served whole.
        QTest::newRow("empty file") << true << QByteArray("bytes=0-") << 0ull << 2 << 0ull << 0ull;
        QTest::newRow("empty file, no range") << false << QByteArray() << 0ull << 0 << 0ull << 0ull;
    }
    void ranges() {
        QFETCH(bool, present);
        QFETCH(QByteArray, value);
        QFETCH(qulonglong, size);
        QFETCH(int, kind);
        QFETCH(qulonglong, start);
        QFETCH(qulonglong, end);
        const std::string text = value.toStdString();
        // A null pointer means the header is absent. Otherwise the pointer refers to the local
        // text, which outlives the call.
        const RangeRequest range = parse_range(present ? &text : nullptr, size);
        QCOMPARE(static_cast<int>(range.kind), kind);
        if (range.kind == RangeRequest::Kind::Part) {
            QCOMPARE(static_cast<qulonglong>(range.start), start);
            QCOMPARE(static_cast<qulonglong>(range.end), end);
        }
    }
};

// This main creates a QCoreApplication, so the tests run without a display. The .moc include below
// is needed because a class with Q_OBJECT is defined in this source file; it must come after the
// class.
QTEST_GUILESS_MAIN(RequestParsingTest)
#include "test_request_parsing.moc"
