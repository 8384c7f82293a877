#include "cramtcpxmlstream.h"
#include "debuglog.h"
#include "descriptortable_p.h"
#include "environmentguard.h"
#include "environmentsettings.h"
#include "handshakeroster_p.h"
#include "waitingroom_p.h"
#include "xmlstreamserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The stream server with real connections on 127.0.0.1: clients are our own connecting streams
// in this thread, authenticated with the session cookie.
class tst_StreamServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void idsAreNeverReused();
    void treeserversAreNotCounted();
    void heldConnections();
    void autoReplenish();
    void refusedConnection();
    void refusedWhileNotAccepting();
    void rejectedAfterItsHandshake();
    void closeReasonsKept();
    void earlyEndIsAnEnd();
    void timedOutWaitIsNoError();
    void uncheckedIdsAreIgnored();
    void destroyedWithLiveClients();
    void socketErrorsBecomeReasons_data();
    void socketErrorsBecomeReasons();
    void debugLogForwarded();
    void deletedInsideItsHandler();
    void silentConnectionsWaitApart();
    void everyConnectionPassesTheRoom();
    void silentConnectionTimesOut();
    void silentHandshakeMakesRoom();
    void tricklingHandshakesMakeRoom();
    void anotherAddressIsServedFirst();
    void oneTurnIsBounded();
    void noDescriptorLeft_data();
    void noDescriptorLeft();
    void boundsFollowClients();
    void boundsFollowALoweredLimit();
    void clientConnectsAgain();
    void failedReconnectEndsEarly();
    void communicationsLogs();

private:
    std::unique_ptr<CramTcpClientXmlStream> connectClient(const QString &type = QString());

    // The server's handshakes run on the test's clock from here on: what is silent or old
    // enough to go is then the same on any machine, however slow.
    HandshakeRoster *useTestClock();

    QString cookie;
    // The test's clock, in milliseconds.
    qint64 now = 0;
    std::unique_ptr<TcpXmlStreamServer> server;
    std::vector<std::unique_ptr<CramTcpClientXmlStream>> clients;
};

void tst_StreamServer::init()
{
    now = 0;
    cookie = QString::fromLatin1(AuthSettings::randomHex(32));
    server = std::make_unique<TcpXmlStreamServer>(QStringLiteral("server"));
    AuthSettings settings(Cram);
    settings.setCookie(cookie);
    server->setAuthSettings(settings);
    server->setAcceptingClients(true);
    QVERIFY(server->listen());
}

void tst_StreamServer::cleanup()
{
    clients.clear();
    server.reset();
}

HandshakeRoster *tst_StreamServer::useTestClock()
{
    auto *roster = server->findChild<HandshakeRoster *>();
    if (roster)
        roster->setClock([this] { return now; });
    return roster;
}

// A client that has passed the handshake and been numbered by the server.
std::unique_ptr<CramTcpClientXmlStream> tst_StreamServer::connectClient(const QString &type)
{
    auto client = std::make_unique<CramTcpClientXmlStream>(QStringLiteral("client"));
    AuthSettings settings(Cram);
    settings.setCookie(cookie);
    client->setAuthSettings(settings);
    client->setClientType(type);
    const int before = server->clientCount();
    client->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    QElapsedTimer timer;
    timer.start();
    while (server->clientCount() == before && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The server may say something for the client to attach its socket on.
    return client;
}

// Three connections get 0, 1 and 2; after 1 closes the count stays 3, its type is gone, and the
// next connection gets 3. Messages come with their id, and closing says who and why.
void tst_StreamServer::idsAreNeverReused()
{
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    QSignalSpy received(server.get(), &XmlStreamServer::receiveMessage);
    QSignalSpy first(server.get(), &XmlStreamServer::firstClientConnected);
    for (const char *type : {"a", "b", "a"})
        clients.push_back(connectClient(QString::fromLatin1(type)));
    // A client attaches its socket when the server first speaks.
    QSignalSpy attached(clients[1].get(), &XmlStream::receiveMessage);
    server->broadcastMessage(QStringLiteral("<hello/>"));
    QVERIFY(attached.wait(5000));
    QCOMPARE(established.count(), 3);
    QCOMPARE(established.at(2).at(0).toInt(), 2);
    QCOMPARE(server->clientIdsOfType(QStringLiteral("a")), (QList<int> {0, 2}));
    QCOMPARE(server->firstClientId(), 0);
    clients[1]->sendMessage(QStringLiteral("<from-one/>"));
    QVERIFY(received.wait(5000));
    QCOMPARE(received.at(0).at(0).toInt(), 1);
    QCOMPARE(received.at(0).at(1).toString(), QStringLiteral("<from-one/>"));
    clients[1]->setCloseReason(QStringLiteral("done"));
    clients[1]->close();
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 5000);
    QCOMPARE(closed.at(0).at(0).toInt(), 1);
    QCOMPARE(closed.at(0).at(1).toString(), QStringLiteral("b"));
    QCOMPARE(closed.at(0).at(2).toString(), QStringLiteral("done"));
    QCOMPARE(closed.at(0).at(3).toBool(), true);
    QCOMPARE(server->clientCount(), 3);
    QVERIFY(server->clientType(1).isNull());
    QCOMPARE(server->clientStream(1), nullptr);
    clients.push_back(connectClient());
    QCOMPARE(established.last().at(0).toInt(), 3);
    QCOMPARE(first.count(), 1);
    // Everyone leaves, someone comes: still one first client in the server's life.
    clients.clear();
    QTRY_VERIFY_WITH_TIMEOUT(!server->hasClients(), 5000);
    clients.push_back(connectClient());
    QCOMPARE(first.count(), 1);
}

void tst_StreamServer::treeserversAreNotCounted()
{
    clients.push_back(connectClient(QStringLiteral("treeserver")));
    QCOMPARE(server->clientCount(), 1);
    QVERIFY(!server->hasClients());
    clients.push_back(connectClient(QStringLiteral("gui")));
    QVERIFY(server->hasClients());
    clients.back().reset();
    QTRY_VERIFY_WITH_TIMEOUT(!server->hasClients(), 5000);
}

// While held, accepted connections are not announced; lifting the hold announces them in id
// order, except one that closed meanwhile, whose end says it was never established.
void tst_StreamServer::heldConnections()
{
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    server->setHoldEstablished(true);
    for (int i = 0; i < 3; ++i)
        clients.push_back(connectClient());
    QCOMPARE(server->clientCount(), 3);
    QCOMPARE(established.count(), 0);
    clients[1].reset();
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 5000);
    QCOMPARE(closed.at(0).at(3).toBool(), false);
    server->setHoldEstablished(false);
    QCOMPARE(established.count(), 2);
    QCOMPARE(established.at(0).at(0).toInt(), 0);
    QCOMPARE(established.at(1).at(0).toInt(), 2);
}

// With auto-replenish off a request for quota waits for it to be switched on; then the grant
// (the server's quantum) lets the client's queued message through.
void tst_StreamServer::autoReplenish()
{
    server->setQuantum(1000);
    server->setAutoReplenish(false);
    clients.push_back(connectClient());
    QSignalSpy received(server.get(), &XmlStreamServer::receiveMessage);
    clients[0]->sendQuotaLimitedMessage(QStringLiteral("<limited/>"), true);
    QVERIFY(!received.wait(500));
    QVERIFY(clients[0]->hasQueuedMessages());
    server->setAutoReplenish(true);
    QVERIFY(received.wait(5000));
    QCOMPARE(received.at(0).at(1).toString(), QStringLiteral("<limited/>"));
    QCOMPARE(clients[0]->quota(), 1000 - 10);
}

// Nobody listens: the client's reason is the refusal, and it ends early.
void tst_StreamServer::refusedConnection()
{
    const quint16 port = server->serverPort();
    server.reset();
    CramTcpClientXmlStream client(QStringLiteral("client"));
    QSignalSpy early(&client, &XmlStream::disconnectedEarly);
    QSignalSpy ended(&client, &XmlStream::disconnected);
    client.connectToHost(QStringLiteral("127.0.0.1"), port);
    QVERIFY(early.wait(10000));
    QTest::qWait(100);
    QCOMPARE(early.count(), 1);
    QCOMPARE(ended.count(), 0);
    QVERIFY(!client.isOpen());
}

// While the server does not accept, a connection is closed at once and nothing of it stays.
void tst_StreamServer::refusedWhileNotAccepting()
{
    server->setAcceptingClients(false);
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    QVERIFY(socket.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 5000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(server->findChildren<QTcpSocket *>().size(), 0);
    QCOMPARE(server->handshakesInProgress(), 0);
}

// The server stops accepting while a handshake runs: the connection that passes it is rejected,
// with the server's reason whole, numbered by nobody, and the client sees its end.
void tst_StreamServer::rejectedAfterItsHandshake()
{
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    CramTcpClientXmlStream client(QStringLiteral("client"));
    AuthSettings settings(Cram);
    settings.setCookie(cookie);
    client.setAuthSettings(settings);
    client.setClientType(QStringLiteral("gui"));
    QSignalSpy clientEnded(&client, &XmlStream::disconnected);
    QSignalSpy clientEarly(&client, &XmlStream::disconnectedEarly);
    client.connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    // One pass of the event loop at a time: the handshake takes more than one round trip after
    // the server has taken it up.
    QElapsedTimer timer;
    timer.start();
    while (server->handshakesInProgress() == 0 && closed.isEmpty() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCOMPARE(server->handshakesInProgress(), 1);
    server->setAcceptingClients(false);
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
    QCOMPARE(closed.at(0).at(0).toInt(), -1);
    QCOMPARE(closed.at(0).at(1).toString(), QStringLiteral("gui"));
    QCOMPARE(closed.at(0).at(2).toString(), QStringLiteral("the server rejected the connection"));
    QCOMPARE(closed.at(0).at(3).toBool(), false);
    QCOMPARE(established.count(), 0);
    QCOMPARE(server->clientCount(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(clientEnded.count() + clientEarly.count(), 1, 10000);
}

// A reason given when closing a client is what the server reports, not the socket's error.
void tst_StreamServer::closeReasonsKept()
{
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    clients.push_back(connectClient());
    QSignalSpy clientEnded(clients[0].get(), &XmlStream::disconnected);
    QSignalSpy clientEarly(clients[0].get(), &XmlStream::disconnectedEarly);
    server->closeClient(0, QStringLiteral("job finished"));
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 5000);
    QCOMPARE(closed.at(0).at(2).toString(), QStringLiteral("job finished"));
    // The client saw the close request and its reason, and ended once.
    QTRY_COMPARE_WITH_TIMEOUT(clientEnded.count() + clientEarly.count(), 1, 5000);
    QCOMPARE(clients[0]->closeReason(), QStringLiteral("job finished"));
    QTest::qWait(200);
    QCOMPARE(clientEnded.count() + clientEarly.count(), 1);
    QCOMPARE(closed.count(), 1);
}

// A connection that ends before it said anything is a closed connection all the same: no
// phantom id stays counted.
void tst_StreamServer::earlyEndIsAnEnd()
{
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    clients.push_back(connectClient(QStringLiteral("gui")));
    QVERIFY(server->hasClients());
    clients[0]->abortConnection();
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 5000);
    QCOMPARE(closed.at(0).at(0).toInt(), 0);
    QVERIFY(!server->hasClients());
    QCOMPARE(server->clientStream(0), nullptr);
}

// A wait that times out leaves the socket's timeout error behind; the stream stays open.
void tst_StreamServer::timedOutWaitIsNoError()
{
    clients.push_back(connectClient());
    CramTcpClientXmlStream *client = clients[0].get();
    // The first message attaches the client's socket; waits are for the messages after it.
    QSignalSpy attached(client, &XmlStream::receiveMessage);
    server->sendMessage(0, QStringLiteral("<attach/>"));
    QVERIFY(attached.wait(5000));
    QVERIFY(client->isOpen());
    QVERIFY(!client->waitForMessage(100));
    QCOMPARE(client->socket()->error(), QAbstractSocket::SocketTimeoutError);
    QVERIFY(client->isOpen());
    QVERIFY(client->closeReason().isNull());
    server->sendMessage(0, QStringLiteral("<still-there/>"));
    QVERIFY(client->waitForMessage(5000));
}

void tst_StreamServer::uncheckedIdsAreIgnored()
{
    clients.push_back(connectClient());
    for (int id : {-5, -1, 1, 99}) {
        server->sendMessage(id, QStringLiteral("<nowhere/>"));
        server->closeClient(id, QStringLiteral("no"));
        QCOMPARE(server->clientStream(id), nullptr);
        QVERIFY(server->clientType(id).isNull());
        QVERIFY(server->clientPeerName(id).isNull());
        QVERIFY(server->clientPeerAddress(id).isNull());
    }
    QVERIFY(server->hasClients());
}

// The server goes while connections are open: nothing it owns reports to it half-destroyed,
// and the clients see their connections end.
void tst_StreamServer::destroyedWithLiveClients()
{
    for (int i = 0; i < 3; ++i)
        clients.push_back(connectClient());
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    QSignalSpy ended(clients[0].get(), &XmlStream::disconnected);
    QSignalSpy early(clients[0].get(), &XmlStream::disconnectedEarly);
    server.reset();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count() + early.count(), 1, 5000);
}

void tst_StreamServer::socketErrorsBecomeReasons_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("ownReason");
    QTest::addColumn<QString>("reason");
    QTest::newRow("refused") << QStringLiteral("nobody") << QString()
                             << QStringLiteral("the server refused the connection");
    QTest::newRow("a reason given before stays")
            << QStringLiteral("nobody") << QStringLiteral("mine") << QStringLiteral("mine");
    QTest::newRow("closed by the peer") << QStringLiteral("closes") << QString()
                                        << QStringLiteral("remote host closed the connection");
    // A name no resolver is asked about: empty labels are not a host name.
    QTest::newRow("no such name") << QStringLiteral("bad..name") << QString()
                                  << QStringLiteral("the host name / address was not found");
}

// A plain TCP stream whose socket fails: nobody listens, the peer closes at once, or the name
// is none. The error is its reason, and the error and the disconnection end it once.
void tst_StreamServer::socketErrorsBecomeReasons()
{
    QFETCH(QString, peer);
    QFETCH(QString, ownReason);
    QFETCH(QString, reason);
    const quint16 port = server->serverPort();
    server.reset();
    QTcpServer closer;
    if (peer == QLatin1String("closes")) {
        QVERIFY(closer.listen(QHostAddress::LocalHost));
        connect(&closer, &QTcpServer::newConnection, [&] {
            while (QTcpSocket *accepted = closer.nextPendingConnection()) {
                accepted->close();
                accepted->deleteLater();
            }
        });
    }
    QTcpSocket socket;
    TcpXmlStream stream(QStringLiteral("plain"));
    QVERIFY(stream.setSocket(&socket));
    QVERIFY(!stream.setSocket(nullptr));
    if (!ownReason.isNull())
        stream.setCloseReason(ownReason);
    QSignalSpy early(&stream, &XmlStream::disconnectedEarly);
    QSignalSpy ended(&stream, &XmlStream::disconnected);
    if (peer == QLatin1String("closes"))
        socket.connectToHost(QStringLiteral("127.0.0.1"), closer.serverPort());
    else if (peer == QLatin1String("nobody"))
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    else
        socket.connectToHost(peer, port);
    QVERIFY(early.wait(10000));
    QTest::qWait(100);
    QCOMPARE(early.count() + ended.count(), 1);
    QCOMPARE(stream.closeReason(), reason);
    stream.setDevices(nullptr, nullptr);
}

// Debug messages of the process reach the peer as records, from the stream's own thread only.
void tst_StreamServer::debugLogForwarded()
{
    DebugLog::instance()->installMessageHandler();
    clients.push_back(connectClient());
    CramTcpClientXmlStream *client = clients[0].get();
    QSignalSpy attached(client, &XmlStream::receiveMessage);
    server->sendMessage(0, QStringLiteral("<attach/>"));
    QVERIFY(attached.wait(5000));
    QSignalSpy received(server.get(), &XmlStreamServer::receiveMessage);
    client->setForwardDebugLog(true);
    QVERIFY(client->forwardDebugLog());
    qDebug("forwarded from the stream's thread");
    std::thread other([] { qDebug("logged on another thread"); });
    other.join();
    QTRY_VERIFY_WITH_TIMEOUT(received.count() >= 1, 5000);
    QTest::qWait(200);
    QStringList texts;
    for (const QList<QVariant> &arguments : qAsConst(received))
        texts << arguments.at(1).toString();
    QVERIFY2(texts.join(QLatin1Char('\n'))
                     .contains(QLatin1String("forwarded from the stream's thread")),
             qPrintable(texts.join(QLatin1Char('\n'))));
    QVERIFY(!texts.join(QLatin1Char('\n')).contains(QLatin1String("another thread")));
    client->setForwardDebugLog(false);
    const int before = received.count();
    qDebug("no longer forwarded");
    QTest::qWait(200);
    QCOMPARE(received.count(), before);
    qInstallMessageHandler(nullptr);
}

// The owner deletes the server when a connection is established: nothing touches it after.
void tst_StreamServer::deletedInsideItsHandler()
{
    connect(server.get(), &XmlStreamServer::connectionEstablished, [this] { server.reset(); });
    const quint16 port = server->serverPort();
    CramTcpClientXmlStream client(QStringLiteral("client"));
    AuthSettings settings(Cram);
    settings.setCookie(cookie);
    client.setAuthSettings(settings);
    client.connectToHost(QStringLiteral("127.0.0.1"), port);
    QTRY_VERIFY_WITH_TIMEOUT(!server, 10000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

namespace {

// A connection that is not a client of ours, from the given loopback address.
std::unique_ptr<QTcpSocket> rawConnection(quint16 port, const char *from = "127.0.0.1")
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(QHostAddress(QLatin1String(from)));
    socket->connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket;
}

} // namespace

// Connections that say nothing wait apart, a descriptor each: no handshake, no socket object.
// When the room is full, the one silent longest makes room for the next; a client with the
// cookie gets in at once all the same.
void tst_StreamServer::silentConnectionsWaitApart()
{
    QCOMPARE(server->maxHandshakes(), AuthSettings::defaultMaxHandshakes());
    QCOMPARE(server->maxWaitingConnections(), AuthSettings::defaultMaxSilentConnections());
    server->setMaxWaitingConnections(5);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 12; ++i) {
        silent.push_back(rawConnection(server->serverPort()));
        QVERIFY(silent.back()->waitForConnected(5000));
        // One at a time, so that the order of their arrival is known.
        QTRY_COMPARE_WITH_TIMEOUT(server->waitingConnections(), qMin(i + 1, 5), 5000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 7, 5000);
    for (const QList<QVariant> &report : qAsConst(closed))
        QCOMPARE(report, (QList<QVariant> {-1, QString(), CramHandshake::crowdedOut, false}));
    for (int i = 0; i < 12; ++i)
        QTRY_COMPARE_WITH_TIMEOUT(silent[size_t(i)]->state() == QAbstractSocket::ConnectedState,
                                  i >= 7, 5000);
    QCOMPARE(server->handshakesInProgress(), 0);
    QCOMPARE(server->findChildren<QAbstractSocket *>().size(), 0);

    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    clients.push_back(connectClient());
    QCOMPARE(established.count(), 1);
    // It took the place of the oldest that was still there.
    QTRY_COMPARE_WITH_TIMEOUT(silent[7]->state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(server->waitingConnections(), 4);
}

// After a connection has been handed on, 100 silent ones at once, more than one turn of the
// accept loop takes: every one waits in the room, none in a socket object of the toolkit's, and
// an honest client after them gets in.
void tst_StreamServer::everyConnectionPassesTheRoom()
{
    clients.push_back(connectClient());
    QCOMPARE(server->clientCount(), 1);
    const int socketsBefore = server->findChildren<QAbstractSocket *>().size();
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 100; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    }
    QTRY_COMPARE_WITH_TIMEOUT(server->waitingConnections(), 100, 10000);
    QCOMPARE(server->findChildren<QAbstractSocket *>().size(), socketsBefore);
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    clients.push_back(connectClient());
    QCOMPARE(established.count(), 1);
    QCOMPARE(server->waitingConnections(), 100);
}

// A connection that stays silent is let go at the handshake's idle limit, as the handshake of
// one that spoke would be.
void tst_StreamServer::silentConnectionTimesOut()
{
    qputenv("ORVEX_HANDSHAKE_TIMEOUT", "1");
    EnvironmentCache::invalidate();
    // The limit is read when the server is made.
    server = std::make_unique<TcpXmlStreamServer>(QStringLiteral("server"));
    server->setAcceptingClients(true);
    QVERIFY(server->listen());
    qunsetenv("ORVEX_HANDSHAKE_TIMEOUT");
    EnvironmentCache::invalidate();
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    auto silent = rawConnection(server->serverPort());
    QVERIFY(silent->waitForConnected(5000));
    QElapsedTimer timer;
    timer.start();
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 5000);
    QVERIFY2(timer.elapsed() >= 900, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(closed.at(0), (QList<QVariant> {-1, QString(), CramHandshake::timedOut, false}));
    QTRY_COMPARE_WITH_TIMEOUT(silent->state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(server->waitingConnections(), 0);
}

// At the limit of handshakes at once, a connection that has spoken waits for a slot. A handshake
// whose peer has said nothing for a second is let go to make room, from the address that holds
// the most; one that is younger, or was heard from lately, is not. The handshakes' time is the
// test's, so that a slow machine sees the same.
void tst_StreamServer::silentHandshakeMakesRoom()
{
    QVERIFY(useTestClock());
    server->setMaxHandshakes(3);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    // Half a challenge each, and then nothing: two from 127.0.0.3, one from 127.0.0.2.
    std::vector<std::unique_ptr<QTcpSocket>> stalled;
    for (const char *from : {"127.0.0.3", "127.0.0.2", "127.0.0.3"}) {
        now = 10 * qint64(stalled.size());
        stalled.push_back(rawConnection(server->serverPort(), from));
        QVERIFY(stalled.back()->waitForConnected(5000));
        stalled.back()->write("0123456789abcdef");
        QTRY_COMPARE_WITH_TIMEOUT(server->handshakesInProgress(), int(stalled.size()), 5000);
    }
    now = 100;
    auto client = std::make_unique<CramTcpClientXmlStream>(QStringLiteral("client"));
    AuthSettings settings(Cram);
    settings.setCookie(cookie);
    client->setAuthSettings(settings);
    client->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(server->waitingConnections(), 1, 5000);
    // Not a second of silence yet: nobody is let go.
    now = 900;
    QMetaObject::invokeMethod(server.get(), "newConnection");
    QCOMPARE(established.count(), 0);
    QCOMPARE(closed.count(), 0);
    now = 1005;
    QTRY_COMPARE_WITH_TIMEOUT(established.count(), 1, 5000);
    QCOMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0), (QList<QVariant> {-1, QString(), CramHandshake::evicted, false}));
    // The first of the two from the address with two.
    QTRY_COMPARE_WITH_TIMEOUT(stalled[0]->state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(stalled[1]->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(stalled[2]->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(server->handshakesInProgress(), 2);
    QCOMPARE(server->waitingConnections(), 0);
}

namespace {

// Connections from one address that keep their handshakes alive with a hex digit every 300 ms
// and never finish the line. Each round moves the test's clock on by as much: a machine that
// stalls for a while stalls the clock with it, and no peer looks silent for it.
struct Tricklers
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    QTimer timer;
    explicit Tricklers(qint64 *clock)
    {
        QObject::connect(&timer, &QTimer::timeout, [this, clock] {
            *clock += 300;
            for (auto &socket : sockets)
                if (socket->state() == QAbstractSocket::ConnectedState)
                    socket->write("7");
        });
        timer.start(300);
    }
    QTcpSocket *open(quint16 port, const char *from)
    {
        sockets.push_back(rawConnection(port, from));
        QTcpSocket *socket = sockets.back().get();
        if (socket->waitForConnected(5000))
            socket->write("0123456789abcdef");
        return socket;
    }
    int connected() const
    {
        int count = 0;
        for (const auto &socket : sockets)
            count += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        return count;
    }
};

} // namespace

// Handshakes kept alive by a byte now and then hold every slot: they are never silent for a
// second, but one that has run for two seconds while an honest client waits is let go all the
// same, and the client gets in long before the handshakes' overall limit.
void tst_StreamServer::tricklingHandshakesMakeRoom()
{
    QVERIFY(useTestClock());
    server->setMaxHandshakes(3);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    Tricklers tricklers(&now);
    for (int i = 0; i < 3; ++i)
        tricklers.open(server->serverPort(), "127.0.0.3");
    QTRY_COMPARE_WITH_TIMEOUT(server->handshakesInProgress(), 3, 5000);
    clients.push_back(connectClient());
    QCOMPARE(established.count(), 1);
    QCOMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0),
             (QList<QVariant> {-1, QString(), CramHandshake::evictedUnfinished, false}));
    QCOMPARE(tricklers.connected(), 2);
}

// The slot goes to the address with the fewest handshakes running, not to whoever spoke first:
// three connections of a trickling address wait before an honest client of another address, and
// one eviction lets the honest client in. When the room is full of connections waiting from the
// trickling address, the newcomer from another address takes the place of the oldest of them.
void tst_StreamServer::anotherAddressIsServedFirst()
{
    QVERIFY(useTestClock());
    server->setMaxHandshakes(1);
    server->setMaxWaitingConnections(3);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    Tricklers tricklers(&now);
    tricklers.open(server->serverPort(), "127.0.0.3");
    QTRY_COMPARE_WITH_TIMEOUT(server->handshakesInProgress(), 1, 5000);
    for (int i = 0; i < 3; ++i) {
        tricklers.open(server->serverPort(), "127.0.0.3");
        QTRY_COMPARE_WITH_TIMEOUT(server->waitingConnections(), i + 1, 5000);
    }
    QCOMPARE(closed.count(), 0);
    clients.push_back(connectClient());
    QCOMPARE(established.count(), 1);
    QStringList reasons;
    for (const QList<QVariant> &end : qAsConst(closed))
        reasons << end.at(2).toString();
    QCOMPARE(reasons, (QStringList {CramHandshake::crowdedOut, CramHandshake::evictedUnfinished}));
    // The oldest waiting one made room, the handshake made way; the other two still wait.
    QCOMPARE(tricklers.connected(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(server->waitingConnections(), 1, 5000);
}

// One turn of the event loop lets at most evictionsPerTurn handshakes go and starts at most
// handshakesPerTurn, however many wait: the rest is done in later turns, with accepting and
// reading in between. The handshakes' time is the test's.
void tst_StreamServer::oneTurnIsBounded()
{
    auto *room = server->findChild<WaitingRoom *>();
    QVERIFY(useTestClock() && room);
    const int running = TcpXmlStreamServer::evictionsPerTurn + 4;
    const int waiting = TcpXmlStreamServer::handshakesPerTurn + 8;
    server->setMaxHandshakes(running);
    // A whole opening's worth of bytes and no line feed: handshakes that never end.
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    for (int i = 0; i < running + waiting; ++i) {
        peers.push_back(rawConnection(server->serverPort()));
        QVERIFY(peers.back()->waitForConnected(5000));
        peers.back()->write(QByteArray(WaitingRoom::openingBytes + 8, 'a'));
        if (i == running - 1)
            QTRY_COMPARE_WITH_TIMEOUT(server->handshakesInProgress(), running, 10000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(room->waitingCount(), waiting, 10000);
    QCOMPARE(server->handshakesInProgress(), running);

    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    now = 5000;
    QMetaObject::invokeMethod(server.get(), "newConnection");
    QCOMPARE(closed.count(), TcpXmlStreamServer::evictionsPerTurn);
    for (const QList<QVariant> &end : qAsConst(closed))
        QCOMPARE(end.at(2).toString(), CramHandshake::evicted);
    // The slots they freed are taken in a later turn.
    QCOMPARE(server->handshakesInProgress(), running - TcpXmlStreamServer::evictionsPerTurn);
    QCOMPARE(room->waitingCount(), waiting);

    server->setMaxHandshakes(running + waiting);
    QMetaObject::invokeMethod(server.get(), "newConnection");
    QCOMPARE(server->handshakesInProgress(),
             running - TcpXmlStreamServer::evictionsPerTurn +
                     TcpXmlStreamServer::handshakesPerTurn);
    QCOMPARE(room->waitingCount(), waiting - TcpXmlStreamServer::handshakesPerTurn);
    QTRY_COMPARE_WITH_TIMEOUT(room->waitingCount(), 0, 10000);
    QCOMPARE(closed.count(), TcpXmlStreamServer::evictionsPerTurn);
}

namespace {

// The numbers of the descriptors open in this process.
QSet<int> openDescriptors()
{
    QSet<int> open;
    // The listing's own descriptor is among them, and closed again.
    const QStringList entries =
            QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &entry : entries)
        open.insert(entry.toInt());
    return open;
}

// Lowers the process's descriptor limit to a few above the descriptors open now, and puts it
// back when it goes. exhaust() then takes every descriptor left (a new one takes the lowest free
// number), but as many as asked for.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(int above = 16)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        const QSet<int> open = openDescriptors();
        set(*std::max_element(open.cbegin(), open.cend()) + 1 + above);
    }
    ~DescriptorLimit() { restore(); }
    void set(int limit)
    {
        rlimit lowered = saved;
        lowered.rlim_cur = rlim_t(limit);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    void exhaust(int leave)
    {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            spares.push_back(fd);
        for (; leave > 0 && !spares.empty(); --leave) {
            ::close(spares.back());
            spares.pop_back();
        }
    }
    void restore()
    {
        for (int fd : spares)
            ::close(fd);
        spares.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }

private:
    rlimit saved {};
    std::vector<int> spares;
};

} // namespace

void tst_StreamServer::noDescriptorLeft_data()
{
    QTest::addColumn<QString>("holders");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a silent connection makes way") << "silent" << CramHandshake::crowdedOut;
    QTest::newRow("the most silent handshake makes way, under the bound")
            << "handshakes" << CramHandshake::lackingDescriptors;
    QTest::newRow("only established clients: accepting waits, without spinning")
            << "clients" << QString();
}

// The process has no descriptor left to accept an honest client's connection with: it waits
// like a connection that has spoken, and the most silent of the connections held makes way for
// it, though nothing is at its bound. When only established clients hold descriptors, the
// server stops looking at its listening socket for a while (it would report the connection on
// every turn) and takes the connection once a client has gone.
void tst_StreamServer::noDescriptorLeft()
{
    QFETCH(QString, holders);
    QFETCH(QString, reason);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    std::vector<std::unique_ptr<QTcpSocket>> held;
    if (holders == QLatin1String("clients")) {
        for (int i = 0; i < 2; ++i)
            clients.push_back(connectClient());
        QCOMPARE(established.count(), 2);
    } else {
        for (int i = 0; i < 3; ++i) {
            held.push_back(rawConnection(server->serverPort()));
            QVERIFY(held.back()->waitForConnected(5000));
            if (holders == QLatin1String("handshakes"))
                held.back()->write("0123456789abcdef");
        }
        if (holders == QLatin1String("handshakes"))
            QTRY_COMPARE_WITH_TIMEOUT(server->handshakesInProgress(), 3, 5000);
        else
            QTRY_COMPARE_WITH_TIMEOUT(server->waitingConnections(), 3, 5000);
    }
    const int establishedBefore = established.count();
    auto *listener = server->findChild<MyTcpServer *>();
    QSocketNotifier *accepting = nullptr;
    for (QSocketNotifier *notifier : server->findChildren<QSocketNotifier *>())
        if (notifier->socket() == listener->socketDescriptor())
            accepting = notifier;
    QVERIFY(accepting);

    // One descriptor left: the honest client's own socket takes it.
    DescriptorLimit limit;
    limit.exhaust(1);
    auto honest = std::make_unique<CramTcpClientXmlStream>(QStringLiteral("honest"));
    AuthSettings settings(Cram);
    settings.setCookie(cookie);
    honest->setAuthSettings(settings);
    honest->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    if (holders == QLatin1String("clients")) {
        QTRY_VERIFY_WITH_TIMEOUT(!accepting->isEnabled(), 10000);
        QCOMPARE(established.count(), establishedBefore);
        QCOMPARE(closed.count(), 0);
        // A client goes, and with it a descriptor: the connection is taken.
        clients[0].reset();
    }
    QTRY_COMPARE_WITH_TIMEOUT(established.count(), establishedBefore + 1, 10000);
    if (!reason.isNull()) {
        QVERIFY(!closed.isEmpty());
        QCOMPARE(closed.at(0).at(0).toInt(), -1);
        QCOMPARE(closed.at(0).at(2).toString(), reason);
    }
    limit.restore();
}

// Established clients hold descriptors for good: the bounds in force shrink as they come, so
// that the handshakes and the connections waiting fit in what is left.
void tst_StreamServer::boundsFollowClients()
{
    QCOMPARE(server->handshakeSlots(), server->maxHandshakes());
    QCOMPARE(server->waitingSlots(), server->maxWaitingConnections());
    DescriptorLimit limit(24);
    clients.push_back(connectClient());
    QCOMPARE(server->clientCount(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(server->waitingSlots() < server->maxWaitingConnections(), 5000);
    const int free = server->waitingSlots();
    // Nothing waits or shakes hands: the room has all of it, the handshakes two parts of three.
    QCOMPARE(server->handshakeSlots(), qMax(1, free * 2 / 3));
    // Each client holds two here: its own end and the server's.
    for (int i = 0; i < 3; ++i)
        clients.push_back(connectClient());
    QCOMPARE(server->clientCount(), 4);
    QTRY_VERIFY_WITH_TIMEOUT(server->waitingSlots() <= free - 6, 5000);
    limit.restore();
    clients.clear();
    QTRY_COMPARE_WITH_TIMEOUT(server->waitingSlots(), server->maxWaitingConnections(), 5000);
    QCOMPARE(server->handshakeSlots(), server->maxHandshakes());
}

// The limit lowered from outside while connections wait (as prlimit does): the server notices
// by itself, lets go of the connections that no longer fit, and grows its bounds again when the
// limit is raised.
void tst_StreamServer::boundsFollowALoweredLimit()
{
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 6; ++i) {
        silent.push_back(rawConnection(server->serverPort()));
        QVERIFY(silent.back()->waitForConnected(5000));
    }
    QTRY_COMPARE_WITH_TIMEOUT(server->waitingConnections(), 6, 5000);
    // Counted without opening anything: at the lowered limit nothing can be opened.
    DescriptorTable table;
    // Three fewer than are open.
    DescriptorLimit limit;
    const int lowered = table.openCount() - 3;
    limit.set(lowered);
    QTRY_VERIFY_WITH_TIMEOUT(table.openCount() <= lowered, 5000);
    const int kept = server->waitingConnections();
    QVERIFY2(kept > 0 && kept <= 3, qPrintable(QString::number(kept)));
    QCOMPARE(closed.count(), 6 - kept);
    for (const QList<QVariant> &end : qAsConst(closed))
        QCOMPARE(end.at(2).toString(), CramHandshake::crowdedOut);
    // The room holds what fits and no more; the handshakes would have two parts of three.
    QCOMPARE(server->waitingSlots(), kept);
    QCOMPARE(server->handshakeSlots(), qMax(1, kept * 2 / 3));
    limit.restore();
    QTRY_COMPARE_WITH_TIMEOUT(server->waitingSlots(), server->maxWaitingConnections(), 5000);
    QCOMPARE(server->handshakeSlots(), server->maxHandshakes());
}

// A connecting stream used again after a whole handshake starts a new one on a new connection.
void tst_StreamServer::clientConnectsAgain()
{
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    clients.push_back(connectClient());
    CramTcpClientXmlStream *client = clients[0].get();
    QSignalSpy received(client, &XmlStream::receiveMessage);
    server->sendMessage(0, QStringLiteral("<first/>"));
    QVERIFY(received.wait(5000));
    client->close();
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 5000);
    QSignalSpy messages(server.get(), &XmlStreamServer::receiveMessage);
    client->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    client->sendMessage(QStringLiteral("<early/>"));
    QTRY_COMPARE_WITH_TIMEOUT(established.count(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, 5000);
    QCOMPARE(messages.at(0).at(0).toInt(), 1);
    QCOMPARE(messages.at(0).at(1).toString(), QStringLiteral("<early/>"));
    server->sendMessage(1, QStringLiteral("<second/>"));
    QVERIFY(received.wait(5000));
    QCOMPARE(received.last().at(0).toString(), QStringLiteral("<second/>"));
}

// A second connection that fails before any message ends early, and the reason the server gave
// for the first one is not the second one's (nor sent to a peer as its own).
void tst_StreamServer::failedReconnectEndsEarly()
{
    clients.push_back(connectClient());
    CramTcpClientXmlStream *client = clients[0].get();
    QSignalSpy received(client, &XmlStream::receiveMessage);
    QSignalSpy disconnected(client, &XmlStream::disconnected);
    server->sendMessage(0, QStringLiteral("<first/>"));
    QVERIFY(received.wait(5000));
    server->closeClient(0, QStringLiteral("first"));
    QVERIFY(disconnected.count() == 1 || disconnected.wait(5000));
    QCOMPARE(client->closeReason(), QStringLiteral("first"));

    // A port that nobody listens on any more.
    QTcpServer gone;
    QVERIFY(gone.listen(QHostAddress::LocalHost));
    const quint16 port = gone.serverPort();
    gone.close();
    QSignalSpy early(client, &XmlStream::disconnectedEarly);
    client->connectToHost(QStringLiteral("127.0.0.1"), port);
    QVERIFY(early.wait(5000));
    QCOMPARE(early.count(), 1);
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(client->closeReason() != QStringLiteral("first"));
}

// The messages of a connection, in the order they went, from a communications log: the time
// attribute taken out, other lines (debug records, the document's frame) left aside.
static QStringList loggedMessages(const QString &file)
{
    QFile log(file);
    if (!log.open(QIODevice::ReadOnly))
        return {QStringLiteral("cannot read ") + file};
    QStringList messages;
    const QRegularExpression time(QStringLiteral(" time=\"\\d+\\.\\d{9}\""));
    for (const QByteArray &line : log.readAll().split('\n'))
        if (line.startsWith("<command") || line.startsWith("<response") ||
            line.startsWith("<replenishQuota") || line.startsWith("<close") ||
            line.startsWith("<ack"))
            messages << QString::fromUtf8(line).remove(time);
    return messages;
}

// A communications log on the server and one on a client: the server's lines carry the
// connection's number, and none for a broadcast; the client's none at all. The control messages
// (grants of quota, the close request and its answer) are in neither.
void tst_StreamServer::communicationsLogs()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString serverLog = directory.filePath(QStringLiteral("server.xml"));
    const QString clientLog = directory.filePath(QStringLiteral("client.xml"));
    server->startLog(serverLog, 0);
    QVERIFY(server->isOpen());
    server->setQuantum(1000);
    // Connection 0 is another client's; the logged one is 1.
    clients.push_back(connectClient());
    clients.push_back(connectClient());
    CramTcpClientXmlStream *client = clients[1].get();
    client->startLog(clientLog, 0);
    QSignalSpy toClient(client, &XmlStream::receiveMessage);
    QSignalSpy toServer(server.get(), &XmlStreamServer::receiveMessage);
    server->sendMessage(1, QStringLiteral("<response id=\"1\"/>"));
    QVERIFY(toClient.wait(5000));
    // Without quota: the client asks for a grant first.
    client->sendQuotaLimitedMessage(QStringLiteral("<command id=\"2\"/>"), true);
    QVERIFY(toServer.wait(5000));
    QCOMPARE(toServer.last().at(0).toInt(), 1);
    server->broadcastMessage(QStringLiteral("<response all=\"1\"/>"));
    QTRY_COMPARE_WITH_TIMEOUT(toClient.count(), 2, 5000);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    server->closeClient(1, QStringLiteral("done"));
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!client->isOpen(), 5000);
    server->closeLog();
    client->closeLog();
    QCOMPARE(loggedMessages(serverLog),
             (QStringList {QStringLiteral("<response fd=\"1\" id=\"1\"/>"),
                           QStringLiteral("<command fd=\"1\" id=\"2\"/>"),
                           QStringLiteral("<response all=\"1\"/>")}));
    QCOMPARE(loggedMessages(clientLog),
             (QStringList {QStringLiteral("<response id=\"1\"/>"),
                           QStringLiteral("<command id=\"2\"/>"),
                           QStringLiteral("<response all=\"1\"/>")}));
}

QTEST_GUILESS_MAIN(tst_StreamServer)
#include "tst_streamserver.moc"
