/*
 * Tests the authentication settings and the helpers beside them: mode parsing and its warning, the
 * mode taken from the environment, session secrets, random hex, descriptor-based connection
 * limits, the digest, response comparison and challenge format. QtTest runs init before every test
 * function, and it resets the global default mode so that each row starts from TlsPsk. Environment
 * rows change variables through EnvironmentGuard and invalidate EnvironmentCache both before and
 * after the check, so values cached by one row never reach another. Descriptor tests lower
 * RLIMIT_NOFILE and restore the earlier limit before comparing anything, so a failing check cannot
 * leave the rest of the run without descriptors.
 */
#include "authsettings.h"
#include "capturedmessages.h"
#include "cramdigest.h"
#include "environmentguard.h"
#include "environmentsettings.h"

#include <QRegularExpression>
#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

class tst_AuthSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void parseAuthMode_data();
    void parseAuthMode();
    void fromEnvironment_data();
    void fromEnvironment();
    void modeNames();
    void sessionSecret();
    void randomHex();
    void randomHexWithoutDescriptors();
    void descriptorShares_data();
    void descriptorShares();
    void cookies();
    void digest_data();
    void digest();
    void responsesCompared();
    void wellFormedChallenges_data();
    void wellFormedChallenges();
};

void tst_AuthSettings::init()
{
    defaultAuthMode = TlsPsk;
}

void tst_AuthSettings::parseAuthMode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("warning");
    // The rejected text goes into %1 verbatim, so the " cram" row expects its leading space inside
    // the quotes. Matching ignores case but nothing else: there is no trimming, and an underscore
    // is not read as a hyphen.
    const QString fallback = QStringLiteral(
            "Invalid authentication mode '%1' - accepted modes: off, cram, cram-port, tls-psk. "
            "Falling back to 'tls-psk'.");
    QTest::newRow("off") << QStringLiteral("off") << int(Off) << QString();
    QTest::newRow("cram") << QStringLiteral("cram") << int(Cram) << QString();
    QTest::newRow("cram-port") << QStringLiteral("cram-port") << int(CramPort) << QString();
    QTest::newRow("upper case") << QStringLiteral("TLS-PSK") << int(TlsPsk) << QString();
    QTest::newRow("mixed case") << QStringLiteral("Cram-Port") << int(CramPort) << QString();
    QTest::newRow("underscore") << QStringLiteral("tls_psk") << int(TlsPsk)
                                << fallback.arg(QLatin1String("tls_psk"));
    QTest::newRow("white space is kept")
            << QStringLiteral(" cram") << int(TlsPsk) << fallback.arg(QLatin1String(" cram"));
    QTest::newRow("empty") << QStringLiteral("") << int(TlsPsk) << fallback.arg(QLatin1String(""));
}

void tst_AuthSettings::parseAuthMode()
{
    QFETCH(QString, text);
    QFETCH(int, mode);
    QFETCH(QString, warning);
    CapturedMessages warnings(QtWarningMsg);
    const AuthMode parsed = AuthSettings::parseAuthMode(text);
    QCOMPARE(int(parsed), mode);
    // A null warning column means no warning was expected, so it is compared with an empty list
    // rather than a list holding one null string.
    QCOMPARE(warnings.texts, warning.isNull() ? QStringList() : QStringList {warning});
}

void tst_AuthSettings::fromEnvironment_data()
{
    QTest::addColumn<QByteArray>("value"); // null: not set
    QTest::addColumn<bool>("fromEnvironment");
    QTest::addColumn<int>("mode");
    QTest::newRow("not set: the default") << QByteArray() << true << int(TlsPsk);
    QTest::newRow("cram") << QByteArray("cram") << true << int(Cram);
    QTest::newRow("empty counts as unknown") << QByteArray("") << true << int(TlsPsk);
    QTest::newRow("not from the environment") << QByteArray("cram") << false << int(Off);
}

void tst_AuthSettings::fromEnvironment()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, fromEnvironment);
    QFETCH(int, mode);
    EnvironmentGuard environment;
    // All four prefixes are cleared so that a value inherited from the surrounding environment
    // cannot decide the mode; only ZUV_AUTH_MODE is then set.
    for (const char *prefix : {"ZUV_", "HOK_", "BRESKAN_", "ORVEX_"})
        environment.unset(QByteArray(prefix) + "AUTH_MODE");
    if (!value.isNull())
        environment.set("ZUV_AUTH_MODE", value);
    // Drops any earlier cached reading so that the settings see the variables just set.
    EnvironmentCache::invalidate();
    CapturedMessages warnings(QtWarningMsg);
    // With false the mode is Off even though ZUV_AUTH_MODE says cram, as the last row shows.
    const AuthSettings settings(fromEnvironment);
    QCOMPARE(int(settings.mode()), mode);
    QVERIFY(settings.cookie().isEmpty());
    // Only a set but empty value read from the environment warns: unset gives the default
    // silently, and "cram" is valid.
    QCOMPARE(warnings.texts.size(), !value.isNull() && value.isEmpty() && fromEnvironment ? 1 : 0);
    environment.restore();
    EnvironmentCache::invalidate();
}

void tst_AuthSettings::modeNames()
{
    QCOMPARE(AuthSettings::modeName(Off), QStringLiteral("off"));
    QCOMPARE(AuthSettings::modeName(TlsPsk), QStringLiteral("tls-psk"));
    // 7 matches none of the named modes, and modeName answers "unknown" rather than failing.
    QCOMPARE(AuthSettings::modeName(AuthMode(7)), QStringLiteral("unknown"));
    QVERIFY(!AuthSettings(Off).isEnabled());
    QVERIFY(AuthSettings(Cram).isEnabled());
}

void tst_AuthSettings::sessionSecret()
{
    AuthSettings settings(CramPort);
    settings.setCookie(QStringLiteral("0123abcd"));
    // In CramPort mode the decimal port is appended with no separator: cookie "0123abcd" with port
    // 4242 gives "0123abcd4242". In Cram mode the port is ignored.
    QCOMPARE(settings.sessionSecret(4242), QByteArray("0123abcd4242"));
    QCOMPARE(settings.sessionSecret(7), QByteArray("0123abcd7"));
    AuthSettings cram(Cram);
    cram.setCookie(QStringLiteral("0123abcd"));
    QCOMPARE(cram.sessionSecret(4242), QByteArray("0123abcd"));
    cram.clearCookie();
    QVERIFY(cram.cookie().isEmpty());
}

void tst_AuthSettings::randomHex()
{
    const QRegularExpression hex(QStringLiteral("^[0-9a-f]*$"));
    QSet<QByteArray> seen;
    for (int i = 0; i < 50; ++i) {
        const QByteArray text = AuthSettings::randomHex(32);
        // 32 random bytes become 64 lower-case hex digits; 50 distinct results show that each call
        // draws afresh.
        QCOMPARE(text.size(), 64);
        QVERIFY(hex.match(QString::fromLatin1(text)).hasMatch());
        seen.insert(text);
    }
    QCOMPARE(seen.size(), 50);
    // Many bytes at once: none left as zeros by a short read.
    const QByteArray large = QByteArray::fromHex(AuthSettings::randomHex(1 << 20));
    QCOMPARE(large.size(), 1 << 20);
    // Of 1 MiB of random bytes about 4096 should be zero (one in 256). A bound of 8192 leaves room
    // for chance, but a zeroed tail left by an early stop would exceed it.
    QVERIFY(large.count('\0') < 8192);
    QCOMPARE(AuthSettings::randomHex(0), QByteArray());
}

// A process whose descriptors are all taken (a flood of connections can do that to a server)
// still makes challenges: it must not end, as it would if it could not open the random device.
void tst_AuthSettings::randomHexWithoutDescriptors()
{
    rlimit before {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // The lowest free number: with the limit there, no descriptor can be opened.
    const int lowest = ::dup(0);
    QVERIFY(lowest >= 0);
    ::close(lowest);
    rlimit none = before;
    none.rlim_cur = rlim_t(lowest);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const int fd = ::open("/dev/null", O_RDONLY);
    // Called while no descriptor can be opened; it must still return 64 digits.
    const QByteArray text = AuthSettings::randomHex(32);
    ::setrlimit(RLIMIT_NOFILE, &before);
    QCOMPARE(fd, -1);
    QCOMPARE(text.size(), 64);
}

void tst_AuthSettings::descriptorShares_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("handshakes");
    QTest::addColumn<int>("silent");
    // Half the descriptors for handshakes, a quarter for silent connections, within bounds: a
    // server always has a few of each, and never so many that one flood takes all memory.
    QTest::newRow("tiny") << 20 << 16 << 16;
    QTest::newRow("small") << 100 << 50 << 25;
    QTest::newRow("usual") << 1024 << 512 << 256;
    QTest::newRow("at the handshakes' bound") << 2048 << 1024 << 512;
    // Worked example: 8192 gives half 4096, capped at 1024, and a quarter of 2048, under the
    // silent cap of 4096. At 20 the half and quarter, 10 and 5, are raised to the floor of 16.
    QTest::newRow("large") << 8192 << 1024 << 2048;
    QTest::newRow("at the silent bound") << 16384 << 1024 << 4096;
    QTest::newRow("beyond") << 20000 << 1024 << 4096;
}

void tst_AuthSettings::descriptorShares()
{
    QFETCH(int, limit);
    QFETCH(int, handshakes);
    QFETCH(int, silent);
    rlimit before {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // A soft limit cannot be raised above the hard one without privilege, so rows beyond it are
    // skipped.
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < rlim_t(limit))
        QSKIP("the hard descriptor limit is below this row");
    rlimit lowered = before;
    lowered.rlim_cur = rlim_t(limit);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Both are read while the lowered limit is in force, then the limit is restored before the
    // results are compared.
    const int gotHandshakes = AuthSettings::defaultMaxHandshakes();
    const int gotSilent = AuthSettings::defaultMaxSilentConnections();
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &before), 0);
    QCOMPARE(gotHandshakes, handshakes);
    QCOMPARE(gotSilent, silent);
}

void tst_AuthSettings::cookies()
{
    QCOMPARE(AuthSettings(Cram).generateCookie().size(), 64);
    QVERIFY(AuthSettings(TlsPsk).generateCookie().size() >= 64);
    AuthSettings settings(Cram);
    const QByteArray cookie = settings.generateCookie();
    // generateCookie returns a new cookie but does not store it; only setCookie does.
    QVERIFY(settings.cookie().isEmpty());
    settings.setCookie(QString::fromLatin1(cookie));
    QCOMPARE(settings.cookie(), cookie);
}

void tst_AuthSettings::digest_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<QByteArray>("c");
    QTest::addColumn<QString>("digest");
    // SHA-256 of "abc" begins ba7816bf 8f01cfea 414140de 5dae2223 b00361a3.
    QTest::newRow("abc in one") << QByteArray("abc") << QByteArray() << QByteArray()
                                << QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a3");
    QTest::newRow("abc in three") << QByteArray("a") << QByteArray("b") << QByteArray("c")
                                  << QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a3");
    // SHA-256 of nothing begins e3b0c442 98fc1c14 9afbf4c8 996fb924 27ae41e4.
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray()
                           << QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4");
}

void tst_AuthSettings::digest()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(QByteArray, c);
    QFETCH(QString, digest);
    // The three parts are hashed as one input, so "abc" whole and split in three agree. The result
    // is 40 hex digits, a prefix of the full hash.
    QCOMPARE(cramDigest(a, b, c), digest);
}

void tst_AuthSettings::responsesCompared()
{
    const QString response = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a3");
    QVERIFY(sameResponse(response, response));
    // Only exact equality passes: upper case, a trailing space or carriage return, and an empty
    // string are all rejected.
    QVERIFY(!sameResponse(response, response.toUpper()));
    QVERIFY(!sameResponse(response, response + QLatin1Char(' ')));
    QVERIFY(!sameResponse(response, response + QLatin1Char('\r')));
    // Differs from the response only in its final digit, so every character must be compared to
    // reject it.
    QVERIFY(!sameResponse(response, response.left(39) + QLatin1Char('4')));
    QVERIFY(!sameResponse(response, QString()));
}

void tst_AuthSettings::wellFormedChallenges_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("wellFormed");
    // Generated once while the rows are built, and shared by every row.
    const QString made = QString::fromLatin1(AuthSettings::randomHex(32));
    QTest::newRow("as randomHex makes it") << made << true;
    QTest::newRow("empty") << QString() << false;
    // Replacing '0' with 'A' adds upper-case letters even when the digits contain few letters of
    // their own.
    QTest::newRow("upper case") << made.toUpper().replace(QLatin1Char('0'), QLatin1Char('A'))
                                << false;
    QTest::newRow("one digit short") << made.left(63) << false;
    QTest::newRow("one digit more") << made + QLatin1Char('0') << false;
    // Keeps the length at 64, so only the character set can reject it.
    QTest::newRow("not hex") << made.left(63) + QLatin1Char('g') << false;
}

void tst_AuthSettings::wellFormedChallenges()
{
    QFETCH(QString, text);
    QFETCH(bool, wellFormed);
    QCOMPARE(isWellFormedChallenge(text), wellFormed);
}

QTEST_APPLESS_MAIN(tst_AuthSettings)
#include "tst_authsettings.moc"
