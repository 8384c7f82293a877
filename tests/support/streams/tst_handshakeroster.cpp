#include "handshakeroster_p.h"
#include "tcpxmlstream.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// The stream server's running handshakes in the order their peers were heard from, driven
// directly: real TCP connections on the loopback addresses, arrivals taken with poll() instead
// of the event loop, time from a clock the test sets. Nothing here depends on the machine's
// speed.
class tst_HandshakeRoster : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void mostSilentFirst();
    void busiestAddressFirst();
    void oldEnoughGoes();
    void waitingForOurReplyIsNotSilent();
    void removedLeavesTheSet();
    void nextEvictable();

private:
    // A running handshake from the given loopback address, started at the roster's time now.
    struct Handshake
    {
        std::unique_ptr<QTcpSocket> peer;
        QTcpSocket *ours = nullptr;
        std::unique_ptr<TcpServerClientXmlStream> stream;
    };
    Handshake &start(const char *from = "127.0.0.1");
    // The peer says something, and the roster hears of it (when it is still listed).
    void say(Handshake &handshake, const QByteArray &bytes = "x");
    int indexOf(const TcpServerClientXmlStream *stream) const;
    QList<int> victims(int count, qint64 silence = 1000, qint64 age = 2000);

    qint64 now = 0;
    std::unique_ptr<HandshakeRoster> roster;
    std::unique_ptr<QTcpServer> listener;
    std::vector<std::unique_ptr<Handshake>> handshakes;
};

namespace {

// An accepting stream that does nothing of its own: the roster only needs to name it.
class Accepting : public TcpServerClientXmlStream
{
public:
    Accepting() : TcpServerClientXmlStream(QStringLiteral("accepting")) { }
    void abandonHandshake(const QString &) override { }
};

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

} // namespace

void tst_HandshakeRoster::init()
{
    now = 0;
    roster = std::make_unique<HandshakeRoster>();
    roster->setClock([this] { return now; });
    listener = std::make_unique<QTcpServer>();
    QVERIFY(listener->listen(QHostAddress::LocalHost));
}

void tst_HandshakeRoster::cleanup()
{
    for (auto &handshake : handshakes)
        roster->remove(handshake->stream.get());
    handshakes.clear();
    roster.reset();
    listener.reset();
}

tst_HandshakeRoster::Handshake &tst_HandshakeRoster::start(const char *from)
{
    auto handshake = std::make_unique<Handshake>();
    handshake->peer = std::make_unique<QTcpSocket>();
    handshake->peer->bind(QHostAddress(QLatin1String(from)));
    handshake->peer->connectToHost(QHostAddress::LocalHost, listener->serverPort());
    if (listener->waitForNewConnection(10000))
        handshake->ours = listener->nextPendingConnection();
    handshake->stream = std::make_unique<Accepting>();
    if (handshake->ours)
        roster->add(handshake->stream.get(), handshake->ours, QByteArray(from));
    handshakes.push_back(std::move(handshake));
    return *handshakes.back();
}

void tst_HandshakeRoster::say(Handshake &handshake, const QByteArray &bytes)
{
    handshake.peer->write(bytes);
    QVERIFY(handshake.peer->waitForBytesWritten(10000));
    pollfd ready {int(handshake.ours->socketDescriptor()), POLLIN, 0};
    QCOMPARE(::poll(&ready, 1, 10000), 1);
    roster->poll();
    // Read as the handshake would: nothing waits for our reply.
    char buffer[256];
    while (::recv(int(handshake.ours->socketDescriptor()), buffer, sizeof buffer, MSG_DONTWAIT) >
           0) { }
}

int tst_HandshakeRoster::indexOf(const TcpServerClientXmlStream *stream) const
{
    for (size_t i = 0; i < handshakes.size(); ++i)
        if (handshakes[i]->stream.get() == stream)
            return int(i);
    return -1;
}

QList<int> tst_HandshakeRoster::victims(int count, qint64 silence, qint64 age)
{
    QList<int> chosen;
    for (const HandshakeRoster::Victim &victim : roster->victims(count, silence, age))
        chosen << indexOf(victim.stream);
    return chosen;
}

// The handshakes whose peers have been silent for the limit, the most silent first; those
// heard from lately are not among them.
void tst_HandshakeRoster::mostSilentFirst()
{
    for (int i = 0; i < 3; ++i)
        QVERIFY(start().ours);
    now = 400;
    say(*handshakes[2]);
    now = 800;
    say(*handshakes[0]);
    now = 1300;
    QCOMPARE(victims(3), QList<int> {1});
    now = 1900;
    QCOMPARE(victims(3), (QList<int> {1, 2, 0}));
    QCOMPARE(victims(2), (QList<int> {1, 2}));
    const QVector<HandshakeRoster::Victim> found = roster->victims(1, 1000, 2000);
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.first().silence, 1900);
}

// The address that holds the most handshakes gives one up first, even when another's peer has
// been silent longer; as many each, the most silent.
void tst_HandshakeRoster::busiestAddressFirst()
{
    QVERIFY(start("127.0.0.2").ours);
    now = 100;
    QVERIFY(start("127.0.0.3").ours);
    now = 200;
    QVERIFY(start("127.0.0.3").ours);
    now = 1500;
    QCOMPARE(victims(1), QList<int> {1});
    QCOMPARE(victims(3), (QList<int> {1, 0, 2}));
    QCOMPARE(roster->from("127.0.0.3"), 2);
    QCOMPARE(roster->from("127.0.0.2"), 1);
    QCOMPARE(roster->size(), 3);
}

// A handshake whose peer keeps talking but has run for the overall limit goes all the same;
// the younger ones, talking, do not.
void tst_HandshakeRoster::oldEnoughGoes()
{
    QVERIFY(start().ours);
    now = 700;
    QVERIFY(start().ours);
    for (now = 800; now <= 2300; now += 250) {
        say(*handshakes[0]);
        say(*handshakes[1]);
    }
    now = 2400;
    QCOMPARE(victims(2), QList<int> {0});
    now = 2700;
    QCOMPARE(victims(2), (QList<int> {0, 1}));
}

// Bytes that came and that nobody has read yet wait for our reply: however long ago they came,
// their peer is not the silent one.
void tst_HandshakeRoster::waitingForOurReplyIsNotSilent()
{
    QVERIFY(start().ours);
    QVERIFY(start().ours);
    now = 100;
    Handshake &answered = *handshakes[0];
    answered.peer->write("hello");
    QVERIFY(answered.peer->waitForBytesWritten(10000));
    pollfd ready {int(answered.ours->socketDescriptor()), POLLIN, 0};
    QCOMPARE(::poll(&ready, 1, 10000), 1);
    roster->poll();
    now = 3000;
    QCOMPARE(victims(2), QList<int> {1});
    // Read at last: from then on it is silent like any.
    char buffer[16];
    QCOMPARE(::recv(int(answered.ours->socketDescriptor()), buffer, sizeof buffer, 0), ssize_t(5));
    now = 4000;
    QCOMPARE(victims(2), (QList<int> {1, 0}));
}

// A handshake that ends leaves the roster and its epoll set, however its socket goes on (an
// accepted one stays open as the connection's).
void tst_HandshakeRoster::removedLeavesTheSet()
{
    const QSet<int> before = epollSets();
    roster = std::make_unique<HandshakeRoster>();
    roster->setClock([this] { return now; });
    const QSet<int> sets = epollSets() - before;
    QCOMPARE(sets.size(), 1);
    const int set = *sets.begin();
    QVERIFY(start("127.0.0.2").ours);
    QVERIFY(start("127.0.0.2").ours);
    const int fd = int(handshakes[0]->ours->socketDescriptor());
    QVERIFY(watchedBy(set).contains(fd));
    roster->remove(handshakes[0]->stream.get());
    QVERIFY(!watchedBy(set).contains(fd));
    QVERIFY(watchedBy(set).contains(int(handshakes[1]->ours->socketDescriptor())));
    QCOMPARE(roster->size(), 1);
    QCOMPARE(roster->from("127.0.0.2"), 1);
    now = 5000;
    QCOMPARE(victims(2), QList<int> {1});
    roster->remove(handshakes[1]->stream.get());
    QCOMPARE(roster->from("127.0.0.2"), 0);
    QCOMPARE(roster->size(), 0);
    QVERIFY(roster->victims(5, 0, 0).isEmpty());
}

// When the next handshake may be let go: when the most silent will have been silent for the
// limit, or the oldest will have run for its own.
void tst_HandshakeRoster::nextEvictable()
{
    QCOMPARE(roster->msecsToEvictable(1000, 2000), -1);
    QVERIFY(start().ours);
    now = 400;
    QCOMPARE(roster->msecsToEvictable(1000, 2000), 600);
    QVERIFY(start().ours);
    for (now = 600; now <= 1800; now += 300) {
        say(*handshakes[0]);
        say(*handshakes[1]);
    }
    now = 1850;
    QCOMPARE(roster->msecsToEvictable(1000, 2000), 150);
    now = 2500;
    QCOMPARE(roster->msecsToEvictable(1000, 2000), 0);
}

QTEST_GUILESS_MAIN(tst_HandshakeRoster)
#include "tst_handshakeroster.moc"
