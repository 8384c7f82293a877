#include "authsettings.h"
#include "cramtcpsocket.h"
#include "environmentguard.h"
#include "environmentsettings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

// The socket form of the challenge-response handshake: the server's queue holds only sockets
// whose peer proved it knows the cookie.
class tst_CramSocket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void authenticatedBothWays();
    void wrongCookie();
    void attackerFromThePeer_data();
    void attackerFromThePeer();
    void silentPeerLetGo();

private:
    QByteArray cookie;
    EnvironmentGuard environment;
};

void tst_CramSocket::init()
{
    cookie = AuthSettings::randomHex(32);
    environment.set("ORVEX_HANDSHAKE_TIMEOUT", "1");
    EnvironmentCache::invalidate();
}

void tst_CramSocket::cleanup()
{
    environment.restore();
    EnvironmentCache::invalidate();
}

void tst_CramSocket::authenticatedBothWays()
{
    CramTcpServer server;
    server.setCookie(cookie);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    CramTcpSocket client;
    client.setCookie(cookie);
    QSignalSpy clientIn(&client, &CramTcpSocket::authenticated);
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(clientIn.wait(5000));
    QCOMPARE(client.handshake(), CramTcpSocket::Authenticated);
    QVERIFY(client.cookie().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 5000);
    auto *accepted = qobject_cast<CramTcpSocket *>(server.nextPendingConnection());
    QVERIFY(accepted);
    QCOMPARE(accepted->handshake(), CramTcpSocket::Authenticated);
    QVERIFY(accepted->cookie().isEmpty());
    // From here on the bytes are the user's.
    client.write("after");
    QTRY_COMPARE_WITH_TIMEOUT(accepted->bytesAvailable(), qint64(5), 5000);
    QCOMPARE(accepted->readAll(), QByteArray("after"));
}

void tst_CramSocket::wrongCookie()
{
    CramTcpServer server;
    server.setCookie(cookie);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    CramTcpSocket client;
    client.setCookie(AuthSettings::randomHex(32));
    QSignalSpy gone(&client, &QAbstractSocket::disconnected);
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(gone.wait(5000));
    QCOMPARE(client.handshake(), CramTcpSocket::Failed);
    QTest::qWait(200);
    QVERIFY(!server.hasPendingConnections());
}

void tst_CramSocket::attackerFromThePeer_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("empty challenge, the server's response sent back")
            << QStringList {QStringLiteral("--challenge"), QString(), QStringLiteral("--reflect")};
    QTest::newRow("another cookie") << QStringList();
}

// The independent peer without the cookie: it never reaches the queue.
void tst_CramSocket::attackerFromThePeer()
{
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        QFAIL("python3 is needed for the independent peer (tools/install-deps.sh installs it)");
    QFETCH(QStringList, options);
    CramTcpServer server;
    server.setCookie(cookie);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QProcess peer;
    peer.start(QStringLiteral("python3"),
               QStringList {QStringLiteral(ORVEX_CRAM_PEER), QStringLiteral("client"),
                            QStringLiteral("127.0.0.1"), QString::number(server.serverPort()),
                            QStringLiteral("--cookie"), QStringLiteral("00"),
                            QStringLiteral("--linger"), QStringLiteral("1")} +
                       options);
    QVERIFY(peer.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(peer.state() == QProcess::NotRunning, 20000);
    QCoreApplication::processEvents();
    QVERIFY(!server.hasPendingConnections());
}

void tst_CramSocket::silentPeerLetGo()
{
    CramTcpServer server;
    server.setCookie(cookie);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket silent;
    QSignalSpy gone(&silent, &QAbstractSocket::disconnected);
    silent.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(silent.waitForConnected(5000));
    QVERIFY(gone.wait(5000));
    QVERIFY(!server.hasPendingConnections());
}

QTEST_GUILESS_MAIN(tst_CramSocket)
#include "tst_cramsocket.moc"
