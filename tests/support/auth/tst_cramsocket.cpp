#include "authsettings.h"
#include "capturedmessages.h"
#include "cramdigest.h"
#include "crampeerprocess.h"
#include "cramtcpsocket.h"
#include "environmentguard.h"
#include "environmentsettings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <vector>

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
    void clientWithAPeerServer_data();
    void clientWithAPeerServer();
    void silentPeerLetGo();
    void debugLines();
    void longLineWithoutChecking();
    void newConnectionOnlyWhenAuthenticated();
    void queuedSocketOutlivesItsPeer();
    void handshakesAtOnceAreLimited();
    void takingFromTheQueueKeepsThePause();

private:
    QByteArray cookie;
    EnvironmentGuard environment;
};

namespace {

// Connects client to server with the cookie; true once the client is authenticated and the
// server has queued its end.
bool authenticate(CramTcpSocket &client, CramTcpServer &server, const QByteArray &cookie)
{
    client.setCookie(cookie);
    QSignalSpy clientIn(&client, &CramTcpSocket::authenticated);
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    return clientIn.wait(5000) &&
            QTest::qWaitFor([&server] { return server.hasPendingConnections(); }, 5000);
}

} // namespace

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
    QVERIFY(authenticate(client, server, cookie));
    QCOMPARE(client.handshake(), CramTcpSocket::Authenticated);
    QVERIFY(client.cookie().isEmpty());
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

void tst_CramSocket::clientWithAPeerServer_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("an honest server") << QStringList() << true;
    // The peer knows the cookie, but a challenge equal to ours, or none, is not an honest
    // server's: our answer to it would be the proof another connection asks for.
    QTest::newRow("our own challenge sent back")
            << QStringList {QStringLiteral("--challenge"), QStringLiteral("echo")} << false;
    QTest::newRow("an empty challenge")
            << QStringList {QStringLiteral("--challenge"), QString()} << false;
}

// Our connecting socket against the independent peer as server: it answers only an honest
// server, and says nothing after refusing.
void tst_CramSocket::clientWithAPeerServer()
{
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        QFAIL("python3 is needed for the independent peer (tools/install-deps.sh installs it)");
    QFETCH(QStringList, options);
    QFETCH(bool, succeeds);
    Peer peer(QStringList {QStringLiteral("server"), QStringLiteral("--cookie"),
                           QString::fromLatin1(cookie), QStringLiteral("--linger"),
                           QStringLiteral("0.5")} +
              options);
    const int port = peer.next().value(QStringLiteral("port")).toInt();
    QVERIFY(port > 0);
    CramTcpSocket client;
    client.setCookie(cookie);
    QSignalSpy authenticated(&client, &CramTcpSocket::authenticated);
    client.connectToHost(QHostAddress::LocalHost, quint16(port));
    const QJsonObject seen = peer.next();
    QVERIFY2(seen.contains(QStringLiteral("line3")), QJsonDocument(seen).toJson().constData());
    QCOMPARE(seen.value(QStringLiteral("client_verified")).toBool(), succeeds);
    QCOMPARE(seen.value(QStringLiteral("line3")).isNull(), !succeeds);
    if (succeeds)
        QTRY_COMPARE_WITH_TIMEOUT(authenticated.count(), 1, 5000);
    QCOMPARE(client.handshake(), succeeds ? CramTcpSocket::Authenticated : CramTcpSocket::Failed);
    QCOMPARE(authenticated.count(), succeeds ? 1 : 0);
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

namespace {

QStringList startingWith(const QStringList &lines, const QString &prefix)
{
    QStringList kept;
    for (const QString &line : lines)
        if (line.startsWith(prefix))
            kept << line;
    return kept;
}

QString valueAfter(const QStringList &lines, const QString &prefix)
{
    for (const QString &line : lines)
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    return QString();
}

} // namespace

// Both roles' debug lines, whole and in order, under the debug setting of the handshake.
void tst_CramSocket::debugLines()
{
    environment.set("ORVEX_DEBUG_CRAM", "yes");
    EnvironmentCache::invalidate();
    CapturedMessages debug(QtDebugMsg);
    CramTcpServer server;
    server.setCookie(cookie);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    CramTcpSocket client;
    QVERIFY(authenticate(client, server, cookie));
    const QString clientChallenge =
            valueAfter(debug.texts, QStringLiteral("Client: Sending client challenge: "));
    const QString serverChallenge =
            valueAfter(debug.texts, QStringLiteral("Server: Sending server challenge: "));
    QCOMPARE(clientChallenge.size(), 64);
    QCOMPARE(serverChallenge.size(), 64);
    const QString serverResponse =
            cramDigest(serverChallenge.toLatin1(), clientChallenge.toLatin1(), cookie);
    const QString clientResponse =
            cramDigest(clientChallenge.toLatin1(), serverChallenge.toLatin1(), cookie);
    const QStringList clientLines {
            QStringLiteral("Client: Sending client challenge: ") + clientChallenge,
            QStringLiteral("Client: Message from server: ") + serverResponse + QLatin1Char(' ') +
                    serverChallenge,
            QStringLiteral("Client: Received server challenge: ") + serverChallenge,
            QStringLiteral("Client: Expecting server response: ") + serverResponse,
            QStringLiteral("Client: Actual server response: ") + serverResponse,
            QStringLiteral("Client: authenticiation suceeded"),
            QStringLiteral("Client: Sending client response: ") + clientResponse};
    QCOMPARE(startingWith(debug.texts, QStringLiteral("Client: ")), clientLines);
    const QStringList serverLines {
            QStringLiteral("Server: Message from client: ") + clientChallenge,
            QStringLiteral("Server: Received client challenge: ") + clientChallenge,
            QStringLiteral("Server: Sending server response: ") + serverResponse,
            QStringLiteral("Server: Sending server challenge: ") + serverChallenge,
            QStringLiteral("Server: Message from client: ") + clientResponse,
            QStringLiteral("Server: Expecting client response: ") + clientResponse,
            QStringLiteral("Server: Actual client response: ") + clientResponse,
            QStringLiteral("Server: authenticiation suceeded")};
    QCOMPARE(startingWith(debug.texts, QStringLiteral("Server: ")), serverLines);
}

// With checking off any response is taken. A line beyond 1998 bytes and its line feed is read
// in two: the first 1999 bytes, of which the last is dropped, then the rest as the next line.
void tst_CramSocket::longLineWithoutChecking()
{
    environment.set("ORVEX_DEBUG_CRAM", "yes");
    EnvironmentCache::invalidate();
    CapturedMessages debug(QtDebugMsg);
    CramTcpServer server;
    server.setCookie(cookie);
    server.setAuthenticationEnabled(false);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(peer.waitForConnected(5000));
    peer.write(QByteArray(2500, 'a') + '\n');
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(peer.canReadLine(), 5000);
    const QList<QByteArray> reply = peer.readLine().trimmed().split(' ');
    QCOMPARE(reply.size(), 2);
    QCOMPARE(reply.at(1).size(), 64);
    auto *accepted = qobject_cast<CramTcpSocket *>(server.nextPendingConnection());
    QVERIFY(accepted);
    QCOMPARE(accepted->handshake(), CramTcpSocket::Authenticated);
    QVERIFY(accepted->cookie().isEmpty());
    QCOMPARE(valueAfter(debug.texts, QStringLiteral("Server: Received client challenge: ")),
             QString(1998, QLatin1Char('a')));
    QCOMPARE(valueAfter(debug.texts, QStringLiteral("Server: Actual client response: ")),
             QString(501, QLatin1Char('a')));
}

// QTcpServer's signal says that an authenticated socket waits, to code that holds the server as
// a QTcpServer too; connections that fail, or say nothing, do not raise it (the toolkit raises it
// for every accepted connection).
void tst_CramSocket::newConnectionOnlyWhenAuthenticated()
{
    CramTcpServer server;
    server.setCookie(cookie);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpServer *plain = &server;
    QSignalSpy announced(plain, &QTcpServer::newConnection);
    // As such code takes what it is told of.
    QList<QPointer<QTcpSocket>> taken;
    connect(plain, &QTcpServer::newConnection, this,
            [&] { taken << plain->nextPendingConnection(); });
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QTcpSocket garbage;
    garbage.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(garbage.waitForConnected(5000));
    garbage.write("not a challenge\n");
    QTRY_COMPARE_WITH_TIMEOUT(garbage.state(), QAbstractSocket::UnconnectedState, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(server.handshakesInProgress(), 1, 5000);
    QCOMPARE(announced.count(), 0);
    for (int round = 1; round <= 2; ++round) {
        CramTcpSocket client;
        client.setCookie(cookie);
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(announced.wait(5000));
        QCOMPARE(announced.count(), round);
        QCOMPARE(taken.size(), round);
        QVERIFY(taken.last());
        QCOMPARE(qobject_cast<CramTcpSocket *>(taken.last().data())->handshake(),
                 CramTcpSocket::Authenticated);
        QVERIFY(!server.hasPendingConnections());
    }
    QTest::qWait(200);
    QCOMPARE(announced.count(), 2);
    // The server's own signals are no longer held back.
    QVERIFY(!server.signalsBlocked());
}

// An authenticated socket whose peer leaves before it is taken stays in the queue, with what the
// peer sent; once taken while connected, it deletes itself when its peer goes.
void tst_CramSocket::queuedSocketOutlivesItsPeer()
{
    CramTcpServer server;
    server.setCookie(cookie);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    {
        CramTcpSocket client;
        QVERIFY(authenticate(client, server, cookie));
        client.write("last words");
        client.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 5000);
    }
    QTest::qWait(300);
    QCOMPARE(server.findChildren<CramTcpSocket *>().size(), 1);
    QPointer<QTcpSocket> gone = server.nextPendingConnection();
    QVERIFY(gone);
    QCOMPARE(gone->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(gone->readAll(), QByteArray("last words"));
    delete gone;

    CramTcpSocket client;
    client.setCookie(cookie);
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 5000);
    QPointer<QTcpSocket> taken = server.nextPendingConnection();
    QVERIFY(taken);
    client.disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(taken.isNull(), 5000);
}

// At the limit the server takes no more connections until a handshake ends (those the toolkit
// had accepted already are closed); a client with the cookie waits, and gets in once the silent
// ones are gone.
void tst_CramSocket::handshakesAtOnceAreLimited()
{
    environment.set("ORVEX_HANDSHAKE_TIMEOUT", "10");
    EnvironmentCache::invalidate();
    CramTcpServer server;
    server.setCookie(cookie);
    QCOMPARE(server.maxHandshakes(), AuthSettings::defaultMaxHandshakes());
    server.setMaxHandshakes(3);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    int most = 0;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this,
            [&] { most = qMax(most, server.handshakesInProgress()); });
    watch.start(5);
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, server.serverPort());
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.handshakesInProgress(), 3, 5000);
    CramTcpSocket client;
    client.setCookie(cookie);
    QSignalSpy clientIn(&client, &CramTcpSocket::authenticated);
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QTest::qWait(300);
    QCOMPARE(clientIn.count(), 0);
    QCOMPARE(server.handshakesInProgress(), 3);
    for (auto &socket : silent)
        socket->abort();
    QVERIFY(clientIn.wait(10000));
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(server.handshakesInProgress(), 0, 10000);
    QCOMPARE(most, 3);
}

// Taking an authenticated socket from the queue while the handshakes are at their limit: the
// toolkit would switch accepting back on there, and the next connection would be accepted only
// to be closed. It waits in the kernel's queue instead, and gets its handshake when a slot frees.
void tst_CramSocket::takingFromTheQueueKeepsThePause()
{
    environment.set("ORVEX_HANDSHAKE_TIMEOUT", "10");
    EnvironmentCache::invalidate();
    CramTcpServer server;
    server.setCookie(cookie);
    server.setMaxHandshakes(1);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    CramTcpSocket client;
    QVERIFY(authenticate(client, server, cookie));
    QTcpSocket first;
    first.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(server.handshakesInProgress(), 1, 5000);
    std::unique_ptr<QTcpSocket> taken(server.nextPendingConnection());
    QVERIFY(taken);
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(second.waitForConnected(5000));
    QTest::qWait(300);
    QCOMPARE(second.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(server.handshakesInProgress(), 1);
    first.abort();
    // The slot is free: the waiting connection has its handshake now.
    QTRY_COMPARE_WITH_TIMEOUT(server.handshakesInProgress(), 1, 5000);
    QTest::qWait(300);
    QCOMPARE(second.state(), QAbstractSocket::ConnectedState);
}

QTEST_GUILESS_MAIN(tst_CramSocket)
#include "tst_cramsocket.moc"
