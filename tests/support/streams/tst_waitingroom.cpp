#include "cramtcpxmlstream.h"
#include "waitingroom_p.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSignalSpy>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// The stream server's room for accepted connections, driven directly: real TCP connections on
// the loopback addresses, the room's reports taken with poll() instead of the event loop, and
// its sweeps timed by a clock the test sets. What the room decides then does not depend on the
// machine's speed.
class tst_WaitingRoom : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void crowdedOut_data();
    void crowdedOut();
    void nextGoesToTheLeastServed_data();
    void nextGoesToTheLeastServed();
    void bytesNotYetReportedAreNoSilence();
    void closedWithoutAWord();
    void handedOverLeavesTheSet();
    void loweredCapacityLetsGoAtOnce();
    void sweepComesAgain();
    void addressKeys();

private:
    struct Connection
    {
        // Ours, handed to the room; the peer's, kept by the test.
        int fd = -1;
        int peer = -1;
        QByteArray address;
    };
    // A connection from the given loopback address, accepted.
    Connection connection(const char *from = "127.0.0.1");
    // The peer says the bytes, and the kernel has them on our end when this returns.
    void say(const Connection &connection, const QByteArray &bytes);

    int listener = -1;
    quint16 port = 0;
    std::vector<int> peers;
};

namespace {

// The descriptors of epoll sets open in this process.
QSet<int> epollSets()
{
    QSet<int> sets;
    for (const QString &entry :
         QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        char target[64] = {};
        const QByteArray link = "/proc/self/fd/" + entry.toLatin1();
        if (::readlink(link.constData(), target, sizeof target - 1) > 0 &&
            QByteArray(target) == "anon_inode:[eventpoll]")
            sets.insert(entry.toInt());
    }
    return sets;
}

// The room's key of a loopback address.
QByteArray keyOf(const QString &address)
{
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.toLatin1().constData(), &v4.sin_addr);
    return WaitingRoom::addressKey(reinterpret_cast<sockaddr *>(&v4), sizeof v4);
}

// The descriptors an epoll set watches, from the kernel's own account of it.
QSet<int> watchedBy(int set)
{
    QSet<int> watched;
    QFile info(QStringLiteral("/proc/self/fdinfo/%1").arg(set));
    if (!info.open(QIODevice::ReadOnly))
        return watched;
    for (const QByteArray &line : info.readAll().split('\n'))
        if (line.startsWith("tfd:"))
            watched.insert(line.mid(4).trimmed().split(' ').first().toInt());
    return watched;
}

bool readableNow(int fd)
{
    pollfd ready {fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
}

// Waits (ten seconds at most) until the descriptor has something to report.
bool waitReadable(int fd)
{
    pollfd ready {fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&ready, 1, 10000) == 1;
}

} // namespace

void tst_WaitingRoom::init()
{
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(listener >= 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    QCOMPARE(::listen(listener, 64), 0);
    socklen_t size = sizeof address;
    QCOMPARE(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
    port = ntohs(address.sin_port);
}

void tst_WaitingRoom::cleanup()
{
    for (int peer : peers)
        ::close(peer);
    peers.clear();
    ::close(listener);
    listener = -1;
}

tst_WaitingRoom::Connection tst_WaitingRoom::connection(const char *from)
{
    Connection made;
    made.peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    peers.push_back(made.peer);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    if (::bind(made.peer, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::connect(made.peer, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0)
        return made;
    sockaddr_storage peer {};
    socklen_t size = sizeof peer;
    made.fd = ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &size,
                        SOCK_NONBLOCK | SOCK_CLOEXEC);
    made.address = WaitingRoom::addressKey(reinterpret_cast<sockaddr *>(&peer), size);
    return made;
}

void tst_WaitingRoom::say(const Connection &connection, const QByteArray &bytes)
{
    QCOMPARE(::send(connection.peer, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL),
             ssize_t(bytes.size()));
    pollfd ready {connection.fd, POLLIN, 0};
    QCOMPARE(::poll(&ready, 1, 10000), 1);
}

namespace {

const QByteArray whole(65, 'a');
const QByteArray trickle("a");

// Whether the peer's end still has its connection: a closed one reads the end of it.
bool stillConnected(int peer)
{
    char byte;
    const ssize_t got = ::recv(peer, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

} // namespace

void tst_WaitingRoom::crowdedOut_data()
{
    // Each connection already waiting: its address (the last digit of 127.0.0.x) and what it
    // said; then the newcomer's address, and which of the waiting is let go (-1: the newcomer).
    QTest::addColumn<QList<int>>("from");
    QTest::addColumn<QList<bool>>("spokeWhole");
    QTest::addColumn<int>("newcomer");
    QTest::addColumn<int>("letGo");
    QTest::newRow("split evenly: the newcomer of an address that holds as many goes")
            << QList<int> {1, 2} << QList<bool> {true, true} << 2 << -1;
    QTest::newRow("the newcomer's address holds fewer: the busiest address gives one up")
            << QList<int> {2, 1, 2} << QList<bool> {true, true, true} << 1 << 0;
    QTest::newRow("a newcomer from elsewhere: the oldest of the busiest address")
            << QList<int> {1, 2, 2} << QList<bool> {true, true, true} << 3 << 1;
    QTest::newRow("a trickle goes before anyone who spoke whole, whoever comes")
            << QList<int> {1, 2} << QList<bool> {true, false} << 2 << 1;
    QTest::newRow("the oldest trickle of the address that trickles most")
            << QList<int> {3, 2, 3, 1} << QList<bool> {false, false, false, true} << 1 << 0;
}

// A room full of connections that have spoken: who makes room for a newcomer. A flooder's
// newcomer never takes the place of another address's peer when the flooder holds as many.
void tst_WaitingRoom::crowdedOut()
{
    QFETCH(QList<int>, from);
    QFETCH(QList<bool>, spokeWhole);
    QFETCH(int, newcomer);
    QFETCH(int, letGo);
    WaitingRoom room(from.size());
    QSignalSpy dropped(&room, &WaitingRoom::dropped);
    std::vector<Connection> waiting;
    for (int i = 0; i < from.size(); ++i) {
        waiting.push_back(connection(qPrintable(QStringLiteral("127.0.0.%1").arg(from.at(i)))));
        QVERIFY(waiting.back().fd >= 0);
        room.admit(waiting.back().fd, waiting.back().address);
        say(waiting.back(), spokeWhole.at(i) ? whole : trickle);
        room.poll();
    }
    QCOMPARE(room.waitingCount(), from.size());
    const Connection late = connection(qPrintable(QStringLiteral("127.0.0.%1").arg(newcomer)));
    QVERIFY(late.fd >= 0);
    room.admit(late.fd, late.address);
    QCOMPARE(dropped.count(), 1);
    QCOMPARE(dropped.at(0).at(0).toString(), CramHandshake::crowdedOut);
    QCOMPARE(room.size(), from.size());
    QVERIFY(waitReadable(letGo < 0 ? late.peer : waiting[size_t(letGo)].peer));
    for (int i = 0; i < from.size(); ++i)
        QVERIFY2(stillConnected(waiting[size_t(i)].peer) == (i != letGo),
                 qPrintable(QString::number(i)));
    QCOMPARE(stillConnected(late.peer), letGo >= 0);
}

void tst_WaitingRoom::nextGoesToTheLeastServed_data()
{
    // In the order they spoke: address and whether whole; the handshakes running per address;
    // the order in which they are taken.
    QTest::addColumn<QList<int>>("from");
    QTest::addColumn<QList<bool>>("spokeWhole");
    QTest::addColumn<QList<int>>("running");
    QTest::addColumn<QList<int>>("taken");
    QTest::newRow("the address with the fewest handshakes running first, however many wait")
            << QList<int> {1, 2, 2} << QList<bool> {true, true, true} << QList<int> {0, 5, 0}
            << QList<int> {1, 2, 0};
    QTest::newRow("as many running: the address with fewer waiting")
            << QList<int> {2, 2, 1} << QList<bool> {true, true, true} << QList<int> {0, 1, 1}
            << QList<int> {2, 0, 1};
    QTest::newRow("one address: a whole opening before a trickle that spoke first")
            << QList<int> {1, 1, 1} << QList<bool> {false, true, false} << QList<int> {0, 0, 0}
            << QList<int> {1, 0, 2};
    QTest::newRow("as many running and waiting: the one that spoke first")
            << QList<int> {2, 1} << QList<bool> {true, true} << QList<int> {0, 3, 3}
            << QList<int> {0, 1};
}

// Connections that have spoken are handed on by address, the least served first, and from one
// address whole openings before trickles.
void tst_WaitingRoom::nextGoesToTheLeastServed()
{
    QFETCH(QList<int>, from);
    QFETCH(QList<bool>, spokeWhole);
    QFETCH(QList<int>, running);
    QFETCH(QList<int>, taken);
    WaitingRoom room(16);
    QSignalSpy spoken(&room, &WaitingRoom::spoken);
    std::vector<Connection> waiting;
    for (int i = 0; i < from.size(); ++i) {
        waiting.push_back(connection(qPrintable(QStringLiteral("127.0.0.%1").arg(from.at(i)))));
        room.admit(waiting.back().fd, waiting.back().address);
        say(waiting.back(), spokeWhole.at(i) ? whole : trickle);
        room.poll();
    }
    QCOMPARE(spoken.count(), from.size());
    QCOMPARE(room.waitingCount(), from.size());
    QHash<QByteArray, int> load;
    for (int i = 0; i < running.size(); ++i)
        load.insert(keyOf(QStringLiteral("127.0.0.%1").arg(i)), running.at(i));
    QList<int> order;
    while (room.hasSpoken()) {
        const WaitingRoom::Taken next =
                room.takeSpoken([&load](const QByteArray &address) { return load.value(address); });
        for (int i = 0; i < int(waiting.size()); ++i)
            if (waiting[size_t(i)].fd == next.fd) {
                order << i;
                QCOMPARE(next.address, waiting[size_t(i)].address);
                ::close(next.fd);
            }
    }
    QCOMPARE(order, taken);
    QCOMPARE(room.size(), 0);
    QCOMPARE(room.takeSpoken({}).fd, -1);
}

// A peer whose first bytes the epoll set has not reported yet has spoken all the same: when
// room must be made it is not the silent one let go; the next silent one is.
void tst_WaitingRoom::bytesNotYetReportedAreNoSilence()
{
    WaitingRoom room(8);
    QSignalSpy dropped(&room, &WaitingRoom::dropped);
    QSignalSpy spoken(&room, &WaitingRoom::spoken);
    const Connection first = connection();
    const Connection second = connection();
    room.admit(first.fd, first.address);
    room.admit(second.fd, second.address);
    // Said, and in our end's buffer, but not looked at by the room.
    say(first, whole);
    QVERIFY(room.dropSilent());
    QCOMPARE(spoken.count(), 1);
    QCOMPARE(room.waitingCount(), 1);
    QCOMPARE(room.silentCount(), 0);
    QCOMPARE(dropped.count(), 1);
    QVERIFY(stillConnected(first.peer));
    QVERIFY(waitReadable(second.peer));
    QVERIFY(!stillConnected(second.peer));
    QCOMPARE(room.takeSpoken({}).fd, first.fd);
    ::close(first.fd);
    // Nothing silent is left to let go.
    QVERIFY(!room.dropSilent());
}

// A peer that closes without a word is let go when the room looks, whatever errno held before
// the look.
void tst_WaitingRoom::closedWithoutAWord()
{
    WaitingRoom room(8);
    QSignalSpy dropped(&room, &WaitingRoom::dropped);
    QSignalSpy spoken(&room, &WaitingRoom::spoken);
    const Connection gone = connection();
    const Connection quiet = connection();
    room.admit(gone.fd, gone.address);
    room.admit(quiet.fd, quiet.address);
    ::shutdown(gone.peer, SHUT_WR);
    QVERIFY(waitReadable(gone.fd));
    errno = EAGAIN;
    room.poll();
    QCOMPARE(dropped.count(), 1);
    QCOMPARE(dropped.at(0).at(0).toString(), CramHandshake::endedEarly);
    QCOMPARE(spoken.count(), 0);
    QCOMPARE(room.size(), 1);
    QCOMPARE(room.silentCount(), 1);
}

// A connection handed on leaves the room's epoll set: the room no longer watches it, and the
// set has nothing to report (its notifier would otherwise fire on every turn while the bytes
// wait for the handshake).
void tst_WaitingRoom::handedOverLeavesTheSet()
{
    const QSet<int> before = epollSets();
    WaitingRoom room(8);
    const QSet<int> sets = epollSets() - before;
    QCOMPARE(sets.size(), 1);
    const int set = *sets.begin();
    const Connection speaker = connection();
    room.admit(speaker.fd, speaker.address);
    QVERIFY(watchedBy(set).contains(speaker.fd));
    say(speaker, whole);
    QVERIFY(readableNow(set));
    room.poll();
    QVERIFY(!readableNow(set));
    const WaitingRoom::Taken taken = room.takeSpoken({});
    QCOMPARE(taken.fd, speaker.fd);
    QVERIFY(!watchedBy(set).contains(speaker.fd));
    say(speaker, "more");
    QVERIFY(!readableNow(set));
    ::close(taken.fd);
}

// A lower capacity lets go of the extra connections at once, the silent longest first, then
// the trickles: they hold descriptors that may be wanted now.
void tst_WaitingRoom::loweredCapacityLetsGoAtOnce()
{
    WaitingRoom room(8);
    QSignalSpy dropped(&room, &WaitingRoom::dropped);
    std::vector<Connection> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(connection());
        room.admit(held.back().fd, held.back().address);
    }
    say(held[0], whole);
    say(held[1], trickle);
    room.poll();
    QCOMPARE(room.silentCount(), 4);
    room.setCapacity(3);
    QCOMPARE(room.size(), 3);
    QCOMPARE(dropped.count(), 3);
    QCOMPARE(room.capacity(), 3);
    for (int i = 2; i < 5; ++i)
        QVERIFY(waitReadable(held[size_t(i)].peer));
    room.setCapacity(1);
    QCOMPARE(room.size(), 1);
    QCOMPARE(room.silentCount(), 0);
    QCOMPARE(room.waitingCount(), 1);
    QCOMPARE(room.takeSpoken({}).fd, held[0].fd);
    ::close(held[0].fd);
}

// Connections silent for the idle limit go, each when its own time has come: after letting the
// first go, the room looks again when the next one's time comes.
void tst_WaitingRoom::sweepComesAgain()
{
    qint64 now = 0;
    WaitingRoom room(8);
    room.setClock([&now] { return now; });
    room.setIdleLimit(1000);
    QSignalSpy dropped(&room, &WaitingRoom::dropped);
    const Connection first = connection();
    const Connection second = connection();
    room.admit(first.fd, first.address);
    now = 500;
    room.admit(second.fd, second.address);
    QVERIFY(room.msecsToSweep() > 0);
    now = 1000;
    QVERIFY(dropped.wait(10000));
    QCOMPARE(dropped.count(), 1);
    QCOMPARE(dropped.at(0).at(0).toString(), CramHandshake::timedOut);
    QCOMPARE(room.size(), 1);
    QVERIFY(waitReadable(first.peer));
    QVERIFY(!stillConnected(first.peer));
    const int next = room.msecsToSweep();
    // Half a second, give or take what a coarse timer takes.
    QVERIFY2(next > 0 && next <= 600, qPrintable(QString::number(next)));
    now = 1500;
    QVERIFY(dropped.wait(10000));
    QCOMPARE(room.size(), 0);
    QCOMPARE(room.msecsToSweep(), -1);
}

void tst_WaitingRoom::addressKeys()
{
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
    sockaddr_in6 mapped {};
    mapped.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr);
    sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "fd00::1", &v6.sin6_addr);
    const QByteArray key = WaitingRoom::addressKey(reinterpret_cast<sockaddr *>(&v4), sizeof v4);
    QCOMPARE(key, QByteArray("\x0a\x01\x02\x03", 4));
    QCOMPARE(WaitingRoom::addressKey(reinterpret_cast<sockaddr *>(&mapped), sizeof mapped), key);
    QCOMPARE(WaitingRoom::addressKey(reinterpret_cast<sockaddr *>(&v6), sizeof v6).size(), 16);
    QCOMPARE(WaitingRoom::addressKey(reinterpret_cast<sockaddr *>(&v4), 4), QByteArray());
    QCOMPARE(WaitingRoom::addressKey(nullptr, 0), QByteArray());
}

QTEST_GUILESS_MAIN(tst_WaitingRoom)
#include "tst_waitingroom.moc"
