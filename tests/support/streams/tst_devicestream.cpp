#include "childprocesses.h"
#include "environmentguard.h"
#include "environmentsettings.h"
#include "qiodevicexmlstream.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// A device stream on one end of a socket pair; the test is the peer on the other end, reading
// and writing the raw bytes of the wire format: each message is "<ZUV_MESSAGE>", its text as
// UTF-8 and "</ZUV_MESSAGE>".
class tst_DeviceStream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void quotaOnTheWire();
    void grantOnTheWire_data();
    void grantOnTheWire();
    void receivedGrant_data();
    void receivedGrant();
    void closeRequestOnTheWire_data();
    void closeRequestOnTheWire();
    void answeringACloseRequest_data();
    void answeringACloseRequest();
    void handshakeWithoutAnswer();
    void handshakeWithAPeerThatVanishes();
    void handshakeWithAPeerThatKeepsTalking();
    void controlMessagesAreNotMessages();
    void waitForMessageTimesOutThenSucceeds();
    void waitInsideAHandler();
    void waitInsideAHandlerForLaterBytes();
    void grantsToAPeerThatNeverReads_data();
    void grantsToAPeerThatNeverReads();
    void acknowledgementsToAPeerThatNeverReads_data();
    void acknowledgementsToAPeerThatNeverReads();
    void echoesToAPeerThatNeverReads_data();
    void echoesToAPeerThatNeverReads();
    void syncEndsAfterItsBound();
    void syncCountsEncryptedBytes();
    void deletedInsideAHandler();
    void anAckIsNotAMessage();
    void requestsForQuotaAreHeldBack_data();
    void requestsForQuotaAreHeldBack();
    void aMessageTooLargeEndsTheStream();
    void closeAgainstAPeerThatReadsNothing();

private:
    QByteArray readPeer(int msecs = 2000, int atLeast = 1);
    struct Flood
    {
        // The most bytes the socket held unsent.
        qint64 mostHeld = 0;
        // The stream stopped reading (bounding its socket's buffer) before "over" came, and the
        // messages it had received until then.
        bool held = false;
        int receivedBeforeHold = 0;
        // What the peer read once it read.
        QByteArray read;
    };
    // The peer sends the framed text count times (60,000 unless told), then the message "over",
    // and reads nothing until the stream has stopped reading or received "over"; then it reads
    // everything until the stream has received "over".
    Flood floodWithoutReading(const QByteArray &text, int count = 60000);
    // Reads until the expected bytes could all be there, then compares.
    QByteArray readPeerFor(const QByteArray &expected) { return readPeer(10000, expected.size()); }
    void writePeer(const QByteArray &bytes);
    static QByteArray framed(const QByteArray &text)
    {
        return "<ZUV_MESSAGE>" + text + "</ZUV_MESSAGE>";
    }

    int peer = -1;
    QLocalSocket *socket = nullptr;
    QIODeviceXmlStream *stream = nullptr;
};

void tst_DeviceStream::init()
{
    int ends[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    peer = ends[1];
    socket = new QLocalSocket;
    QVERIFY(socket->setSocketDescriptor(ends[0]));
    stream = new QIODeviceXmlStream(QStringLiteral("test"));
    stream->setDevices(socket, socket);
    QVERIFY(stream->isOpen());
}

void tst_DeviceStream::cleanup()
{
    // The peer goes first, so that no close handshake waits for it.
    if (peer >= 0)
        ::close(peer);
    peer = -1;
    delete stream;
    stream = nullptr;
    delete socket;
    socket = nullptr;
}

// Everything the stream has written so far: the event loop runs while the peer waits, until
// at least atLeast bytes came and then nothing more for a moment, or msecs passed.
QByteArray tst_DeviceStream::readPeer(int msecs, int atLeast)
{
    QByteArray bytes;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < msecs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        socket->flush();
        pollfd ready {peer, POLLIN, 0};
        if (::poll(&ready, 1, bytes.size() >= atLeast ? 50 : 10) <= 0) {
            if (bytes.size() >= atLeast)
                break;
            continue;
        }
        char chunk[65536];
        const ssize_t got = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got <= 0)
            break;
        bytes.append(chunk, int(got));
    }
    return bytes;
}

void tst_DeviceStream::writePeer(const QByteArray &bytes)
{
    QCOMPARE(::write(peer, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
}

// Out of quota: the first limited message asks the peer once; a grant sends the queue.
void tst_DeviceStream::quotaOnTheWire()
{
    QSignalSpy exceeded(stream, &XmlStream::quotaExceeded);
    stream->sendQuotaLimitedMessage(QStringLiteral("first"), true);
    stream->sendQuotaLimitedMessage(QStringLiteral("second"), true);
    QCOMPARE(exceeded.count(), 1);
    QCOMPARE(readPeerFor(framed("<quotaExceeded/>")), framed("<quotaExceeded/>"));

    writePeer(framed("<replenishQuota quota=\"8\"/>"));
    // 8 lets the first go (quota 3), then the second (quota -3).
    QCOMPARE(readPeerFor(framed("first") + framed("second")), framed("first") + framed("second"));
    QCOMPARE(stream->quota(), -3);
    QCOMPARE(exceeded.count(), 1);

    stream->sendQuotaLimitedMessage(QStringLiteral("third"), true);
    QCOMPARE(readPeerFor(framed("<quotaExceeded/>")), framed("<quotaExceeded/>"));
    // Not enough for the queue: asked again.
    stream->sendQuotaLimitedMessage(QStringLiteral("fourth"), true);
    writePeer(framed("<replenishQuota quota=\"2\"/>"));
    QCOMPARE(readPeerFor(framed("third") + framed("<quotaExceeded/>")),
             framed("third") + framed("<quotaExceeded/>"));
    QVERIFY(stream->hasQueuedMessages());
}

void tst_DeviceStream::grantOnTheWire_data()
{
    QTest::addColumn<int>("quantum");
    QTest::addColumn<int>("argument");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("named amount") << 0 << 100 << QByteArray("<replenishQuota quota=\"100\"/>");
    QTest::newRow("negative amount") << 0 << -7 << QByteArray("<replenishQuota quota=\"-7\"/>");
    QTest::newRow("the quantum") << 4096 << 0 << QByteArray("<replenishQuota quota=\"4096\"/>");
    QTest::newRow("no quantum: 0") << 0 << 0 << QByteArray("<replenishQuota quota=\"0\"/>");
    QTest::newRow("largest") << 0 << INT_MAX
                             << QByteArray("<replenishQuota quota=\"2147483647\"/>");
}

void tst_DeviceStream::grantOnTheWire()
{
    QFETCH(int, quantum);
    QFETCH(int, argument);
    QFETCH(QByteArray, text);
    stream->setQuantum(quantum);
    stream->replenishQuota(argument);
    QCOMPARE(readPeerFor(framed(text)), framed(text));
}

void tst_DeviceStream::receivedGrant_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("quota");
    QTest::newRow("a number") << QByteArray("<replenishQuota quota=\"50\"/>") << 50;
    QTest::newRow("negative") << QByteArray("<replenishQuota quota=\"-5\"/>") << -5;
    QTest::newRow("with a plus sign") << QByteArray("<replenishQuota quota=\"+6\"/>") << 6;
    QTest::newRow("not a number") << QByteArray("<replenishQuota quota=\"lots\"/>") << 0;
    QTest::newRow("a number and more") << QByteArray("<replenishQuota quota=\"5x\"/>") << 0;
    QTest::newRow("empty") << QByteArray("<replenishQuota quota=\"\"/>") << 0;
    QTest::newRow("missing") << QByteArray("<replenishQuota other=\"9\"/>") << 0;
    QTest::newRow("beyond int") << QByteArray("<replenishQuota quota=\"2147483648\"/>") << INT_MAX;
    QTest::newRow("below int") << QByteArray("<replenishQuota quota=\"-2147483649\"/>") << INT_MIN;
    QTest::newRow("beyond 64 bits")
            << QByteArray("<replenishQuota quota=\"99999999999999999999999\"/>") << INT_MAX;
    // Far below: the least there is, never the most (which would be a quota without limit).
    QTest::newRow("the least 64-bit number")
            << QByteArray("<replenishQuota quota=\"-9223372036854775808\"/>") << INT_MIN;
    QTest::newRow("below 64 bits")
            << QByteArray("<replenishQuota quota=\"-99999999999999999999999\"/>") << INT_MIN;
    QTest::newRow("each element counts, the last one last")
            << QByteArray("<replenishQuota quota=\"1\"><replenishQuota quota=\"2\"/>"
                          "</replenishQuota>")
            << 2;
    QTest::newRow("nothing after the document counts")
            << QByteArray("<replenishQuota quota=\"1\"/><replenishQuota quota=\"2\"/>") << 1;
}

void tst_DeviceStream::receivedGrant()
{
    QFETCH(QByteArray, text);
    QFETCH(int, quota);
    stream->setQuota(12345);
    QSignalSpy replenished(stream, &XmlStream::quotaReplenished);
    writePeer(framed(text));
    QVERIFY(replenished.wait(2000));
    QCOMPARE(stream->quota(), quota);
}

void tst_DeviceStream::closeRequestOnTheWire_data()
{
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("without a reason") << QString() << QByteArray("<close/>");
    QTest::newRow("an empty reason")
            << QString(QLatin1String("")) << QByteArray("<close reason=\"\"/>");
    QTest::newRow("a reason to escape")
            << QStringLiteral("a&b<c>d\"e\nf")
            << QByteArray("<close reason=\"a&amp;b&lt;c&gt;d&quot;e&#10;f\"/>");
    QTest::newRow("non-ASCII") << QStringLiteral("fin \u00e9t\u00e9")
                               << QByteArray("<close reason=\"fin \xc3\xa9t\xc3\xa9\"/>");
}

// The close request as the peer sees it; answered at once (the answer is already there when
// the stream looks), the handshake ends and the socket is closed.
void tst_DeviceStream::closeRequestOnTheWire()
{
    QFETCH(QString, reason);
    QFETCH(QByteArray, text);
    stream->setCloseReason(reason);
    writePeer(framed("<ack/>"));
    stream->close();
    QVERIFY(!stream->isOpen());
    QVERIFY(!socket->isOpen());
    QByteArray bytes;
    char chunk[4096];
    ssize_t got;
    while ((got = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
        bytes.append(chunk, int(got));
    QCOMPARE(bytes, framed(text));
}

void tst_DeviceStream::answeringACloseRequest_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("reason");
    QTest::newRow("with a reason")
            << QByteArray("<close reason=\"peer &amp; done\"/>") << QStringLiteral("peer & done");
    QTest::newRow("without a reason") << QByteArray("<close/>") << QString();
    QTest::newRow("an element whose name begins with close")
            << QByteArray("<closeness reason=\"not read\"/>") << QString();
    QTest::newRow("not even XML") << QByteArray("<close reason=") << QString();
}

// A received close request is answered with "<ack/>"; the reason, when there is one, is kept.
// The stream stays open: the peer closes.
void tst_DeviceStream::answeringACloseRequest()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, reason);
    QSignalSpy received(stream, &XmlStream::receiveMessage);
    writePeer(framed(text));
    QCOMPARE(readPeerFor(framed("<ack/>")), framed("<ack/>"));
    QCOMPARE(stream->closeReason(), reason);
    QCOMPARE(stream->closeReason().isNull(), reason.isNull());
    QCOMPARE(received.count(), 0);
    QVERIFY(stream->isOpen());
}

// A peer that never answers: the handshake ends after the idle time, and the stream closes.
void tst_DeviceStream::handshakeWithoutAnswer()
{
    QElapsedTimer timer;
    timer.start();
    stream->close();
    QVERIFY(timer.elapsed() >= QIODeviceXmlStream::handshakeIdleMsecs - 20);
    QVERIFY(!stream->isOpen());
    QCOMPARE(readPeerFor(framed("<close/>")), framed("<close/>"));
}

void tst_DeviceStream::handshakeWithAPeerThatVanishes()
{
    ::close(peer);
    peer = -1;
    stream->close();
    QVERIFY(!stream->isOpen());
    QVERIFY(!socket->isOpen());
}

// A peer that talks on and on and never answers: the handshake ends all the same, after its
// overall limit.
void tst_DeviceStream::handshakeWithAPeerThatKeepsTalking()
{
    std::atomic<bool> stop {false};
    const int talker = ::dup(peer);
    std::thread talk([&stop, talker] {
        const QByteArray message = "<ZUV_MESSAGE>more</ZUV_MESSAGE>";
        while (!stop.load()) {
            if (::send(talker, message.constData(), size_t(message.size()), MSG_NOSIGNAL) < 0 &&
                errno != EAGAIN)
                break;
            ::usleep(20000);
        }
    });
    QElapsedTimer timer;
    timer.start();
    stream->close();
    const qint64 took = timer.elapsed();
    stop = true;
    talk.join();
    ::close(talker);
    QVERIFY2(took >= QIODeviceXmlStream::handshakeMsecs - 50, qPrintable(QString::number(took)));
    QVERIFY(!stream->isOpen());
}

// Control messages are neither received as messages nor the first message; ordinary ones are.
void tst_DeviceStream::controlMessagesAreNotMessages()
{
    QSignalSpy received(stream, &XmlStream::receiveMessage);
    QSignalSpy first(stream, &XmlStream::firstMessageReceived);
    QSignalSpy asked(stream, &XmlStream::quotaNeedsReplenishing);
    writePeer(framed("<quotaExceeded/>") + framed("<replenishQuota quota=\"3\"/>") +
              framed("<quotaExceeded/> ") + framed("<m>hello</m>"));
    QVERIFY(received.wait(2000));
    QCOMPARE(asked.count(), 1);
    QCOMPARE(first.count(), 1);
    QCOMPARE(received.count(), 2);
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("<quotaExceeded/> "));
    QCOMPARE(received.at(1).at(0).toString(), QStringLiteral("<m>hello</m>"));
    QCOMPARE(stream->quota(), 3);
}

void tst_DeviceStream::waitForMessageTimesOutThenSucceeds()
{
    QSignalSpy received(stream, &XmlStream::receiveMessage);
    QVERIFY(!stream->waitForMessage(100));
    // A control message is processed too, and ends the wait; it is not received.
    writePeer(framed("<replenishQuota quota=\"1\"/>"));
    QVERIFY(stream->waitForMessage(5000));
    QCOMPARE(received.count(), 0);
    QVERIFY(!stream->waitForMessage(200));
    writePeer(framed("late"));
    QVERIFY(stream->waitForMessage(5000));
    QCOMPARE(received.count(), 1);
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("late"));
    QCOMPARE(stream->quota(), 1);
}

// Two messages in one delivery: the handler of the first waits for the next one, which is
// already in the stream's hands.
void tst_DeviceStream::waitInsideAHandler()
{
    QStringList order;
    bool nestedResult = false;
    connect(stream, &XmlStream::receiveMessage, [&](const QString &message) {
        order << message;
        if (message == QLatin1String("one")) {
            nestedResult = stream->waitForMessage(2000);
            order << QStringLiteral("waited");
        }
    });
    writePeer(framed("one") + framed("two"));
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), 3, 5000);
    QVERIFY(nestedResult);
    QCOMPARE(
            order,
            (QStringList {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("waited")}));
}

// The handler waits for a message that comes later: the device does not report it inside its
// own ready-read delivery, and the wait must find it all the same.
void tst_DeviceStream::waitInsideAHandlerForLaterBytes()
{
    QStringList order;
    bool nestedResult = false;
    const int late = ::dup(peer);
    std::thread writer;
    connect(stream, &XmlStream::receiveMessage, [&](const QString &message) {
        order << message;
        if (message == QLatin1String("one")) {
            writer = std::thread([late] {
                ::usleep(200000);
                const QByteArray bytes = "<ZUV_MESSAGE>two</ZUV_MESSAGE>";
                (void)!::write(late, bytes.constData(), size_t(bytes.size()));
            });
            nestedResult = stream->waitForMessage(5000);
            order << QStringLiteral("waited");
        }
    });
    writePeer(framed("one"));
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), 3, 10000);
    writer.join();
    ::close(late);
    QVERIFY(nestedResult);
    QCOMPARE(
            order,
            (QStringList {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("waited")}));
}

tst_DeviceStream::Flood tst_DeviceStream::floodWithoutReading(const QByteArray &text, int count)
{
    const int flooder = ::dup(peer);
    // Blocking sends: the thread waits whenever the stream stops reading.
    std::thread flood([flooder, count, burst = framed(text).repeated(qMin(count, 1000))] {
        for (int sent = 0; sent < count; sent += 1000)
            if (::send(flooder, burst.constData(),
                       size_t(burst.size() / qMin(count, 1000) * qMin(count - sent, 1000)),
                       MSG_NOSIGNAL) < 0)
                break;
        const QByteArray over = framed("over");
        (void)!::send(flooder, over.constData(), size_t(over.size()), MSG_NOSIGNAL);
    });
    bool over = false;
    int received = 0;
    const QMetaObject::Connection watch =
            connect(stream, &XmlStream::receiveMessage, [&over, &received](const QString &message) {
                ++received;
                over = message == QLatin1String("over");
            });
    Flood result;
    QElapsedTimer timer;
    timer.start();
    while (!over && !result.held && timer.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        result.mostHeld = qMax(result.mostHeld, socket->bytesToWrite());
        result.held = socket->readBufferSize() > 0;
        result.receivedBeforeHold = received;
    }
    // Now the peer reads everything, and the stream goes on where it stopped.
    while (!over && timer.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        result.mostHeld = qMax(result.mostHeld, socket->bytesToWrite());
        char chunk[65536];
        for (ssize_t got; (got = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
            result.read.append(chunk, int(got));
    }
    disconnect(watch);
    flood.join();
    ::close(flooder);
    return result;
}

namespace {

// Rows for the tests of a peer that never reads: the stream serves it (the stream server's end),
// or is the end that connected.
void servingOrNot()
{
    QTest::addColumn<bool>("serving");
    QTest::newRow("serving") << true;
    QTest::newRow("connecting end") << false;
}

} // namespace

void tst_DeviceStream::grantsToAPeerThatNeverReads_data()
{
    servingOrNot();
}

// A peer that asks for quota again and again and never reads: the answers held in memory stay
// bounded and nothing more is read from it meanwhile; once the peer reads, every request is
// answered and the latest grant reaches it last.
void tst_DeviceStream::grantsToAPeerThatNeverReads()
{
    QFETCH(bool, serving);
    stream->setServing(serving);
    int granted = 0;
    connect(stream, &XmlStream::quotaNeedsReplenishing, [&] { stream->replenishQuota(++granted); });
    const Flood flood = floodWithoutReading("<quotaExceeded/>");
    QCOMPARE(flood.held, serving);
    QCOMPARE(granted, 60000);
    QVERIFY2(flood.mostHeld <= QIODeviceXmlStream::controlBacklogLimit + 100,
             qPrintable(QString::number(flood.mostHeld)));
    const QByteArray last = framed("<replenishQuota quota=\"60000\"/>");
    QByteArray bytes = flood.read;
    QElapsedTimer timer;
    for (timer.start(); !bytes.endsWith(last) && timer.elapsed() < 20000;)
        bytes += readPeer(1000);
    QVERIFY2(bytes.endsWith(last), bytes.right(200).constData());
}

void tst_DeviceStream::acknowledgementsToAPeerThatNeverReads_data()
{
    servingOrNot();
}

// The same with close requests, each of which asks for an acknowledgement.
void tst_DeviceStream::acknowledgementsToAPeerThatNeverReads()
{
    QFETCH(bool, serving);
    stream->setServing(serving);
    const Flood flood = floodWithoutReading("<close reason=\"again\"/>");
    QCOMPARE(flood.held, serving);
    QCOMPARE(stream->closeReason(), QStringLiteral("again"));
    QVERIFY2(flood.mostHeld > QIODeviceXmlStream::controlBacklogLimit / 2 &&
                     flood.mostHeld <= QIODeviceXmlStream::controlBacklogLimit + 100,
             qPrintable(QString::number(flood.mostHeld)));
}

void tst_DeviceStream::echoesToAPeerThatNeverReads_data()
{
    servingOrNot();
}

// A peer that sends messages and never reads the answers: what a serving stream owes it stays
// within the bound and one answer, since nothing more is read from it; the end that connected
// reads on (its peer would otherwise wait for it as it waits for the peer) and owes what it
// must. Once the peer reads, every answer comes, whole and in order.
void tst_DeviceStream::echoesToAPeerThatNeverReads()
{
    QFETCH(bool, serving);
    stream->setServing(serving);
    const QByteArray text(64 * 1024, 'e');
    int echoed = 0;
    connect(stream, &XmlStream::receiveMessage, [&](const QString &message) {
        ++echoed;
        stream->sendMessage(message);
    });
    const Flood flood = floodWithoutReading(text, 200);
    QCOMPARE(flood.held, serving);
    if (serving) {
        QVERIFY2(flood.receivedBeforeHold > 0 && flood.receivedBeforeHold < 200,
                 qPrintable(QString::number(flood.receivedBeforeHold)));
        QVERIFY2(flood.mostHeld <= QIODeviceXmlStream::controlBacklogLimit + 2 * text.size(),
                 qPrintable(QString::number(flood.mostHeld)));
    } else {
        QCOMPARE(flood.receivedBeforeHold, 201);
        QVERIFY2(flood.mostHeld > QIODeviceXmlStream::controlBacklogLimit + 2 * text.size(),
                 qPrintable(QString::number(flood.mostHeld)));
    }
    QCOMPARE(echoed, 201);
    const QByteArray expected = framed(text).repeated(200) + framed("over");
    QByteArray bytes = flood.read;
    QElapsedTimer timer;
    for (timer.start(); bytes.size() < expected.size() && timer.elapsed() < 20000;)
        bytes += readPeer(1000);
    QCOMPARE(bytes.size(), expected.size());
    QVERIFY(bytes == expected);
    // Reading again, without a bound of its own.
    QCOMPARE(socket->readBufferSize(), 0);
}

// sync() against a peer that reads nothing: false once its bound has passed, with the bytes
// still unwritten.
void tst_DeviceStream::syncEndsAfterItsBound()
{
    stream->sendMessage(QString(8 << 20, QLatin1Char('x')));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!stream->sync());
    QVERIFY(timer.elapsed() >= QIODeviceXmlStream::syncMsecs - 100);
    QVERIFY(socket->bytesToWrite() > 0);
}

// Over TLS the bytes written are encrypted at once and wait as the socket's encrypted bytes:
// sync() waits for those too. The peer is openssl s_server on 127.0.0.1, stopped after the
// handshake so that it reads nothing.
void tst_DeviceStream::syncCountsEncryptedBytes()
{
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        QFAIL("openssl is not installed (tools/install-deps.sh installs it)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    const QString certificate = dir.filePath(QStringLiteral("cert.pem"));
    QCOMPARE(QProcess::execute(QStringLiteral("openssl"),
                               QString::fromLatin1("req -x509 -newkey ec -pkeyopt "
                                                   "ec_paramgen_curve:prime256v1 -nodes "
                                                   "-subj /CN=localhost -days 1")
                                               .split(QLatin1Char(' '))
                                       << QStringLiteral("-keyout") << key << QStringLiteral("-out")
                                       << certificate),
             0);
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral("openssl"),
                 QString::fromLatin1("s_server -quiet -naccept 1 -accept").split(QLatin1Char(' '))
                         << QStringLiteral("127.0.0.1:%1").arg(port) << QStringLiteral("-cert")
                         << certificate << QStringLiteral("-key") << key);
    QVERIFY(server.waitForStarted(10000));
    QSslSocket tls;
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    QElapsedTimer timer;
    timer.start();
    do {
        tls.abort();
        tls.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    } while (!tls.waitForEncrypted(2000) && timer.elapsed() < 15000);
    QVERIFY2(tls.isEncrypted(), qPrintable(tls.errorString()));
    QVERIFY(signalChild(server, SIGSTOP));

    QIODeviceXmlStream over(QStringLiteral("tls"));
    over.setDevices(&tls, &tls);
    over.sendMessage(QString(16 << 20, QLatin1Char('x')));
    timer.restart();
    const bool synced = over.sync();
    const qint64 took = timer.elapsed();
    const qint64 waiting = tls.bytesToWrite() + tls.encryptedBytesToWrite();
    signalChild(server, SIGKILL);
    signalChild(server, SIGCONT);
    server.waitForFinished(10000);
    over.setDevices(nullptr, nullptr);
    QVERIFY(!synced);
    QVERIFY(took >= QIODeviceXmlStream::syncMsecs - 100);
    QVERIFY(waiting > 0);
}

// A handler deletes the stream while a delivery of two messages is under way: the second is
// not delivered, and nothing touches the deleted stream.
void tst_DeviceStream::deletedInsideAHandler()
{
    QStringList got;
    connect(stream, &XmlStream::receiveMessage, [&](const QString &message) {
        got << message;
        delete stream;
        stream = nullptr;
    });
    writePeer(framed("one") + framed("two"));
    QTRY_VERIFY_WITH_TIMEOUT(!stream, 5000);
    QCoreApplication::processEvents();
    QCOMPARE(got, QStringList {QStringLiteral("one")});
}

void tst_DeviceStream::anAckIsNotAMessage()
{
    QSignalSpy received(stream, &XmlStream::receiveMessage);
    writePeer(framed("<ack/>") + framed("<ack/> ") + framed("<m/>"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 5000);
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("<ack/> "));
    QCOMPARE(received.at(1).at(0).toString(), QStringLiteral("<m/>"));
}

// Messages wait for quota; a peer that never reads answers every request with a grant of
// nothing, which makes the stream ask again: the requests held in memory stay bounded, and
// nothing more is read until the peer reads.
void tst_DeviceStream::requestsForQuotaAreHeldBack_data()
{
    servingOrNot();
}

void tst_DeviceStream::requestsForQuotaAreHeldBack()
{
    QFETCH(bool, serving);
    stream->setServing(serving);
    stream->sendQuotaLimitedMessage(QStringLiteral("waiting"), true);
    stream->sendQuotaLimitedMessage(QStringLiteral("waiting too"), true);
    QVERIFY(stream->hasQueuedMessages());
    QSignalSpy exceeded(stream, &XmlStream::quotaExceeded);
    const Flood flood = floodWithoutReading("<replenishQuota quota=\"0\"/>");
    QCOMPARE(flood.held, serving);
    QCOMPARE(exceeded.count(), 60000);
    QVERIFY2(flood.mostHeld <= QIODeviceXmlStream::controlBacklogLimit + 100,
             qPrintable(QString::number(flood.mostHeld)));
    QVERIFY(stream->hasQueuedMessages());
}

// Beyond the largest message allowed the stream can read nothing more: it ends, with a reason
// of its own, and does not wait for an answer to its close request that it could not read.
void tst_DeviceStream::aMessageTooLargeEndsTheStream()
{
    EnvironmentGuard environment;
    environment.set("ORVEX_MAX_MESSAGE_SIZE", "100");
    EnvironmentCache::invalidate();
    QIODeviceXmlStream limited(QStringLiteral("limited"));
    stream->setDevices(nullptr, nullptr);
    limited.setDevices(socket, socket);
    QSignalSpy received(&limited, &XmlStream::receiveMessage);
    QSignalSpy ended(&limited, &XmlStream::disconnected);
    writePeer(framed("small") + framed(QByteArray(101, 'L')) + framed("after"));
    QVERIFY(ended.wait(5000));
    QCOMPARE(received.count(), 1);
    QCOMPARE(limited.closeReason(),
             QStringLiteral("the peer sent a message larger than the limit"));
    QVERIFY(!limited.isOpen());
    QVERIFY(readPeerFor(framed("<close reason=\"the peer sent a message larger than the limit\"/>"))
                    .endsWith(framed(
                            "<close reason=\"the peer sent a message larger than the limit\"/>")));
    limited.setDevices(nullptr, nullptr);
    environment.restore();
    EnvironmentCache::invalidate();
}

// The peer reads nothing, so that even the close request cannot be written out: the close ends
// within the handshake's own limit, not sync()'s.
void tst_DeviceStream::closeAgainstAPeerThatReadsNothing()
{
    stream->sendMessage(QString(8 << 20, QLatin1Char('x')));
    QElapsedTimer timer;
    timer.start();
    stream->close();
    QVERIFY2(timer.elapsed() < QIODeviceXmlStream::handshakeMsecs + 1000,
             qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!stream->isOpen());
}

QTEST_GUILESS_MAIN(tst_DeviceStream)
#include "tst_devicestream.moc"
