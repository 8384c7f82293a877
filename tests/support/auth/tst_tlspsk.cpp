#include "capturedmessages.h"
#include "cramtcpxmlstream.h"
#include "environmentguard.h"
#include "environmentsettings.h"
#include "qiodevicexmlstream.h"
#include "streamfactories.h"
#include "tlspskxmlstream.h"
#include "xmlstreamserver.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Streams over TLS with the session cookie as pre-shared key: between our own ends, and with
// OpenSSL's s_server and s_client as the other end, on 127.0.0.1.
class tst_TlsPsk : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void factories();
    void ourEnds_data();
    void ourEnds();
    void wrongKey();
    void cookieThatIsNoKey();
    void kindsThatDoNotMatch_data();
    void kindsThatDoNotMatch();
    void debugLines();
    void silentConnectionLetGo();
    void slowPeerBoundedOverall_data();
    void slowPeerBoundedOverall();
    void abortThenConnect();
    void queueDroppedWithTheAttempt_data();
    void queueDroppedWithTheAttempt();
    void againstOpensslServer();
    void opensslClientAgainstUs_data();
    void opensslClientAgainstUs();
    void noDelayInForce_data();
    void noDelayInForce();
    void waitInsideAHandler_data();
    void waitInsideAHandler();
    void waitAfterADelivery_data();
    void waitAfterADelivery();
    void aPeerThatNeverReads_data();
    void aPeerThatNeverReads();
    void bothEndsOweMuchAtOnce_data();
    void bothEndsOweMuchAtOnce();

private:
    // A client of the mode connected to a server of the same mode, both ends attached: one
    // message each way has gone through.
    std::unique_ptr<TcpClientXmlStream> connectedPair(AuthMode mode);

    void startServer(AuthMode mode, const QString &serverCookie);
    std::unique_ptr<TcpClientXmlStream> client(AuthMode mode, const QString &clientCookie);

    QString cookie;
    std::unique_ptr<TcpXmlStreamServer> server;
    EnvironmentGuard environment;
};

void tst_TlsPsk::init()
{
    cookie = QString::fromLatin1(AuthSettings(TlsPsk).generateCookie());
    environment.set("ORVEX_HANDSHAKE_TIMEOUT", "2");
    EnvironmentCache::invalidate();
}

void tst_TlsPsk::cleanup()
{
    server.reset();
    environment.restore();
    EnvironmentCache::invalidate();
}

void tst_TlsPsk::startServer(AuthMode mode, const QString &serverCookie)
{
    server = std::make_unique<TcpXmlStreamServer>(QStringLiteral("server"));
    AuthSettings settings(mode);
    settings.setCookie(serverCookie);
    server->setAuthSettings(settings);
    server->setAcceptingClients(true);
    QVERIFY(server->listen());
}

std::unique_ptr<TcpClientXmlStream> tst_TlsPsk::client(AuthMode mode, const QString &clientCookie)
{
    AuthSettings settings(mode);
    settings.setCookie(clientCookie);
    return std::unique_ptr<TcpClientXmlStream>(
            createClientStream(settings, QStringLiteral("client")));
}

// The factories choose by mode for the connecting end and by socket type for the accepting end,
// and hand the settings over.
void tst_TlsPsk::factories()
{
    for (AuthMode mode : {Off, Cram, CramPort}) {
        AuthSettings settings(mode);
        settings.setCookie(QStringLiteral("abcd"));
        std::unique_ptr<TcpClientXmlStream> stream(
                createClientStream(settings, QStringLiteral("c")));
        QVERIFY(qobject_cast<CramTcpClientXmlStream *>(stream.get()));
        QCOMPARE(stream->authSettings().cookie(), QByteArray("abcd"));
        QCOMPARE(int(stream->authSettings().mode()), int(mode));
    }
    std::unique_ptr<TcpClientXmlStream> tls(
            createClientStream(AuthSettings(TlsPsk), QStringLiteral("c")));
    QVERIFY(qobject_cast<TlsPskClientXmlStream *>(tls.get()));
    std::unique_ptr<TcpClientXmlStream> fresh(
            createClientStream(AuthSettings(), QStringLiteral("c")));
    QVERIFY(qobject_cast<TlsPskClientXmlStream *>(fresh.get()));

    auto *plain = new QTcpSocket;
    std::unique_ptr<TcpServerClientXmlStream> accepting(
            createServerClientStream(AuthSettings(TlsPsk), QStringLiteral("s"), plain, nullptr));
    plain->setParent(accepting.get());
    QVERIFY(qobject_cast<CramTcpServerClientXmlStream *>(accepting.get()));
    auto *encrypted = new QSslSocket;
    std::unique_ptr<TcpServerClientXmlStream> tlsAccepting(
            createServerClientStream(AuthSettings(Cram), QStringLiteral("s"), encrypted, nullptr));
    encrypted->setParent(tlsAccepting.get());
    QVERIFY(qobject_cast<TlsPskServerClientXmlStream *>(tlsAccepting.get()));
    QCOMPARE(int(tlsAccepting->authSettings().mode()), int(Cram));
}

// Our two ends agree on TLS with the cookie as key, whatever the environment says of TLS 1.3:
// messages go both ways, the first one sent before the handshake ended included.
void tst_TlsPsk::ourEnds_data()
{
    QTest::addColumn<bool>("tls13Psk");
    // Left to the toolkit, a Qt client offers TLS 1.3 without a key unless this is set.
    QTest::newRow("QT_USE_TLS_1_3_PSK not set") << false;
    QTest::newRow("QT_USE_TLS_1_3_PSK set") << true;
}

void tst_TlsPsk::ourEnds()
{
    QFETCH(bool, tls13Psk);
    if (tls13Psk)
        environment.set("QT_USE_TLS_1_3_PSK", "1");
    else
        environment.unset("QT_USE_TLS_1_3_PSK");
    startServer(TlsPsk, cookie);
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    QSignalSpy received(server.get(), &XmlStreamServer::receiveMessage);
    std::unique_ptr<TcpClientXmlStream> stream = client(TlsPsk, cookie);
    QSignalSpy socketConnected(stream.get(), &TcpClientXmlStream::socketConnected);
    QSignalSpy connected(stream.get(), &XmlStream::connected);
    stream->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    stream->sendMessage(QStringLiteral("<early/>"));
    QTRY_COMPARE_WITH_TIMEOUT(established.count(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
    QCOMPARE(received.at(0).at(1).toString(), QStringLiteral("<early/>"));
    QCOMPARE(socketConnected.count(), 1);
    QCOMPARE(connected.count(), 1);
    QSignalSpy back(stream.get(), &XmlStream::receiveMessage);
    server->sendMessage(0, QStringLiteral("<welcome/>"));
    QVERIFY(back.wait(5000));
    QCOMPARE(back.at(0).at(0).toString(), QStringLiteral("<welcome/>"));
    auto *accepted = dynamic_cast<TcpServerClientXmlStream *>(server->clientStream(0));
    QVERIFY(accepted);
    QVERIFY(accepted->authSettings().cookie().isEmpty());
}

// Another cookie: the TLS handshake fails on both ends, each with its own text.
void tst_TlsPsk::wrongKey()
{
    startServer(TlsPsk, cookie);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    std::unique_ptr<TcpClientXmlStream> stream =
            client(TlsPsk, QString::fromLatin1(AuthSettings(TlsPsk).generateCookie()));
    QSignalSpy early(stream.get(), &XmlStream::disconnectedEarly);
    stream->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
    QCOMPARE(closed.at(0).at(0).toInt(), -1);
    QCOMPARE(closed.at(0).at(2).toString(), CramHandshake::badClientResponse);
    QTRY_COMPARE_WITH_TIMEOUT(early.count(), 1, 10000);
    QVERIFY2(stream->closeReason().startsWith(QLatin1String("error during handshake: '")),
             qPrintable(stream->closeReason()));
    QCOMPARE(server->clientCount(), 0);
}

// A cookie that is not clean hex, or too long for TLS, authenticates with nothing: the toolkit
// would otherwise skip the stray characters, or cut the key, and use another key in silence.
void tst_TlsPsk::cookieThatIsNoKey()
{
    QCOMPARE(TlsPskHandshake::keyOf("00ff"), QByteArray("\x00\xff", 2));
    QCOMPARE(TlsPskHandshake::keyOf("00FF"), QByteArray("\x00\xff", 2));
    QVERIFY(TlsPskHandshake::keyOf("00 ff").isEmpty());
    QVERIFY(TlsPskHandshake::keyOf("00f").isEmpty());
    QVERIFY(TlsPskHandshake::keyOf("zz").isEmpty());
    QVERIFY(TlsPskHandshake::keyOf(QByteArray(1026, 'a')).isEmpty());
    QCOMPARE(TlsPskHandshake::keyOf(QByteArray(1024, 'a')).size(), 512);

    // The same cookie with a stray character on both ends still lets nobody in.
    const QString spoiled = cookie.left(10) + QLatin1Char('x') + cookie.mid(10);
    startServer(TlsPsk, spoiled);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    CapturedMessages warnings(QtWarningMsg);
    std::unique_ptr<TcpClientXmlStream> stream = client(TlsPsk, spoiled);
    stream->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
    QCOMPARE(server->clientCount(), 0);
    QVERIFY(warnings.texts.join(QLatin1Char('\n')).contains(QLatin1String("is no key")));
}

void tst_TlsPsk::kindsThatDoNotMatch_data()
{
    QTest::addColumn<int>("serverMode");
    QTest::addColumn<int>("clientMode");
    QTest::newRow("challenge-response client, TLS server") << int(TlsPsk) << int(Cram);
    QTest::newRow("TLS client, challenge-response server") << int(Cram) << int(TlsPsk);
}

// One kind of client against the other kind of server: both ends fail, and the server lets go.
void tst_TlsPsk::kindsThatDoNotMatch()
{
    QFETCH(int, serverMode);
    QFETCH(int, clientMode);
    startServer(AuthMode(serverMode), cookie);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    std::unique_ptr<TcpClientXmlStream> stream = client(AuthMode(clientMode), cookie);
    QSignalSpy early(stream.get(), &XmlStream::disconnectedEarly);
    stream->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
    QCOMPARE(closed.at(0).at(0).toInt(), -1);
    QTRY_COMPARE_WITH_TIMEOUT(early.count(), 1, 10000);
    QVERIFY(!stream->isOpen());
    QCOMPARE(server->clientCount(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(server->handshakesInProgress(), 0, 5000);
}

// Under DEBUG_TLS_PSK both ends tell each step; every server line carries the number of
// connections accepted so far, as it is when the line is written.
void tst_TlsPsk::debugLines()
{
    environment.set("ORVEX_DEBUG_TLS_PSK", "yes");
    EnvironmentCache::invalidate();
    startServer(TlsPsk, cookie);
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    const int before = TlsPskServerClientXmlStream::connectionCount();
    CapturedMessages debug(QtDebugMsg);
    std::unique_ptr<TcpClientXmlStream> first = client(TlsPsk, cookie);
    first->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(established.count(), 1, 10000);
    // A connection that has begun its hello and says no more: its handshake is still running
    // when the next one comes.
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, server->serverPort());
    QVERIFY(silent.waitForConnected(5000));
    silent.write("\x16\x03\x01");
    QTRY_COMPARE_WITH_TIMEOUT(server->handshakesInProgress(), 1, 10000);
    std::unique_ptr<TcpClientXmlStream> second = client(TlsPsk, cookie);
    second->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(established.count(), 2, 10000);
    silent.abort();
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
    const QString one = QString::number(before + 1);
    const QString two = QString::number(before + 2);
    const QString three = QString::number(before + 3);
    const QStringList lines = debug.texts;
    const QString all = lines.join(QLatin1Char('\n'));
    QVERIFY(lines.contains(
            QStringLiteral("Client: Connect to host 127.0.0.1:%1").arg(server->serverPort())));
    QVERIFY(lines.contains(
            QStringLiteral("Client: PSK authentication requested %1 (TlsPskClientXmlStream)")
                    .arg(cookie)));
    for (const QString &count : {one, two, three}) {
        QVERIFY(all.contains(
                QStringLiteral("Server (%1): New incoming connection on ").arg(count)));
        QVERIFY(lines.contains(QStringLiteral("Server (%1): Initiate TLS handshake").arg(count)));
    }
    QVERIFY(lines.contains(QStringLiteral("Server (%1): Socket encrypted").arg(one)));
    QVERIFY(lines.contains(
            QStringLiteral("Server (%1): PSK authentication requested %2").arg(three, cookie)));
    // Once the third connection came, every server line prints its count: the silent
    // connection's end among them, though it was the second to come.
    const int thirdCame =
            lines.indexOf(QStringLiteral("Server (%1): Initiate TLS handshake").arg(three));
    QVERIFY(thirdCame >= 0);
    for (int i = thirdCame; i < lines.size(); ++i)
        if (lines.at(i).startsWith(QLatin1String("Server (")))
            QVERIFY2(lines.at(i).startsWith(QStringLiteral("Server (%1)").arg(three)),
                     qPrintable(lines.at(i)));
    QVERIFY(all.contains(QStringLiteral("Server (%1): Socket error '").arg(three)));
    QVERIFY(!all.contains(QStringLiteral("Server (%1): Socket error '").arg(two)));
    QVERIFY(all.contains(QLatin1String("Client: Socket encrypted with ")));
}

// A connection that never starts its TLS handshake is let go at the handshake's deadline.
void tst_TlsPsk::silentConnectionLetGo()
{
    startServer(TlsPsk, cookie);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    QTcpSocket silent;
    silent.connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    QVERIFY(silent.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
    QCOMPARE(closed.at(0).at(2).toString(), CramHandshake::timedOut);
    QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QAbstractSocket::UnconnectedState, 5000);
}

void tst_TlsPsk::slowPeerBoundedOverall_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("trickling");
    for (const AuthMode mode : {Cram, TlsPsk}) {
        const char *kind = mode == Cram ? "challenge-response" : "TLS";
        QTest::newRow(
                qPrintable(QStringLiteral("%1, a byte and then silence").arg(QLatin1String(kind))))
                << int(mode) << false;
        QTest::newRow(qPrintable(
                QStringLiteral("%1, a byte every quarter of a second").arg(QLatin1String(kind))))
                << int(mode) << true;
    }
}

// The handshake's limits: silence ends it after the idle limit (2 s here), a peer that keeps
// sending is kept past it, and still let go at the overall limit (5 s here), however it talks.
// The times are lower bounds, which a slow machine cannot make fail.
void tst_TlsPsk::slowPeerBoundedOverall()
{
    QFETCH(int, mode);
    QFETCH(bool, trickling);
    environment.set("ORVEX_HANDSHAKE_TOTAL_TIMEOUT", "5");
    EnvironmentCache::invalidate();
    startServer(AuthMode(mode), cookie);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    // The start of what each kind's client says first: hex digits of a challenge, or a TLS
    // record that announces a client hello of 512 bytes.
    const QByteArray opening = AuthMode(mode) == Cram ? QByteArray("0123456789abcdef0123456789")
                                                      : QByteArray("\x16\x03\x01\x02\x00", 5);
    const QByteArray filler = AuthMode(mode) == Cram ? QByteArray("0") : QByteArray("\x01", 1);
    QTcpSocket peer;
    peer.connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    QVERIFY(peer.waitForConnected(5000));
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    QTimer trickle;
    connect(&trickle, &QTimer::timeout, [&] {
        peer.write(sent < opening.size() ? opening.mid(sent, 1) : filler);
        ++sent;
    });
    peer.write(opening.left(1));
    ++sent;
    if (trickling)
        trickle.start(250);
    if (trickling) {
        // Past the idle limit, still there.
        QTest::qWait(3000);
        QCOMPARE(closed.count(), 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
    const qint64 after = clock.elapsed();
    trickle.stop();
    QCOMPARE(closed.at(0).at(2).toString(), CramHandshake::timedOut);
    QVERIFY2(after >= (trickling ? 4500 : 1800), qPrintable(QString::number(after)));
    if (!trickling)
        QVERIFY2(after < 4500, qPrintable(QString::number(after)));
    QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QAbstractSocket::UnconnectedState, 5000);
}

// An attempt given up at once: its socket is replaced, nothing of it reaches the next one,
// which connects on the new socket.
void tst_TlsPsk::abortThenConnect()
{
    startServer(TlsPsk, cookie);
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    std::unique_ptr<TcpClientXmlStream> stream = client(TlsPsk, cookie);
    stream->abortConnection();
    QSignalSpy early(stream.get(), &XmlStream::disconnectedEarly);
    QSignalSpy connected(stream.get(), &XmlStream::connected);
    stream->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    stream->abortConnection();
    stream->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(established.count() >= 1, 10000);
    QTest::qWait(300);
    QCOMPARE(connected.count(), 1);
    QCOMPARE(early.count(), 0);
    QVERIFY(stream->isOpen());
}

void tst_TlsPsk::queueDroppedWithTheAttempt_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("end");
    for (const AuthMode mode : {Cram, TlsPsk}) {
        const char *kind = mode == Cram ? "challenge-response" : "TLS";
        for (const char *end : {"failed handshake", "abort", "connect again"})
            QTest::newRow(qPrintable(
                    QStringLiteral("%1, %2").arg(QLatin1String(kind), QLatin1String(end))))
                    << int(mode) << QString::fromLatin1(end);
    }
}

// Messages sent while an attempt to connect was under way belong to that attempt: when it fails,
// is aborted or is replaced by another connectToHost(), they are dropped, and the next
// connection, perhaps to another server, carries only what was sent for it.
void tst_TlsPsk::queueDroppedWithTheAttempt()
{
    QFETCH(int, mode);
    QFETCH(QString, end);
    startServer(AuthMode(mode), cookie);
    QSignalSpy received(server.get(), &XmlStreamServer::receiveMessage);
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    std::unique_ptr<TcpClientXmlStream> stream = client(AuthMode(mode), cookie);
    std::unique_ptr<TcpXmlStreamServer> other;
    if (end == QLatin1String("failed handshake")) {
        // Another server, which knows another cookie.
        other = std::make_unique<TcpXmlStreamServer>(QStringLiteral("other"));
        const AuthMode kind = AuthMode(mode);
        AuthSettings settings(kind);
        settings.setCookie(QString::fromLatin1(AuthSettings(kind).generateCookie()));
        other->setAuthSettings(settings);
        other->setAcceptingClients(true);
        QVERIFY(other->listen());
        QSignalSpy early(stream.get(), &XmlStream::disconnectedEarly);
        stream->connectToHost(QStringLiteral("127.0.0.1"), other->serverPort());
        stream->sendMessage(QStringLiteral("<stale/>"));
        QVERIFY(early.wait(10000));
    } else {
        stream->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
        stream->sendMessage(QStringLiteral("<stale/>"));
        if (end == QLatin1String("abort"))
            stream->abortConnection();
    }
    stream->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    stream->sendMessage(QStringLiteral("<fresh/>"));
    QTRY_VERIFY_WITH_TIMEOUT(received.count() >= 1, 10000);
    // Time for anything stale to follow.
    QTest::qWait(300);
    QCOMPARE(received.count(), 1);
    QCOMPARE(received.at(0).at(1).toString(), QStringLiteral("<fresh/>"));
    QCOMPARE(received.at(0).at(0).toInt(), established.last().at(0).toInt());
}

namespace {

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

bool haveOpenssl()
{
    return !QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty();
}

} // namespace

// Our connecting end against openssl s_server with the key: a message each way.
void tst_TlsPsk::againstOpensslServer()
{
    if (!haveOpenssl())
        QFAIL("openssl is not installed (tools/install-deps.sh installs it)");
    const quint16 port = freePort();
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  QStringList {QStringLiteral("s_server"), QStringLiteral("-nocert"),
                               QStringLiteral("-quiet"), QStringLiteral("-naccept"),
                               QStringLiteral("1"), QStringLiteral("-accept"),
                               QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-psk"),
                               cookie, QStringLiteral("-psk_identity"),
                               QString::fromLatin1(TlsPskHandshake::identity)});
    QVERIFY(openssl.waitForStarted(10000));
    std::unique_ptr<TcpClientXmlStream> stream = client(TlsPsk, cookie);
    QSignalSpy connected(stream.get(), &XmlStream::connected);
    QElapsedTimer timer;
    timer.start();
    // s_server may need a moment before it listens.
    while (connected.isEmpty() && timer.elapsed() < 15000) {
        stream->connectToHost(QStringLiteral("127.0.0.1"), port);
        connected.wait(1000);
    }
    QCOMPARE(connected.count(), 1);
    stream->sendMessage(QStringLiteral("<to-openssl/>"));
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += openssl.readAllStandardOutput()).contains("<to-openssl/>"),
                             10000);
    QSignalSpy back(stream.get(), &XmlStream::receiveMessage);
    openssl.write("<ZUV_MESSAGE><from-openssl/></ZUV_MESSAGE>\n");
    QVERIFY(back.wait(10000));
    QCOMPARE(back.at(0).at(0).toString(), QStringLiteral("<from-openssl/>"));
    openssl.kill();
    openssl.waitForFinished(5000);
}

void tst_TlsPsk::opensslClientAgainstUs_data()
{
    QTest::addColumn<QString>("identity");
    QTest::addColumn<bool>("rightKey");
    QTest::newRow("the streams' identity")
            << QString::fromLatin1(TlsPskHandshake::identity) << true;
    QTest::newRow("another identity, the right key") << QStringLiteral("someone-else") << true;
    QTest::newRow("the wrong key") << QString::fromLatin1(TlsPskHandshake::identity) << false;
}

// openssl s_client against our server: in with the key whatever its identity, out without it.
void tst_TlsPsk::opensslClientAgainstUs()
{
    if (!haveOpenssl())
        QFAIL("openssl is not installed (tools/install-deps.sh installs it)");
    QFETCH(QString, identity);
    QFETCH(bool, rightKey);
    startServer(TlsPsk, cookie);
    QSignalSpy received(server.get(), &XmlStreamServer::receiveMessage);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    const QString key =
            rightKey ? cookie : QString::fromLatin1(AuthSettings(TlsPsk).generateCookie());
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  QStringList {QStringLiteral("s_client"), QStringLiteral("-quiet"),
                               QStringLiteral("-connect"),
                               QStringLiteral("127.0.0.1:%1").arg(server->serverPort()),
                               QStringLiteral("-psk"), key, QStringLiteral("-psk_identity"),
                               identity});
    QVERIFY(openssl.waitForStarted(10000));
    if (rightKey) {
        QTRY_COMPARE_WITH_TIMEOUT(established.count(), 1, 10000);
        openssl.write("<ZUV_MESSAGE><from-openssl/></ZUV_MESSAGE>\n");
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
        QCOMPARE(received.at(0).at(1).toString(), QStringLiteral("<from-openssl/>"));
        server->sendMessage(0, QStringLiteral("<to-openssl/>"));
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT(
                (output += openssl.readAllStandardOutput()).contains("<to-openssl/>"), 10000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
        QCOMPARE(closed.at(0).at(2).toString(), CramHandshake::badClientResponse);
        QCOMPARE(established.count(), 0);
    }
    openssl.kill();
    openssl.waitForFinished(5000);
}

std::unique_ptr<TcpClientXmlStream> tst_TlsPsk::connectedPair(AuthMode mode)
{
    startServer(mode, cookie);
    if (!server)
        return nullptr;
    QSignalSpy received(server.get(), &XmlStreamServer::receiveMessage);
    std::unique_ptr<TcpClientXmlStream> stream = client(mode, cookie);
    QSignalSpy back(stream.get(), &XmlStream::receiveMessage);
    stream->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    stream->sendMessage(QStringLiteral("<hello/>"));
    if (!QTest::qWaitFor([&] { return received.count() == 1; }, 10000))
        return nullptr;
    server->sendMessage(0, QStringLiteral("<hello/>"));
    if (!QTest::qWaitFor([&] { return back.count() == 1; }, 10000))
        return nullptr;
    return stream;
}

namespace {

// The two kinds of TCP stream, as rows of a column "mode".
void bothKindsOfStream()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("challenge-response") << int(Cram);
    QTest::newRow("TLS") << int(TlsPsk);
}

int noDelayOf(const QAbstractSocket *socket)
{
    int on = -1;
    socklen_t size = sizeof on;
    if (!socket ||
        ::getsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0)
        return -1;
    return on;
}

} // namespace

void tst_TlsPsk::noDelayInForce_data()
{
    bothKindsOfStream();
}

// A stream starts out sending interactive messages at once, and says so of its socket: the
// socket's own default would hold a small message back until the peer acknowledges the last.
// A quota-limited batch turns it off, the next interactive message on again.
void tst_TlsPsk::noDelayInForce()
{
    QFETCH(int, mode);
    std::unique_ptr<TcpClientXmlStream> stream = connectedPair(AuthMode(mode));
    QVERIFY(stream);
    auto *accepted = dynamic_cast<TcpXmlStream *>(server->clientStream(0));
    QVERIFY(accepted);
    QCOMPARE(noDelayOf(accepted->socket()), 1);
    QCOMPARE(noDelayOf(stream->socket()), 1);
    stream->setQuota(1 << 20);
    stream->sendQuotaLimitedMessage(QStringLiteral("<batched/>"), true);
    QCOMPARE(noDelayOf(stream->socket()), 0);
    stream->sendMessage(QStringLiteral("<interactive/>"));
    QCOMPARE(noDelayOf(stream->socket()), 1);
}

namespace {

// A stream server in a thread of its own, since the client's waits hold the test's thread. It
// answers "<hello/>" with "<ask/>" and "<greet/>" with "<welcome/>" at once, and "<question/>"
// with "<answer/>" after 300 ms, so that a wait for the answer begins before it is on its way.
class ThreadedServer
{
public:
    explicit ThreadedServer(const AuthSettings &settings)
    {
        QObject::connect(&serving, &QThread::started, [this, settings] {
            auto *peer = new TcpXmlStreamServer(QStringLiteral("server"));
            context = peer;
            peer->setAuthSettings(settings);
            peer->setAcceptingClients(true);
            QObject::connect(peer, &XmlStreamServer::receiveMessage, peer,
                             [peer](int id, const QString &message) {
                                 if (message == QLatin1String("<hello/>"))
                                     peer->sendMessage(id, QStringLiteral("<ask/>"));
                                 if (message == QLatin1String("<greet/>"))
                                     peer->sendMessage(id, QStringLiteral("<welcome/>"));
                                 if (message == QLatin1String("<question/>"))
                                     QTimer::singleShot(300, peer, [peer, id] {
                                         peer->sendMessage(id, QStringLiteral("<answer/>"));
                                     });
                             });
            port = peer->listen() ? int(peer->serverPort()) : -1;
        });
        serving.start();
    }
    ~ThreadedServer()
    {
        if (QObject *peer = context.load())
            QMetaObject::invokeMethod(
                    peer, [peer] { delete peer; }, Qt::BlockingQueuedConnection);
        serving.quit();
        serving.wait();
    }
    // The port once listening, -1 when listening failed; waits up to five seconds.
    int waitForPort()
    {
        QElapsedTimer timer;
        timer.start();
        while (port == 0 && timer.elapsed() < 5000)
            QThread::msleep(5);
        return port;
    }

private:
    std::atomic<int> port {0};
    std::atomic<QObject *> context {nullptr};
    QThread serving;
};

} // namespace

void tst_TlsPsk::waitInsideAHandler_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("earlier");
    QTest::newRow("challenge-response") << int(Cram) << false;
    QTest::newRow("TLS") << int(TlsPsk) << false;
    QTest::newRow("challenge-response, after an earlier delivery") << int(Cram) << true;
    QTest::newRow("TLS, after an earlier delivery") << int(TlsPsk) << true;
}

// A handler asks and waits for the answer inside the delivery of a message (a close does the
// same for the peer's answer to its request). Over TLS the answer comes through a socket that
// would be inside its own ready-read report: it must be decrypted at once. A message delivered
// earlier from the event loop does not end the wait before the answer is in.
void tst_TlsPsk::waitInsideAHandler()
{
    QFETCH(int, mode);
    QFETCH(bool, earlier);
    AuthSettings settings {AuthMode(mode)};
    settings.setCookie(cookie);
    std::unique_ptr<TcpClientXmlStream> stream;
    ThreadedServer peer(settings);
    // Whatever the outcome, the client goes before the server.
    const auto stop = qScopeGuard([&] { stream.reset(); });
    const int port = peer.waitForPort();
    QVERIFY(port > 0);
    stream = client(AuthMode(mode), cookie);
    QStringList order;
    bool answered = false;
    qint64 waited = 0;
    connect(stream.get(), &XmlStream::receiveMessage, this, [&](const QString &message) {
        order << message;
        if (message == QLatin1String("<ask/>")) {
            stream->sendMessage(QStringLiteral("<question/>"));
            QElapsedTimer waiting;
            waiting.start();
            answered = stream->waitForMessage(30000);
            waited = waiting.elapsed();
            order << QStringLiteral("waited");
        }
    });
    stream->connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    QStringList expected;
    if (earlier) {
        stream->sendMessage(QStringLiteral("<greet/>"));
        QTRY_COMPARE_WITH_TIMEOUT(order, QStringList {QStringLiteral("<welcome/>")}, 20000);
        expected << QStringLiteral("<welcome/>");
    }
    stream->sendMessage(QStringLiteral("<hello/>"));
    expected << QStringLiteral("<ask/>") << QStringLiteral("<answer/>") << QStringLiteral("waited");
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), expected.size(), 40000);
    QVERIFY(answered);
    // The answer is here within milliseconds: the wait ends with it, not by its own limit (after
    // which the toolkit decrypts what its socket holds, so the message would come all the same).
    QVERIFY2(waited < 15000, qPrintable(QStringLiteral("waited %1 ms").arg(waited)));
    QCOMPARE(order, expected);
}

void tst_TlsPsk::waitAfterADelivery_data()
{
    bothKindsOfStream();
}

// A wait from the top, after a message was delivered from the event loop: it returns once the
// awaited message has been delivered, and that message is delivered once.
void tst_TlsPsk::waitAfterADelivery()
{
    QFETCH(int, mode);
    AuthSettings settings {AuthMode(mode)};
    settings.setCookie(cookie);
    std::unique_ptr<TcpClientXmlStream> stream;
    ThreadedServer peer(settings);
    const auto stop = qScopeGuard([&] { stream.reset(); });
    const int port = peer.waitForPort();
    QVERIFY(port > 0);
    stream = client(AuthMode(mode), cookie);
    QStringList delivered;
    connect(stream.get(), &XmlStream::receiveMessage, this,
            [&](const QString &message) { delivered << message; });
    stream->connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    stream->sendMessage(QStringLiteral("<greet/>"));
    QTRY_COMPARE_WITH_TIMEOUT(delivered, QStringList {QStringLiteral("<welcome/>")}, 20000);
    stream->sendMessage(QStringLiteral("<question/>"));
    QVERIFY(stream->waitForMessage(20000));
    QCOMPARE(delivered, (QStringList {QStringLiteral("<welcome/>"), QStringLiteral("<answer/>")}));
    // Whatever was queued for the socket's report finds nothing more to deliver.
    QTest::qWait(500);
    QCOMPARE(delivered, (QStringList {QStringLiteral("<welcome/>"), QStringLiteral("<answer/>")}));
}

void tst_TlsPsk::aPeerThatNeverReads_data()
{
    bothKindsOfStream();
}

namespace {

// What the server's end of a connection has not yet handed to the kernel, the encrypted bytes
// of a TLS socket included.
qint64 unsentBy(const XmlStreamServer *server, int id)
{
    const ServerClientXmlStream *part = server->clientStream(id);
    const auto *stream = part ? qobject_cast<const QIODeviceXmlStream *>(part->stream()) : nullptr;
    const auto *socket =
            stream ? qobject_cast<const QAbstractSocket *>(stream->writeDevice()) : nullptr;
    if (!socket)
        return -1;
    const auto *tls = qobject_cast<const QSslSocket *>(socket);
    return socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

// Whether the server's end of a connection reads from it: a socket it stopped reading from has
// a bound on what it reads ahead.
bool readsFrom(const XmlStreamServer *server, int id)
{
    const ServerClientXmlStream *part = server->clientStream(id);
    const auto *stream = part ? qobject_cast<const QIODeviceXmlStream *>(part->stream()) : nullptr;
    const auto *socket =
            stream ? qobject_cast<const QAbstractSocket *>(stream->readDevice()) : nullptr;
    return socket && socket->readBufferSize() == 0;
}

} // namespace

// A peer that sends, without asking for quota, and never reads the answers: the server stops
// reading from it once what it owes the peer is beyond the bound, so that it holds that and an
// answer or two, not what the peer sends. Once the peer reads, every answer comes, in order, and
// the quota the peer's messages then wait for is granted as before.
void tst_TlsPsk::aPeerThatNeverReads()
{
    QFETCH(int, mode);
    std::unique_ptr<TcpClientXmlStream> stream = connectedPair(AuthMode(mode));
    QVERIFY(stream);
    server->setQuantum(1 << 20);
    QSignalSpy received(server.get(), &XmlStreamServer::receiveMessage);
    connect(server.get(), &XmlStreamServer::receiveMessage,
            [this](int id, const QString &message) { server->sendMessage(id, message); });
    QAbstractSocket *socket = stream->socket();
    QVERIFY(socket);
    // The peer reads nothing more: its socket takes a byte and stops.
    disconnect(socket, &QIODevice::readyRead, stream.get(), nullptr);
    socket->setReadBufferSize(1);
    QStringList answers;
    connect(stream.get(), &XmlStream::receiveMessage,
            [&answers](const QString &message) { answers << message.left(20); });
    const QString payload(128 * 1024, QLatin1Char('p'));
    const int count = 80;
    for (int i = 0; i < count; ++i)
        stream->sendMessage(QStringLiteral("<m n=\"%1\">").arg(i, 2, 10, QLatin1Char('0')) +
                                    payload + QStringLiteral("</m>"),
                            false);
    stream->flush();
    QTRY_VERIFY_WITH_TIMEOUT(!readsFrom(server.get(), 0), 30000);
    const qint64 unsent = unsentBy(server.get(), 0);
    // The bound, the answer that crossed it, and its framing.
    QVERIFY2(unsent > QIODeviceXmlStream::controlBacklogLimit &&
                     unsent <= QIODeviceXmlStream::controlBacklogLimit + 2 * (payload.size() + 100),
             qPrintable(QString::number(unsent)));
    QVERIFY2(received.count() < count, qPrintable(QString::number(received.count())));
    // And it stays so: nothing more is taken from the peer while it reads nothing.
    const int taken = received.count();
    QTest::qWait(300);
    QCOMPARE(received.count(), taken);

    // The peer reads again: everything comes, and the server reads again.
    socket->setReadBufferSize(0);
    connect(socket, SIGNAL(readyRead()), stream.get(), SLOT(streamReadyRead()),
            Qt::QueuedConnection);
    QMetaObject::invokeMethod(stream.get(), "streamReadyRead", Qt::QueuedConnection);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), count, 60000);
    for (int i = 0; i < count; ++i)
        QCOMPARE(answers.at(i),
                 QStringLiteral("<m n=\"%1\">pppppppppp").arg(i, 2, 10, QLatin1Char('0')));
    QTRY_VERIFY_WITH_TIMEOUT(readsFrom(server.get(), 0), 10000);
    // Quota-limited messages: the first asks for quota, the server grants it, all go.
    for (int i = 0; i < 10; ++i)
        stream->sendQuotaLimitedMessage(QStringLiteral("<q n=\"%1\"/>").arg(i), true);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), count + 10, 30000);
    QCOMPARE(answers.last(), QStringLiteral("<q n=\"9\"/>"));
    QVERIFY(!stream->hasQueuedMessages());
}

void tst_TlsPsk::bothEndsOweMuchAtOnce_data()
{
    bothKindsOfStream();
}

// Both ends send 20 MB at once, the server its own message and the echo of the client's: each
// owes the other far beyond the bound before the other has read any of it. The server stops
// reading from a client that does not take its answers; the client reads on, so the server's
// answers drain and it reads again: all of it arrives, each way.
void tst_TlsPsk::bothEndsOweMuchAtOnce()
{
    QFETCH(int, mode);
    std::unique_ptr<TcpClientXmlStream> stream = connectedPair(AuthMode(mode));
    QVERIFY(stream);
    const int size = 20 * 1000 * 1000;
    const QString fromServer =
            QStringLiteral("<s>") + QString(size, QLatin1Char('s')) + QStringLiteral("</s>");
    const QString fromClient =
            QStringLiteral("<c>") + QString(size, QLatin1Char('c')) + QStringLiteral("</c>");
    QStringList atServer;
    connect(server.get(), &XmlStreamServer::receiveMessage,
            [this, &atServer](int id, const QString &message) {
                atServer << message.left(10);
                server->sendMessage(id, message);
            });
    QStringList atClient;
    connect(stream.get(), &XmlStream::receiveMessage, [&atClient](const QString &message) {
        atClient << message.left(10) + QString::number(message.size());
    });
    server->sendMessage(0, fromServer);
    stream->sendMessage(fromClient);
    QTRY_COMPARE_WITH_TIMEOUT(atClient.size(), 2, 60000);
    QCOMPARE(atServer, (QStringList {fromClient.left(10)}));
    QCOMPARE(atClient,
             (QStringList {fromServer.left(10) + QString::number(fromServer.size()),
                           fromClient.left(10) + QString::number(fromClient.size())}));
}

QTEST_GUILESS_MAIN(tst_TlsPsk)
#include "tst_tlspsk.moc"
