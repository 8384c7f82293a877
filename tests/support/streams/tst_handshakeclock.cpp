/*
 * Checks HandshakeClock three ways. A table checks how msecsToNextLook picks the next wait from
 * the time elapsed, the peer's silence and the two limits. A second table checks how the limits
 * are read from environment variables. A live loopback connection checks that a silent peer makes
 * the clock expire just once, and that stop ends it. Each test sets variables through
 * EnvironmentGuard, then restores them and invalidates EnvironmentCache, so no limit carries into
 * later tests.
 */
#include "environmentguard.h"
#include "environmentsettings.h"
#include "handshakeclock.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

// The time limits of an authentication handshake: the decision of each look at the clock, as a
// table (no machine is too slow for it), and the clock on a real connection.
class tst_HandshakeClock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nextLook_data();
    void nextLook();
    void limitsFromTheEnvironment_data();
    void limitsFromTheEnvironment();
    void silentConnectionExpires();
};

void tst_HandshakeClock::nextLook_data()
{
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<qint64>("silent");
    QTest::addColumn<int>("idle");
    QTest::addColumn<int>("total");
    QTest::addColumn<qint64>("next");
    QTest::newRow("silent from the start: when the idle limit comes")
            << 400ll << 400ll << 1000 << 5000 << 600ll;
    QTest::newRow("heard lately: when it will have been silent for the limit")
            << 2500ll << 100ll << 1000 << 5000 << 900ll;
    QTest::newRow("a trickle near the overall limit: at the overall limit, not an idle limit later")
            << 4700ll << 100ll << 1000 << 5000 << 300ll;
    QTest::newRow("the overall limit reached, whatever the peer says")
            << 5000ll << 0ll << 1000 << 5000 << 0ll;
    QTest::newRow("silent for the idle limit") << 3000ll << 1000ll << 1000 << 5000 << 0ll;
    // A silence of -1 treats all 700 elapsed as silence, so 1000 - 700 = 300.
    QTest::newRow("silence unknown: the whole time counts")
            << 700ll << -1ll << 1000 << 5000 << 300ll;
    QTest::newRow("silence unknown past the idle limit") << 1200ll << -1ll << 1000 << 5000 << 0ll;
}

void tst_HandshakeClock::nextLook()
{
    QFETCH(qint64, elapsed);
    QFETCH(qint64, silent);
    QFETCH(int, idle);
    QFETCH(int, total);
    QFETCH(qint64, next);
    QCOMPARE(HandshakeClock::msecsToNextLook(elapsed, silent, idle, total), next);
}

void tst_HandshakeClock::limitsFromTheEnvironment_data()
{
    QTest::addColumn<QByteArray>("idle");
    QTest::addColumn<QByteArray>("total");
    QTest::addColumn<int>("idleMsecs");
    QTest::addColumn<int>("totalMsecs");
    // Values are whole seconds, read as milliseconds times 1000.
    QTest::newRow("as set") << QByteArray("2") << QByteArray("7") << 2000 << 7000;
    // An overall limit below the idle limit is raised to match it.
    QTest::newRow("overall below idle: the idle limit")
            << QByteArray("9") << QByteArray("3") << 9000 << 9000;
    QTest::newRow("beyond an hour: an hour")
            << QByteArray("99999") << QByteArray("99999") << 3600000 << 3600000;
    QTest::newRow("zero: a second") << QByteArray("0") << QByteArray("0") << 1000 << 1000;
}

void tst_HandshakeClock::limitsFromTheEnvironment()
{
    QFETCH(QByteArray, idle);
    QFETCH(QByteArray, total);
    QFETCH(int, idleMsecs);
    QFETCH(int, totalMsecs);
    EnvironmentGuard environment;
    environment.set("ORVEX_HANDSHAKE_TIMEOUT", idle);
    environment.set("ORVEX_HANDSHAKE_TOTAL_TIMEOUT", total);
    // Without invalidating, the cache would keep returning limits read earlier.
    EnvironmentCache::invalidate();
    QCOMPARE(HandshakeClock::idleLimitMsecs(), idleMsecs);
    QCOMPARE(HandshakeClock::totalLimitMsecs(), totalMsecs);
    // Restore comes before the second invalidate so the cache rereads the original values.
    environment.restore();
    EnvironmentCache::invalidate();
}

// A connection whose peer says nothing: the clock expires once, at the idle limit or after it.
void tst_HandshakeClock::silentConnectionExpires()
{
    EnvironmentGuard environment;
    environment.set("ORVEX_HANDSHAKE_TIMEOUT", "1");
    EnvironmentCache::invalidate();
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    QVERIFY(listener.waitForNewConnection(10000));
    QTcpSocket *ours = listener.nextPendingConnection();
    HandshakeClock clock;
    QSignalSpy expired(&clock, &HandshakeClock::expired);
    QElapsedTimer timer;
    timer.start();
    clock.start(ours);
    QVERIFY(expired.wait(10000));
    // Accepts 10 ms under the one-second limit set above.
    QVERIFY2(timer.elapsed() >= 990, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(HandshakeClock::silentMsecs(ours) >= 990);
    // A null socket yields -1, the same unknown-silence value the first table uses.
    QCOMPARE(HandshakeClock::silentMsecs(nullptr), -1);
    // Stopped, it says nothing more.
    clock.start(ours);
    clock.stop();
    // Waits 1500 ms, longer than the one-second idle limit, so a clock left running would have
    // fired again here.
    QVERIFY(!expired.wait(1500));
    QCOMPARE(expired.count(), 1);
    environment.restore();
    EnvironmentCache::invalidate();
}

QTEST_GUILESS_MAIN(tst_HandshakeClock)
#include "tst_handshakeclock.moc"
