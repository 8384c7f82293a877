/*
 * Runs the challenge-response handshake of the XML stream server and client against a separate
 * Python peer, in both roles, reading what the peer reports as one JSON object at a time through
 * Peer::next. Before each test, init draws a fresh random cookie and sets a one-second handshake
 * timeout, and it invalidates the environment cache so the value is read again. After each test,
 * cleanup destroys the server before it restores the environment. Data rows pair peer options with
 * the outcome expected: acceptance with a name and type, a rejection reason on connectionClosed,
 * or disconnectedEarly with badServerResponse. Further tests cover a relay that changes the port,
 * an empty cookie, the order of debug lines and a server process that has run out of file
 * descriptors.
 */
#include "capturedmessages.h"
#include "cramdigest.h"
#include "crampeerprocess.h"
#include "cramtcpxmlstream.h"
#include "environmentguard.h"
#include "environmentsettings.h"
#include "xmlstreamserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <sys/resource.h>
#include <unistd.h>

// The challenge-response handshake against an independent peer (crampeer.py, written from the
// wire format alone), in both directions: our server with the peer as client, our client with
// the peer as server.
class tst_CramStream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Fails the whole case at once when python3 is not on the path, rather than failing each test
    // function on its own; the flood in honestPeerWithoutDescriptors also starts python3 directly.
    void initTestCase();
    // Qt Test calls init before each test function and cleanup after it, so every function starts
    // with its own cookie and a fresh environment.
    void init();
    void cleanup();
    void serverAcceptsAPeer_data();
    void serverAcceptsAPeer();
    void serverRejectsAPeer_data();
    void serverRejectsAPeer();
    void serverLetsGoOfASilentPeer();
    void clientWithAPeerServer_data();
    void clientWithAPeerServer();
    void portThroughARelay_data();
    void portThroughARelay();
    void emptyCookieRefused();
    void honestPeerWithoutDescriptors();
    void debugOutput();

private:
    // A server of the mode with the test's cookie, accepting and listening.
    bool startServer(AuthMode mode);

    // Drawn again in init for each test function and passed to the peer as its --cookie argument,
    // so no test can pass with a cookie left over from another.
    QString cookie;
    // Owned here so cleanup can destroy it between tests; startServer and emptyCookieRefused
    // replace it.
    std::unique_ptr<TcpXmlStreamServer> server;
    // Holds the variables the tests set; restore in cleanup undoes every set of the current test
    // function.
    EnvironmentGuard environment;
};

namespace {

// Turns C string literals into a QStringList, so data rows can spell out peer arguments briefly.
QStringList strings(std::initializer_list<const char *> list)
{
    QStringList result;
    for (const char *text : list)
        result << QString::fromUtf8(text);
    return result;
}

} // namespace

// Returns listen's result so callers can wrap it in QVERIFY; the mode, the cookie and acceptance
// of clients are all in place before listening begins.
bool tst_CramStream::startServer(AuthMode mode)
{
    server = std::make_unique<TcpXmlStreamServer>(QStringLiteral("server"));
    AuthSettings settings(mode);
    settings.setCookie(cookie);
    server->setAuthSettings(settings);
    server->setAcceptingClients(true);
    return server->listen();
}

void tst_CramStream::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        QFAIL("python3 is needed for the independent peer (tools/install-deps.sh installs it)");
}

void tst_CramStream::init()
{
    // randomHex gives bytes, and the peer and AuthSettings take the cookie as text, hence the
    // Latin-1 conversion.
    cookie = QString::fromLatin1(AuthSettings::randomHex(32));
    // A short timeout keeps the silent-peer test quick; tests that need silent connections to stay
    // open set a larger value themselves.
    environment.set("ORVEX_HANDSHAKE_TIMEOUT", "1");
    // Needed after every set, or the cached value from the previous test would still be used.
    EnvironmentCache::invalidate();
}

void tst_CramStream::cleanup()
{
    // The server goes first, while the test's environment still holds, so its teardown runs under
    // the same settings as the test.
    server.reset();
    environment.restore();
    EnvironmentCache::invalidate();
}

void tst_CramStream::serverAcceptsAPeer_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("peerName");
    QTest::addColumn<QString>("clientType");
    // A null peerName means the peer announces no name; the test then expects an empty name, not a
    // null one.
    QTest::newRow("cram, challenge alone") << "cram" << QStringList() << QString() << QString();
    QTest::newRow("cram-port, with a name")
            << "cram-port" << strings({"--name", "node7"}) << "node7" << QString();
    // Even in mode off, where nothing is checked, the name and type the peer announces are still
    // taken.
    QTest::newRow("off, name and type")
            << "off" << strings({"--name", "n1", "--type", "backend"}) << "n1"
            << "backend";
    QTest::newRow("cram, a type and no name")
            << "cram" << strings({"--type", "treeserver"}) << QString() << "treeserver";
}

// The peer connects, proves it knows the cookie, checks our proof, and talks: our server says
// who it is in its reply, accepts the connection with the name and type the peer announced,
// and lets go of the cookie.
void tst_CramStream::serverAcceptsAPeer()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, options);
    QFETCH(QString, peerName);
    QFETCH(QString, clientType);
    // The same text is passed to the peer as --mode, so both ends run the same mode.
    QVERIFY(startServer(AuthSettings::parseAuthMode(mode)));
    // This info comes back as the third field of the server's reply line, which is checked below
    // as "hub-01".
    server->setHandshakeInfo(QStringLiteral("hub-01"));
    // Starts at -1 so a missing signal can be told apart from the first connection's id of 0.
    int established = -1;
    QString typeSeen;
    QString nameSeen;
    // Everything is read inside the slot, because once the peer has its two answers it closes and
    // the connection is gone.
    connect(server.get(), &XmlStreamServer::connectionEstablished, [&](int id) {
        established = id;
        // Taken now: the peer closes once it has its answers.
        typeSeen = server->clientType(id);
        nameSeen = server->clientPeerName(id);
        const auto *stream = dynamic_cast<TcpServerClientXmlStream *>(server->clientStream(id));
        QVERIFY(stream);
        QVERIFY(stream->authSettings().cookie().isEmpty());
    });
    // Echoes each message back with a prefix; the peer's --expect 2 makes it wait for both echoes
    // before reporting.
    connect(server.get(), &XmlStreamServer::receiveMessage, [&](int id, const QString &message) {
        server->sendMessage(id, QLatin1String("echo:") + message);
    });
    Peer peer(QStringList {QStringLiteral("client"), QStringLiteral("127.0.0.1"),
                           QString::number(server->serverPort()), QStringLiteral("--cookie"),
                           cookie, QStringLiteral("--mode"), mode, QStringLiteral("--send"),
                           QStringLiteral("<hello/>"), QStringLiteral("--send-with-response"),
                           QStringLiteral("<early/>"), QStringLiteral("--expect"),
                           QStringLiteral("2")} +
              options);
    // The first report covers the handshake; server_verified says the peer accepted our server's
    // proof.
    const QJsonObject handshake = peer.next();
    QVERIFY(handshake.value(QStringLiteral("server_verified")).toBool());
    // The reply is split on spaces into three fields: field 1 must be a well-formed challenge and
    // field 2 the handshake info.
    const QStringList reply =
            handshake.value(QStringLiteral("line2")).toString().split(QLatin1Char(' '));
    QCOMPARE(reply.size(), 3);
    QVERIFY(isWellFormedChallenge(reply.at(1)));
    QCOMPARE(reply.at(2), QStringLiteral("hub-01"));
    const QJsonObject talk = peer.next();
    // The message that came with the response arrives first, after the acceptance.
    QCOMPARE(talk.value(QStringLiteral("messages")).toVariant().toStringList(),
             strings({"echo:<early/>", "echo:<hello/>"}));
    // The first connection the server establishes gets id 0.
    QCOMPARE(established, 0);
    QCOMPARE(typeSeen, clientType);
    // Maps a null row value to an empty string, matching what the server reports when no name was
    // given.
    QCOMPARE(nameSeen, peerName.isNull() ? QStringLiteral("") : peerName);
}

void tst_CramStream::serverRejectsAPeer_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("reason");
    // Each row that spoils the cookie or the response expects this same reason.
    const QString bad = CramHandshake::badClientResponse;
    QTest::newRow("another cookie") << strings({"--cookie", "00ff"}) << bad;
    // The upper-case, trailing-space and carriage-return rows all fail, so the response must match
    // its expected text exactly.
    QTest::newRow("response in upper case") << strings({"--response", "upper"}) << bad;
    QTest::newRow("response with a trailing space") << strings({"--response", "space"}) << bad;
    QTest::newRow("response with a carriage return") << strings({"--response", "cr"}) << bad;
    // Extra bytes sent after the first line, before the server has replied, get their own reason.
    QTest::newRow("bytes behind the first line")
            << strings({"--junk", "early"}) << CramHandshake::junkFromClient;
    // An empty challenge makes the two digests hash the same bytes: the server's own response,
    // sent back, would pass without the cookie.
    QTest::newRow("empty challenge, the server's response sent back")
            << strings({"--challenge", "", "--reflect", "--cookie", "00"})
            << QStringLiteral("server failed to authenticate client: bad client challenge");
    // A challenge of the right length but in upper case is refused as a bad challenge.
    QTest::newRow("challenge in upper case")
            << strings({"--challenge",
                        "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"})
            << QStringLiteral("server failed to authenticate client: bad client challenge");
    // Ten thousand bytes with no line feed, and a single line made long by a 5000-character name,
    // both end with lineTooLong.
    QTest::newRow("a line without end")
            << strings({"--long-line", "10000"}) << CramHandshake::lineTooLong;
    // A peer that leaves after its first line ends the handshake with endedEarly.
    QTest::newRow("gone after the first line")
            << strings({"--close-after-first"}) << CramHandshake::endedEarly;
    QTest::newRow("a whole line too long")
            << (strings({"--name"}) << QString(5000, QLatin1Char('n')))
            << CramHandshake::lineTooLong;
}

// Every way in without the cookie fails, with its reason, and the connection is let go.
void tst_CramStream::serverRejectsAPeer()
{
    QFETCH(QStringList, options);
    QFETCH(QString, reason);
    QVERIFY(startServer(Cram));
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    // The peer also sends <sneaky/> and lingers two seconds; that no connection is established
    // shows the message never gets past the handshake.
    QStringList arguments {QStringLiteral("client"),
                           QStringLiteral("127.0.0.1"),
                           QString::number(server->serverPort()),
                           QStringLiteral("--cookie"),
                           cookie,
                           QStringLiteral("--send"),
                           QStringLiteral("<sneaky/>"),
                           QStringLiteral("--linger"),
                           QStringLiteral("2")};
    Peer peer(arguments + options);
    // Argument 0 is the id, -1 here because no connection was established; argument 2 is the
    // reason.
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
    QCOMPARE(closed.at(0).at(0).toInt(), -1);
    QCOMPARE(closed.at(0).at(2).toString(), reason);
    QCOMPARE(closed.at(0).at(3).toBool(), false);
    QCOMPARE(established.count(), 0);
    QVERIFY(!server->hasClients());
    // The count falling back to zero shows the failed handshake also gave up its slot.
    QTRY_COMPARE_WITH_TIMEOUT(server->handshakesInProgress(), 0, 5000);
}

// A peer that connects and says nothing is rejected when the handshake's time is up.
void tst_CramStream::serverLetsGoOfASilentPeer()
{
    QVERIFY(startServer(Cram));
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    // The peer lingers 3 seconds, longer than the 1-second timeout from init, so it is the server
    // that ends the connection.
    Peer peer(QStringList {QStringLiteral("client"), QStringLiteral("127.0.0.1"),
                           QString::number(server->serverPort()), QStringLiteral("--silent"),
                           QStringLiteral("--linger"), QStringLiteral("3")});
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
    QCOMPARE(closed.at(0).at(2).toString(), CramHandshake::timedOut);
    // The peer reports that the server closed the connection.
    const QJsonObject seen = peer.next();
    QVERIFY(seen.value(QStringLiteral("closed")).toBool());
    QCOMPARE(server->handshakesInProgress(), 0);
}

void tst_CramStream::clientWithAPeerServer_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("peerOptions");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("firstLineTail"); // the first line after the challenge
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("peerName");
    // The peer's --info hub becomes our peerName; our name n1 and type gui follow the challenge on
    // the first line as " n1 gui".
    QTest::newRow("cram, name and type") << "cram" << strings({"--info", "hub"}) << "n1"
                                         << "gui"
                                         << " n1 gui" << true << "hub";
    // With a type but no name, the name's place holds "-", giving " - gui"; the peer's info "-"
    // leaves peerName null, so the peer's address is expected.
    QTest::newRow("cram-port, a type without a name")
            << "cram-port" << strings({"--info", "-"}) << QString() << "gui"
            << " - gui" << true << QString();
    // A one-field reply passes in mode off, where nothing is checked, while the same peer option
    // fails in cram mode below.
    QTest::newRow("off, a name alone, nothing checked")
            << "off" << strings({"--single-field"}) << "me" << QString() << " me" << true
            << QString();
    // With no name and no type the first line is the 64-character challenge alone.
    QTest::newRow("the challenge alone")
            << "cram" << QStringList() << QString() << QString() << QString() << true << QString();
    QTest::newRow("another cookie") << "cram" << strings({"--cookie", "bad"}) << QString()
                                    << QString() << QString() << false << QString();
    QTest::newRow("a reply of one field") << "cram" << strings({"--single-field"}) << QString()
                                          << QString() << QString() << false << QString();
    QTest::newRow("the response in upper case")
            << "cram" << strings({"--response", "upper"}) << QString() << QString() << QString()
            << false << QString();
    QTest::newRow("our own challenge sent back")
            << "cram" << strings({"--challenge", "echo"}) << QString() << QString() << QString()
            << false << QString();
    QTest::newRow("an empty challenge") << "cram" << strings({"--challenge", ""}) << QString()
                                        << QString() << QString() << false << QString();
}

// Our connecting stream against the peer as server: the first line as the peer reads it; the
// server's proof checked; the message that came with the reply delivered after the handshake.
void tst_CramStream::clientWithAPeerServer()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, peerOptions);
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(QString, firstLineTail);
    QFETCH(bool, succeeds);
    QFETCH(QString, peerName);
    // The peer sends <first/> together with its response and waits for one reply before reporting.
    QStringList arguments {QStringLiteral("server"),
                           QStringLiteral("--mode"),
                           mode,
                           QStringLiteral("--cookie"),
                           cookie,
                           QStringLiteral("--send-with-response"),
                           QStringLiteral("<first/>"),
                           QStringLiteral("--expect"),
                           QStringLiteral("1")};
    // The peer's own --cookie, when a row gives one, comes last and wins.
    Peer peer(arguments + peerOptions);
    // The peer reports the port it listens on before anything else.
    const int port = peer.next().value(QStringLiteral("port")).toInt();
    QVERIFY(port > 0);
    AuthSettings settings(AuthSettings::parseAuthMode(mode));
    settings.setCookie(cookie);
    CramTcpClientXmlStream client(QStringLiteral("client"));
    client.setAuthSettings(settings);
    client.setAnnouncedName(name);
    client.setClientType(type);
    QSignalSpy received(&client, &XmlStream::receiveMessage);
    QSignalSpy early(&client, &XmlStream::disconnectedEarly);
    connect(&client, &XmlStream::receiveMessage, [&client](const QString &message) {
        client.sendMessage(QLatin1String("got ") + message);
    });
    // Only starts the connection; the handshake runs while peer.next waits below.
    QVERIFY(client.connectToHost(QStringLiteral("127.0.0.1"), quint16(port)));
    const QJsonObject handshake = peer.next();
    const QString line1 = handshake.value(QStringLiteral("line1")).toString();
    // The first 64 characters are the challenge, and anything after them is the name and type
    // tail.
    QVERIFY(isWellFormedChallenge(line1.left(64)));
    QCOMPARE(line1.mid(64), firstLineTail.isNull() ? QStringLiteral("") : firstLineTail);
    if (succeeds) {
        // In mode off our side checks nothing and the peer's own check may fail: it talks on.
        if (mode != QLatin1String("off"))
            QVERIFY(handshake.value(QStringLiteral("client_verified")).toBool());
        const QJsonObject talk = peer.next();
        QCOMPARE(talk.value(QStringLiteral("messages")).toVariant().toStringList(),
                 strings({"got <first/>"}));
        QCOMPARE(received.count(), 1);
        // A null expected peerName stands for a server that gave no info, leaving the peer's
        // address as the name.
        QCOMPARE(client.peerName(), peerName.isNull() ? QStringLiteral("127.0.0.1") : peerName);
    } else {
        // On failure the client reports disconnectedEarly with badServerResponse, and line3 is
        // null because our client never sent a response.
        QTRY_COMPARE_WITH_TIMEOUT(early.count(), 1, 10000);
        QCOMPARE(client.closeReason(), CramHandshake::badServerResponse);
        QVERIFY(handshake.value(QStringLiteral("line3")).isNull());
        QCOMPARE(received.count(), 0);
        QVERIFY(!client.isOpen());
    }
}

void tst_CramStream::portThroughARelay_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("cram: the port is not part of the secret") << "cram" << true;
    QTest::newRow("cram-port: the two ends disagree on it") << "cram-port" << false;
}

// Through a relay the client connects to another port than the server listens on: in
// cram-port mode that fails on both ends.
void tst_CramStream::portThroughARelay()
{
    QFETCH(QString, mode);
    QFETCH(bool, succeeds);
    QVERIFY(startServer(AuthSettings::parseAuthMode(mode)));
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    // The relay forwards to the server's port and lingers ten seconds, long enough for either
    // outcome.
    Peer relay(QStringList {QStringLiteral("relay"), QStringLiteral("--target"),
                            QString::number(server->serverPort()), QStringLiteral("--linger"),
                            QStringLiteral("10")});
    const int port = relay.next().value(QStringLiteral("port")).toInt();
    QVERIFY(port > 0);
    CramTcpClientXmlStream client(QStringLiteral("client"));
    // Takes the server's own settings, so mode and cookie match and only the port differs.
    client.setAuthSettings(server->authSettings());
    QSignalSpy early(&client, &XmlStream::disconnectedEarly);
    QVERIFY(client.connectToHost(QStringLiteral("127.0.0.1"), quint16(port)));
    if (succeeds) {
        // Server and client disagree in no other way, so this shows the port alone decides the
        // outcome.
        QTRY_COMPARE_WITH_TIMEOUT(established.count(), 1, 10000);
        server->sendMessage(0, QStringLiteral("<welcome/>"));
        // The spy is created after sendMessage, and still catches the message, because it can only
        // arrive while wait runs the event loop.
        QSignalSpy received(&client, &XmlStream::receiveMessage);
        QVERIFY(received.wait(10000));
    } else {
        // In cram-port mode the client rejects the server's proof, and the server then closes too
        // without establishing the connection.
        QTRY_COMPARE_WITH_TIMEOUT(early.count(), 1, 10000);
        QCOMPARE(client.closeReason(), CramHandshake::badServerResponse);
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
        QCOMPARE(established.count(), 0);
    }
}

// In a mode that checks, an empty cookie is one everybody knows: both ends refuse to
// authenticate with it, say so, and fail as a bad response would.
void tst_CramStream::emptyCookieRefused()
{
    // Created first, so the warnings of both ends below are captured.
    CapturedMessages warnings(QtWarningMsg);
    server = std::make_unique<TcpXmlStreamServer>(QStringLiteral("server"));
    // No cookie is set, so both ends hold an empty one in cram mode.
    server->setAuthSettings(AuthSettings(Cram));
    server->setAcceptingClients(true);
    QVERIFY(server->listen());
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    CramTcpClientXmlStream client(QStringLiteral("client"));
    client.setAuthSettings(AuthSettings(Cram));
    QSignalSpy early(&client, &XmlStream::disconnectedEarly);
    client.connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
    // The server fails it just as it fails a wrong response.
    QCOMPARE(closed.at(0).at(2).toString(), CramHandshake::badClientResponse);
    QTRY_COMPARE_WITH_TIMEOUT(early.count(), 1, 10000);
    QCOMPARE(server->clientCount(), 0);
    QVERIFY(warnings.texts.contains(
            QStringLiteral("Refusing to authenticate a client with an empty session cookie")));

    // And the connecting end, against a peer that would let anyone in.
    Peer peer(strings({"server", "--mode", "off", "--cookie", ""}));
    const int port = peer.next().value(QStringLiteral("port")).toInt();
    QVERIFY(port > 0);
    CramTcpClientXmlStream second(QStringLiteral("second"));
    second.setAuthSettings(AuthSettings(Cram));
    QSignalSpy secondEarly(&second, &XmlStream::disconnectedEarly);
    second.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    QTRY_COMPARE_WITH_TIMEOUT(secondEarly.count(), 1, 10000);
    // Our client refuses even though the peer would have accepted it.
    QCOMPARE(second.closeReason(), CramHandshake::badServerResponse);
    QVERIFY(warnings.texts.contains(
            QStringLiteral("Refusing to authenticate the server with an empty session cookie")));
}

// With DEBUG_CRAM on, both ends tell every step, in the texts as they stand.
void tst_CramStream::debugOutput()
{
    // Set before startServer, so both ends read the setting when they are created.
    environment.set("ORVEX_DEBUG_CRAM", "yes");
    EnvironmentCache::invalidate();
    QVERIFY(startServer(Cram));
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    QStringList debugLines;
    {
        // Capture stops at the end of this scope, once the connection is established, so later
        // lines are not part of the list.
        CapturedMessages debug(QtDebugMsg);
        CramTcpClientXmlStream client(QStringLiteral("client"));
        client.setAuthSettings(server->authSettings());
        client.connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
        QTRY_COMPARE_WITH_TIMEOUT(established.count(), 1, 10000);
        debugLines = debug.texts;
    }
    QStringList steps;
    // Keeps the text before the second colon, and replaces the port number with PORT; for example
    // "Client: Message from server 5000: ..." becomes "Client: Message from server PORT".
    for (const QString &line : qAsConst(debugLines))
        steps << line.section(QLatin1Char(':'), 0, 1)
                         .replace(QString::number(server->serverPort()), QStringLiteral("PORT"));
    QCOMPARE(steps,
             strings({"Client: Sending client challenge", "Server: Message from client",
                      "Server: Using server challenge", "Server: Received client challenge",
                      "Server: Using session cookie/port", "Server: Sending server response",
                      "Server: Sending server challenge", "Client: Message from server PORT",
                      "Client: Received server challenge", "Client: Using client challenge",
                      "Client: Using session cookie/port", "Client: Expecting server response",
                      "Client: Actual server response", "Client: authenticiation suceeded",
                      "Client: Sending client response", "Server: Message from client",
                      "Server: Expecting client response", "Server: Actual client response",
                      "Server: authentication suceeded"}));
    // The step list drops values, so one whole line is checked to show the cookie and port are
    // printed as cookie/port.
    QVERIFY(debugLines.contains(QStringLiteral("Client: Using session cookie/port: %1/%2")
                                        .arg(cookie)
                                        .arg(server->serverPort())));
}

// The server's process has no descriptor left, and 40 silent connections keep coming: a silent
// one is let go for each new connection, so an honest peer that connects afterwards is served.
void tst_CramStream::honestPeerWithoutDescriptors()
{
    // The silent connections must not go by the handshake's own limit meanwhile.
    environment.set("ORVEX_HANDSHAKE_TIMEOUT", "60");
    // The sixty seconds apply only once the cache is invalidated here.
    EnvironmentCache::invalidate();
    QVERIFY(startServer(Cram));
    QSignalSpy established(server.get(), &XmlStreamServer::connectionEstablished);
    QSignalSpy closed(server.get(), &XmlStreamServer::connectionClosed);
    // The port is passed as text to both processes started below.
    const QString port = QString::number(server->serverPort());
    // Both started while their pipes can still be made; each waits for a line to begin.
    QProcess flood;
    // The script waits for a line on stdin, opens 40 connections, prints "held" and keeps them for
    // sixty seconds.
    flood.start(QStringLiteral("python3"),
                {QStringLiteral("-c"),
                 QStringLiteral("import socket, sys, time\n"
                                "sys.stdin.readline()\n"
                                "held = [socket.create_connection(('127.0.0.1', int(sys.argv[1])))"
                                " for _ in range(40)]\n"
                                "print('held', flush=True)\n"
                                "time.sleep(60)\n"),
                 port});
    // --wait-for-line holds the honest peer back until the test writes to it, after the flood.
    Peer honest(QStringList {QStringLiteral("client"), QStringLiteral("127.0.0.1"), port,
                             QStringLiteral("--cookie"), cookie, QStringLiteral("--send"),
                             QStringLiteral("<hello/>"), QStringLiteral("--expect"),
                             QStringLiteral("1"), QStringLiteral("--linger"), QStringLiteral("10"),
                             QStringLiteral("--wait-for-line")});
    // Both must be running before the descriptor limit is lowered, or their pipes could not be
    // made.
    QVERIFY(flood.waitForStarted(10000));
    QVERIFY(honest.process.waitForStarted(10000));
    // Answers any message with <back/>; the honest peer expects exactly one.
    connect(server.get(), &XmlStreamServer::receiveMessage,
            [&](int id, const QString &) { server->sendMessage(id, QStringLiteral("<back/>")); });

    // Room for six more descriptors: the limit where the sixth free number lies (descriptors
    // in use above it stay usable; new ones take the lowest free numbers).
    rlimit before {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Lists the numbers of the descriptors open now, read from /proc/self/fd.
    QSet<int> used;
    for (const QString &entry :
         QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
        used.insert(entry.toInt());
    // Finds the number just past the sixth free descriptor number; with 0, 1, 2, 3 and 5 in use
    // the free ones are 4, 6, 7, 8, 9 and 10, so limit ends at 11.
    int limit = 0;
    for (int free = 0; free < 6; ++limit)
        if (!used.contains(limit))
            ++free;
    // The destructor puts the old limit back even when a failed check returns early from the test.
    struct Restore
    {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore {before};
    rlimit lowered = before;
    // Only the soft limit is lowered; the hard limit keeps its value.
    lowered.rlim_cur = rlim_t(limit);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    // Starts the flood only now that the server has room for six descriptors at most.
    flood.write("go\n");
    QTRY_VERIFY_WITH_TIMEOUT(flood.canReadLine(), 30000);
    QCOMPARE(flood.readLine(), QByteArray("held\n"));
    // Each connection beyond the room for it took the place of the one silent longest.
    QTRY_VERIFY_WITH_TIMEOUT(server->waitingConnections() >= 4 && closed.count() >= 30, 10000);
    // The count of silent connections let go before the honest peer arrives.
    const int letGoBefore = closed.count();
    QVERIFY(letGoBefore > 0);
    // Every connection closed so far ended as crowdedOut, not from a timeout or a failed
    // handshake.
    for (const QList<QVariant> &end : closed)
        QCOMPARE(end.at(2).toString(), CramHandshake::crowdedOut);
    honest.process.write("go\n");
    const QJsonObject reply = honest.next();
    QCOMPARE(reply.value(QStringLiteral("server_verified")).toBool(), true);
    const QJsonObject talk = honest.next();
    QCOMPARE(talk.value(QStringLiteral("messages")).toArray(),
             QJsonArray {QStringLiteral("<back/>")});
    QCOMPARE(established.count(), 1);
    // The honest connection also took a silent one's place, so the count grew after it arrived.
    QVERIFY(closed.count() > letGoBefore);
    // Killed at the end because the script would otherwise sleep for sixty seconds;
    // waitForFinished lets it exit before the test returns.
    flood.kill();
    flood.waitForFinished(5000);
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(tst_CramStream)
#include "tst_cramstream.moc"
