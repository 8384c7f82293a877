// The stream server under load, in separate processes (see load.sh, which runs them):
//   server COOKIE CLIENTS JUNK   serve until CLIENTS clients have come and gone and JUNK other
//                                connections have been let go; print port first, figures last
//   clients PORT COOKIE N M      N authenticated clients in one event loop, each sending M
//                                quota-limited messages and checking their echoes in order
//   junk PORT K                  K connections, half silent, half sending garbage, held until
//                                the server lets them go
//   accept K                     a plain TCP accept-and-close loop of K connections, to compare
//                                the handshake rate with
//   flood PORT N [EVERY_MS]      holds N connections to the server open, opening a new one for
//                                each the server drops; silent, or sending one byte every
//                                EVERY_MS on each; runs until killed. FLOOD_OPENING=cram or tls:
//                                each first sends a whole opening (a challenge line, a TLS
//                                hello); FLOOD_RATE: at most that many new connections a second;
//                                FLOOD_V6=PREFIX: each from a fresh address of PREFIX/64 (to
//                                PREFIX1, an address of this host), or FLOOD_V6_ONE=1 from one
//   probe PORT COOKIE K          K authenticated clients one after another, each timed from its
//                                connect to its first echoed message (PROBE_MS at most, 60,000
//                                unless set), then closed
//   hold PORT COOKIE N           N authenticated clients that stay connected; prints "held N"
//                                once every one has had an echo, runs until killed
//   hog PORT COOKIE SECONDS      one authenticated client that sends 1 MiB messages for SECONDS
//                                without quota and never reads what comes back, then aborts
// The server ends on SIGTERM too, printing its figures; among them how long its event loop went
// without a turn (a timer that wants one every 10 ms notes the longest gap).
#include "cramtcpxmlstream.h"
#include "streamfactories.h"
#include "tlspskxmlstream.h"
#include "xmlstreamserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <QSocketNotifier>
#include <QSslSocket>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <malloc.h>
#include <memory>

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// The authentication mode of a run: LOAD_MODE (cram or tls-psk), cram unless set.
AuthMode mode()
{
    const QByteArray name = qgetenv("LOAD_MODE");
    return name.isEmpty() ? Cram : AuthSettings::parseAuthMode(QString::fromLatin1(name));
}

int descriptors()
{
    return QDir(QStringLiteral("/proc/self/fd"))
            .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
            .size();
}

// The process's resident memory now and at its peak, in KiB.
QPair<long, long> memory()
{
    QFile status(QStringLiteral("/proc/self/status"));
    long now = 0;
    long peak = 0;
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                now = line.mid(6).trimmed().split(' ').first().toLong();
            if (line.startsWith("VmHWM:"))
                peak = line.mid(6).trimmed().split(' ').first().toLong();
        }
    return {now, peak};
}

// SIGTERM ends the event loop through a socket pair (nothing but a write in the handler).
int termination[2] = {-1, -1};

void quitOnTermination()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, termination) != 0)
        return;
    auto *notifier = new QSocketNotifier(termination[1], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, &QCoreApplication::quit);
    struct sigaction action
    { };
    action.sa_handler = [](int) {
        const int saved = errno;
        (void)!::write(termination[0], "x", 1);
        errno = saved;
    };
    ::sigaction(SIGTERM, &action, nullptr);
}

int server(const QString &cookie, int clients, int junk)
{
    quitOnTermination();
    TcpXmlStreamServer server(QStringLiteral("load"));
    AuthSettings settings(mode());
    settings.setCookie(cookie);
    server.setAuthSettings(settings);
    server.setQuantum(1 << 20);
    server.setAcceptingClients(true);
    if (!server.listen(0))
        return 1;
    std::printf("%d\n", int(server.serverPort()));
    std::fflush(stdout);
    const int startDescriptors = descriptors();
    const long startMemory = memory().first;
    QElapsedTimer firstToLast;
    qint64 lastHandshake = 0;
    qint64 lastMessage = 0;
    int established = 0;
    int closed = 0;
    int rejected = 0;
    qint64 messages = 0;
    QElapsedTimer timer;
    timer.start();
    // The event loop's turns: a timer that wants to run every 10 ms, and the longest it had to
    // wait for one. A turn that takes a second shows here as a gap of a second.
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    // On a machine the server shares, a gap may be time the thread waited for a processor: the
    // processor time the thread used between two ticks is the work of the turns in between.
    const auto threadCpuUs = [] {
        timespec now {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    };
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    qint64 lastCpu = threadCpuUs();
    qint64 longestWork = 0;
    qint64 longestWorkAt = 0;
    qint64 ticks = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = timer.elapsed();
        const qint64 cpu = threadCpuUs();
        longestGap = qMax(longestGap, now - lastTick);
        if (cpu - lastCpu > longestWork) {
            longestWork = cpu - lastCpu;
            longestWorkAt = now;
        }
        lastTick = now;
        lastCpu = cpu;
        ++ticks;
    });
    ticker.start(10);
    QObject::connect(&server, &XmlStreamServer::connectionEstablished, [&](int) {
        if (established++ == 0)
            firstToLast.start();
        lastHandshake = firstToLast.elapsed();
    });
    QObject::connect(&server, &XmlStreamServer::receiveMessage, [&](int id, const QString &text) {
        ++messages;
        lastMessage = firstToLast.elapsed();
        server.sendMessage(id, text);
    });
    QObject::connect(&server, &XmlStreamServer::connectionClosed, [&](int id) {
        if (id < 0)
            ++rejected;
        else
            ++closed;
        // The turns are measured while the clients come and go, not while the rest is torn down.
        if (closed == clients)
            ticker.stop();
        if (closed == clients && rejected >= junk)
            QTimer::singleShot(500, qApp, &QCoreApplication::quit);
    });
    QCoreApplication::exec();
    ticker.stop();
    const qint64 elapsed = timer.elapsed();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const long beforeTrim = memory().first;
    // What the allocator keeps for later is not held by the server: give it back to measure.
    ::malloc_trim(0);
    const QPair<long, long> end = memory();
    std::printf("established %d closed %d rejected %d in %lld ms\n", established, closed, rejected,
                elapsed);
    std::printf("messages: %lld from the first handshake to the last message, %lld ms: %.0f/s\n",
                messages, lastMessage, messages * 1000.0 / qMax<qint64>(1, lastMessage));
    std::printf("handshakes: %d in %lld ms, %.0f/s\n", established, lastHandshake,
                established * 1000.0 / qMax<qint64>(1, lastHandshake));
    std::printf("event loop: longest gap between turns %lld ms; most processor time between two "
                "turns %.1f ms (%.1f s after the start); %.0f timer turns/s (100 at most)\n",
                longestGap, longestWork / 1000.0, longestWorkAt / 1000.0,
                ticks * 1000.0 / qMax<qint64>(1, lastTick));
    std::printf("memory: start %ld KiB, peak %ld KiB, end %ld KiB (%ld KiB before the allocator "
                "gave back what it kept); descriptors: start %d, end %d\n",
                startMemory, end.second, end.first, beforeTrim, startDescriptors, descriptors());
    // The server's own processor time, start-up included, per connection it let in: on one
    // machine the client's time and the server's add up, so this is what the server costs.
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const double userMs = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3;
    const double systemMs = usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
    std::printf("processor time: user %.0f ms, system %.0f ms, %.0f us per connection\n", userMs,
                systemMs, (userMs + systemMs) * 1e3 / qMax(1, established));
    return 0;
}

int clients(quint16 port, const QString &cookie, int count, int messages)
{
    std::vector<std::unique_ptr<TcpClientXmlStream>> streams;
    std::vector<int> next(size_t(count), 0);
    int done = 0;
    int disorder = 0;
    AuthSettings settings(mode());
    settings.setCookie(cookie);
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<TcpClientXmlStream> stream(
                createClientStream(settings, QStringLiteral("client")));
        TcpClientXmlStream *raw = stream.get();
        QObject::connect(raw, &XmlStream::quotaNeedsReplenishing,
                         [raw] { raw->replenishQuota(1 << 20); });
        raw->setQuantum(1 << 20);
        QObject::connect(raw, &XmlStream::receiveMessage, [&, i, raw](const QString &text) {
            const int n = text.section(QLatin1Char('"'), 1, 1).toInt();
            if (n != next[size_t(i)])
                ++disorder;
            next[size_t(i)] = n + 1;
            if (n + 1 == messages) {
                raw->close();
                if (++done == count)
                    QCoreApplication::quit();
            }
        });
        // The server speaks first only when it echoes: the messages go out as soon as our
        // response has, and wait for quota like any.
        QObject::connect(raw, &TcpClientXmlStream::socketConnected, [raw, messages] {
            for (int n = 0; n < messages; ++n)
                raw->sendQuotaLimitedMessage(QStringLiteral("<m n=\"%1\">payload of a typical "
                                                            "small message</m>")
                                                     .arg(n),
                                             true);
        });
        raw->connectToHost(QStringLiteral("127.0.0.1"), port);
        streams.push_back(std::move(stream));
    }
    QElapsedTimer timer;
    timer.start();
    QCoreApplication::exec();
    std::printf("clients %d messages %d each: %lld ms, out of order %d\n", count, messages,
                timer.elapsed(), disorder);
    return disorder == 0 ? 0 : 1;
}

int junk(quint16 port, int count)
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    int open = 0;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QTcpSocket *raw = socket.get();
        QObject::connect(raw, &QTcpSocket::connected, [raw, i] {
            if (i % 2)
                raw->write(QByteArray("\x01garbage\n\xff\xfe no challenge here\n")
                                   .repeated(i % 7 + 1));
        });
        // Let go: by a close, or by a reset that may come before the connection was reported.
        auto released = std::make_shared<bool>(false);
        const auto release = [&open, released] {
            if (*released)
                return;
            *released = true;
            if (--open == 0)
                QCoreApplication::quit();
        };
        QObject::connect(raw, &QTcpSocket::disconnected, release);
        QObject::connect(raw, &QTcpSocket::errorOccurred, release);
        raw->connectToHost(QStringLiteral("127.0.0.1"), port);
        ++open;
        sockets.push_back(std::move(socket));
    }
    QElapsedTimer timer;
    timer.start();
    QCoreApplication::exec();
    std::printf("junk connections %d released after %lld ms\n", count, timer.elapsed());
    return 0;
}

// What a flood's connection sends first: nothing, a challenge line, or the TLS hello our own
// client sends (taken from a connection to a listener of ours, as a peer would record it).
QByteArray floodOpening()
{
    const QByteArray kind = qgetenv("FLOOD_OPENING");
    if (kind == "cram")
        return AuthSettings::randomHex(32) + '\n';
    if (kind != "tls")
        return QByteArray();
    static QByteArray hello;
    if (!hello.isEmpty())
        return hello;
    QTcpServer recorder;
    if (!recorder.listen(QHostAddress::LocalHost))
        return QByteArray();
    QSslSocket client;
    TlsPskHandshake::configure(&client);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), recorder.serverPort());
    if (!recorder.waitForNewConnection(5000))
        return QByteArray();
    std::unique_ptr<QTcpSocket> peer(recorder.nextPendingConnection());
    QElapsedTimer timer;
    timer.start();
    // One TLS record: five bytes of header, the last two its length.
    while (timer.elapsed() < 5000) {
        client.waitForBytesWritten(50);
        peer->waitForReadyRead(50);
        hello += peer->readAll();
        if (hello.size() >= 5 &&
            hello.size() >= 5 + ((uchar(hello.at(3)) << 8) | uchar(hello.at(4)))) {
            hello.truncate(5 + ((uchar(hello.at(3)) << 8) | uchar(hello.at(4))));
            break;
        }
    }
    client.abort();
    return hello;
}

int flood(quint16 port, int count, int everyMs)
{
    // FLOOD_FROM: the flood's own source address (127.0.0.2, say), as an attacker on another
    // host; the honest clients come from 127.0.0.1.
    const QHostAddress from(QString::fromLatin1(qgetenv("FLOOD_FROM")));
    // FLOOD_V6: a /64 of this host's (2001:db8::, say); every connection comes from another
    // address of it, as an attacker with a network of its own.
    const QString v6 = QString::fromLatin1(qgetenv("FLOOD_V6"));
    const QHostAddress to = v6.isEmpty() ? QHostAddress(QHostAddress::LocalHost)
                                         : QHostAddress(v6 + QLatin1Char('1'));
    const QByteArray opening = floodOpening();
    if (!qgetenv("FLOOD_OPENING").isEmpty() && opening.isEmpty()) {
        std::fprintf(stderr, "flood: no opening to send\n");
        return 1;
    }
    const bool one = !qgetenv("FLOOD_V6_ONE").isEmpty();
    const bool challenges = qgetenv("FLOOD_OPENING") == "cram";
    const int rate = qEnvironmentVariableIntValue("FLOOD_RATE");
    qint64 opened = 0;
    qint64 dropped = 0;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<QTcpSocket>> sockets(static_cast<size_t>(count));
    std::vector<size_t> closedSlots;
    QTimer pacer;
    std::function<void(size_t)> open = [&](size_t slot) {
        // Beyond the rate: the slot waits for the pacer.
        if (rate > 0 && opened >= clock.elapsed() * rate / 1000 + 1) {
            closedSlots.push_back(slot);
            if (!pacer.isActive())
                pacer.start(qMax(1, 1000 / rate));
            return;
        }
        auto socket = std::make_unique<QTcpSocket>();
        QTcpSocket *raw = socket.get();
        ++opened;
        // Dropped by the server (or refused): another takes its place at once.
        auto again = [&, slot, raw] {
            if (sockets[slot].get() != raw)
                return;
            ++dropped;
            sockets[slot].release()->deleteLater();
            QMetaObject::invokeMethod(
                    qApp, [&open, slot] { open(slot); }, Qt::QueuedConnection);
        };
        QObject::connect(raw, &QTcpSocket::disconnected, raw, again);
        QObject::connect(raw, &QTcpSocket::errorOccurred, raw, again);
        // A challenge is made anew for each connection, as a client makes it.
        if (!opening.isEmpty())
            QObject::connect(raw, &QTcpSocket::connected, raw, [raw, &opening, challenges] {
                raw->write(challenges ? floodOpening() : opening);
            });
        if (!v6.isEmpty()) {
            // FLOOD_V6_ONE: always the same address of the /64, to compare with.
            QString address = v6;
            for (int i = 0; i < 4; ++i)
                address += QString::number(one ? 0x77 : std::rand() & 0xffff, 16) +
                        (i < 3 ? QStringLiteral(":") : QString());
            raw->bind(QHostAddress(address));
        } else if (!from.isNull()) {
            raw->bind(from);
        }
        raw->connectToHost(to, port);
        sockets[slot] = std::move(socket);
    };
    QObject::connect(&pacer, &QTimer::timeout, [&] {
        const std::vector<size_t> waiting = std::move(closedSlots);
        closedSlots.clear();
        for (size_t slot : waiting)
            open(slot);
        if (closedSlots.empty())
            pacer.stop();
    });
    for (size_t slot = 0; slot < size_t(count); ++slot)
        open(slot);
    QTimer trickle;
    if (everyMs > 0) {
        // One byte on every connection each period, spread over the period.
        size_t next = 0;
        QObject::connect(&trickle, &QTimer::timeout, [&] {
            const size_t share = qMax<size_t>(1, size_t(count) * 10 / size_t(everyMs));
            for (size_t i = 0; i < share; ++i, ++next) {
                QTcpSocket *socket = sockets[next % size_t(count)].get();
                if (socket && socket->state() == QAbstractSocket::ConnectedState)
                    socket->write("a", 1);
            }
        });
        trickle.start(10);
    }
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [&] {
        std::fprintf(stderr, "flood: %lld opened, %lld dropped, %.0f/s\n", opened, dropped,
                     opened * 1000.0 / qMax<qint64>(1, clock.elapsed()));
    });
    report.start(5000);
    return QCoreApplication::exec();
}

int probe(quint16 port, const QString &cookie, int count)
{
    const int limitMs = qEnvironmentVariableIsSet("PROBE_MS")
            ? qEnvironmentVariableIntValue("PROBE_MS")
            : 60000;
    AuthSettings settings(mode());
    settings.setCookie(cookie);
    std::vector<qint64> times;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<TcpClientXmlStream> stream(
                createClientStream(settings, QStringLiteral("probe")));
        QElapsedTimer timer;
        bool echoed = false;
        bool ended = false;
        QObject::connect(stream.get(), &XmlStream::receiveMessage, [&] { echoed = true; });
        QObject::connect(stream.get(), &XmlStream::disconnected, [&] { ended = true; });
        QObject::connect(stream.get(), &XmlStream::disconnectedEarly, [&] { ended = true; });
        timer.start();
        stream->connectToHost(QStringLiteral("127.0.0.1"), port);
        stream->sendMessage(QStringLiteral("<probe/>"));
        while (!echoed && !ended && timer.elapsed() < limitMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (echoed) {
            times.push_back(timer.elapsed());
        } else {
            ++failed;
            std::printf("probe %d: %s after %lld ms\n", i,
                        qPrintable(stream->closeReason().isNull() ? QStringLiteral("no answer")
                                                                  : stream->closeReason()),
                        timer.elapsed());
        }
        stream->close();
    }
    std::sort(times.begin(), times.end());
    if (times.empty()) {
        std::printf("honest clients: none of %d got through\n", count);
        return 1;
    }
    std::printf("honest clients: %d of %d through; connect to first echo: min %lld ms, median "
                "%lld ms, max %lld ms\n",
                int(times.size()), count, times.front(), times[times.size() / 2], times.back());
    return failed == 0 ? 0 : 1;
}

int hold(quint16 port, const QString &cookie, int count)
{
    AuthSettings settings(mode());
    settings.setCookie(cookie);
    std::vector<std::unique_ptr<TcpClientXmlStream>> streams;
    int held = 0;
    int lost = 0;
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<TcpClientXmlStream> stream(
                createClientStream(settings, QStringLiteral("held")));
        TcpClientXmlStream *raw = stream.get();
        auto echoed = std::make_shared<bool>(false);
        QObject::connect(raw, &XmlStream::receiveMessage, [&held, echoed, count] {
            if (*echoed)
                return;
            *echoed = true;
            if (++held == count) {
                std::printf("held %d\n", count);
                std::fflush(stdout);
            }
        });
        const auto gone = [&lost] {
            if (++lost % 100 == 1)
                std::fprintf(stderr, "hold: %d connections lost\n", lost);
        };
        QObject::connect(raw, &XmlStream::disconnected, gone);
        QObject::connect(raw, &XmlStream::disconnectedEarly, gone);
        raw->connectToHost(QStringLiteral("127.0.0.1"), port);
        raw->sendMessage(QStringLiteral("<hold/>"));
        streams.push_back(std::move(stream));
        // Not all at once: the server's accept queue and handshakes are not what is measured.
        if (i % 50 == 49)
            for (QElapsedTimer wait; !wait.isValid() || wait.elapsed() < 100;) {
                if (!wait.isValid())
                    wait.start();
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            }
    }
    return QCoreApplication::exec();
}

int hog(quint16 port, const QString &cookie, int seconds)
{
    AuthSettings settings(mode());
    settings.setCookie(cookie);
    std::unique_ptr<TcpClientXmlStream> stream(createClientStream(settings, QStringLiteral("hog")));
    TcpClientXmlStream *raw = stream.get();
    const QString big(1 << 20, QLatin1Char('h'));
    qint64 sent = 0;
    QElapsedTimer timer;
    QTimer feeder;
    // Written as fast as the server takes them, never more than 4 MiB ahead of it here.
    const auto feed = [&] {
        QAbstractSocket *socket = raw->socket();
        // What waits here encrypted counts as well.
        const auto waiting = [socket] {
            const auto *tls = qobject_cast<const QSslSocket *>(socket);
            return socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
        };
        while (socket && waiting() < (4 << 20)) {
            raw->sendMessage(big, false);
            ++sent;
        }
        if (socket)
            socket->flush();
    };
    // Once the socket is the stream's (the first echo came), the stream reads no more: the
    // socket takes one byte and stops, so what the server sends waits in the kernel's buffers
    // and then in the server.
    QObject::connect(raw, &XmlStream::receiveMessage, [&] {
        if (timer.isValid())
            return;
        QAbstractSocket *socket = raw->socket();
        QObject::disconnect(socket, &QIODevice::readyRead, raw, nullptr);
        socket->setReadBufferSize(1);
        QObject::connect(&feeder, &QTimer::timeout, feed);
        feeder.start(10);
        timer.start();
        QTimer::singleShot(seconds * 1000, [&] {
            std::printf("hog: %lld MiB sent in %lld ms\n", sent, timer.elapsed());
            feeder.stop();
            raw->abortConnection();
            QCoreApplication::quit();
        });
        feed();
    });
    raw->connectToHost(QStringLiteral("127.0.0.1"), port);
    raw->sendMessage(QStringLiteral("<hog/>"));
    return QCoreApplication::exec();
}

int acceptLoop(int count)
{
    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHost))
        return 1;
    // The same accept queue as the stream server's.
    ::listen(int(listener.socketDescriptor()), SOMAXCONN);
    int accepted = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = listener.nextPendingConnection()) {
            socket->close();
            socket->deleteLater();
            if (++accepted == count)
                QCoreApplication::quit();
        }
    });
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, listener.serverPort());
    }
    QCoreApplication::exec();
    std::printf("plain accept and close: %d in %lld ms, %.0f/s\n", count, timer.elapsed(),
                count * 1000.0 / qMax<qint64>(1, timer.elapsed()));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    if (mode == QLatin1String("server") && args.size() == 4)
        return server(args.at(1), args.at(2).toInt(), args.at(3).toInt());
    if (mode == QLatin1String("clients") && args.size() == 5)
        return clients(quint16(args.at(1).toInt()), args.at(2), args.at(3).toInt(),
                       args.at(4).toInt());
    if (mode == QLatin1String("junk") && args.size() == 3)
        return junk(quint16(args.at(1).toInt()), args.at(2).toInt());
    if (mode == QLatin1String("accept") && args.size() == 2)
        return acceptLoop(args.at(1).toInt());
    if (mode == QLatin1String("flood") && (args.size() == 3 || args.size() == 4))
        return flood(quint16(args.at(1).toInt()), args.at(2).toInt(), args.value(3).toInt());
    if (mode == QLatin1String("hold") && args.size() == 4)
        return hold(quint16(args.at(1).toInt()), args.at(2), args.at(3).toInt());
    if (mode == QLatin1String("hog") && args.size() == 4)
        return hog(quint16(args.at(1).toInt()), args.at(2), args.at(3).toInt());
    if (mode == QLatin1String("probe") && args.size() == 4)
        return probe(quint16(args.at(1).toInt()), args.at(2), args.at(3).toInt());
    std::fprintf(stderr, "usage: see the head of bench_streamserver.cpp\n");
    return 2;
}
