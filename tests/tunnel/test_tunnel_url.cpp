/*
 * Checks how the tunnel address is picked out of a line of output. Qt Test runs
 * finds_the_address() once for each row of finds_the_address_data(), pairing the two by name. The
 * rows go through find_tunnel_url(), while the last two tests call the matching and the endpoint
 * check separately, to show which of them refuses an address.
 */
#include "build_config.h"
#include "tunnel/TunnelUrl.h"

#include <QtTest>

using namespace pelquin;

namespace {

const QString DOMAIN = QString::fromUtf8(build::QUICK_TUNNEL_DOMAIN);

// Writes the rows with "<D>" for the domain, so they follow the build's setting.
QString with_domain(QString text) {
    return text.replace(QLatin1String("<D>"), DOMAIN);
}

}  // namespace

class TunnelUrlTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void finds_the_address_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("address");  // empty: none
        QTest::newRow("alone") << "https://abc-123.<D>"
                               << "https://abc-123.<D>";
        QTest::newRow("amid text") << "INF Visit https://quiet-river.<D> now"
                                   << "https://quiet-river.<D>";
        QTest::newRow("banner box") << "INF |  https://quiet-river.<D>              |"
                                    << "https://quiet-river.<D>";
        // The match ends with the domain, so a path, query or port is left out of the address.
        QTest::newRow("followed by a path") << "see https://abc.<D>/some/path?x=1"
                                            << "https://abc.<D>";
        QTest::newRow("followed by a port") << "https://abc.<D>:443"
                                            << "https://abc.<D>";
        // A full stop may follow the domain; a letter, digit or hyphen may not.
        QTest::newRow("end of a sentence") << "It is at https://abc.<D>."
                                           << "https://abc.<D>";
        QTest::newRow("leftmost of two") << "https://one.<D> https://two.<D>"
                                         << "https://one.<D>";
        QTest::newRow("scheme in capitals") << "HTTPS://abc.<D>"
                                            << "";
        QTest::newRow("plain http") << "http://abc.<D>"
                                    << "";
        QTest::newRow("two labels") << "https://a.b.<D>"
                                    << "";
        QTest::newRow("underscore") << "https://a_b.<D>"
                                    << "";
        QTest::newRow("api endpoint") << "ERR request to https://api.<D>/tunnel failed"
                                      << "";
        QTest::newRow("api endpoint in capitals") << "https://API.<D>"
                                                  << "";
        // Only the leftmost match counts: once it proves to be the endpoint, the second address is
        // not tried.
        QTest::newRow("api endpoint first") << "https://api.<D> then https://abc.<D>"
                                            << "";
        QTest::newRow("api as part of a label") << "https://api2.<D>"
                                                << "https://api2.<D>";
        // The label may hold capitals, but the domain has to match the setting's own case.
        QTest::newRow("domain in capitals") << "https://abc." + DOMAIN.toUpper() << "";
        // The domain is followed by "m", a host character, so this is another host.
        QTest::newRow("longer domain") << "https://abc.<D>munity"
                                       << "";
        QTest::newRow("domain only") << "https://<D>"
                                     << "";
        QTest::newRow("empty label") << "https://.<D>"
                                     << "";
        QTest::newRow("non-ASCII label") << QString::fromUtf8("https://b\xc3\xa4r.<D>") << "";
        QTest::newRow("no full stop before the domain") << "https://abc<D>"
                                                        << "";
        QTest::newRow("nothing") << "INF Registered tunnel connection"
                                 << "";
        QTest::newRow("empty line") << ""
                                    << "";
    }
    void finds_the_address() {
        QFETCH(QString, line);
        QFETCH(QString, address);
        const QRegularExpression pattern = tunnel_url_pattern(DOMAIN);
        // An invalid pattern matches nothing, so the rows that expect no address would pass
        // without this check.
        QVERIFY(pattern.isValid());
        const auto found = find_tunnel_url(pattern, DOMAIN, with_domain(line));
        const auto expected =
            address.isEmpty() ? std::nullopt : std::optional<QString>(with_domain(address));
        QCOMPARE(found, expected);
    }

    void the_domain_stands_for_itself() {
        // Its full stops are full stops, not "any character".
        const QRegularExpression pattern = tunnel_url_pattern("a.b");
        QCOMPARE(match_tunnel_url(pattern, "https://x.a.b"),
                 std::optional<QString>("https://x.a.b"));
        // An unescaped full stop in "a.b" would let the X through.
        QCOMPARE(match_tunnel_url(pattern, "https://x.aXb"), std::nullopt);
    }

    void the_api_endpoint_matches_but_is_not_taken() {
        const QRegularExpression pattern = tunnel_url_pattern(DOMAIN);
        const QString api = "https://api." + DOMAIN;
        // The pattern alone accepts the endpoint and cuts off "/tunnel"; refusing it is left to
        // is_api_endpoint().
        QCOMPARE(match_tunnel_url(pattern, api + "/tunnel"), std::optional<QString>(api));
        QVERIFY(is_api_endpoint(api, DOMAIN));
        // The whole address is compared, so a label that merely begins with "api" is not the
        // endpoint.
        QVERIFY(!is_api_endpoint("https://apis." + DOMAIN, DOMAIN));
    }
};

QTEST_GUILESS_MAIN(TunnelUrlTest)
#include "test_tunnel_url.moc"
