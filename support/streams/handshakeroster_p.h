#ifndef HANDSHAKEROSTER_P_H
#define HANDSHAKEROSTER_P_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QVector>

#include <functional>
#include <list>
#include <unordered_map>

class QAbstractSocket;
class QSocketNotifier;
class TcpServerClientXmlStream;

// The stream server's running handshakes, in the order their peers were last heard from. When
// others wait for a handshake, the server lets go of those most worth letting go, and this is
// where it finds them without a look at every socket: each handshake's descriptor is in an epoll
// set that reports every arrival of bytes (edge-triggered), and an arrival moves the handshake
// to the back of the order. The front holds the most silent, whatever the number of handshakes.
//
// A handshake with bytes not yet read is waiting for our reply, not for its peer: it is not
// silent, however long ago those bytes came.
class HandshakeRoster : public QObject
{
    Q_OBJECT

public:
    explicit HandshakeRoster(QObject *parent = nullptr);
    ~HandshakeRoster() override;

    // Arrival reports taken in one turn of the event loop; the rest wait for the next.
    static constexpr int reportsPerTurn = 1024;

    // Watches a handshake that starts now (heard from now: it spoke, and waited for its turn).
    // Neither the stream nor the socket is owned.
    void add(TcpServerClientXmlStream *stream, QAbstractSocket *socket, const QByteArray &address);
    // Stops watching it; its descriptor leaves the epoll set (an accepted one stays open as
    // the connection's).
    void remove(TcpServerClientXmlStream *stream);
    int size() const { return int(byStream.size()); }
    // Handshakes running for a peer address.
    int from(const QByteArray &address) const { return perAddress.value(address); }

    // Looks at what the epoll set reports now, as the roster does by itself from the event loop
    // (at most reportsPerTurn reports).
    void poll();

    struct Victim
    {
        QPointer<TcpServerClientXmlStream> stream;
        // Since its peer was last heard from (or since it started, when later).
        qint64 silence = 0;
    };
    // Up to count handshakes worth letting go: silent for minSilence, or running for minAge.
    // The address with the most handshakes gives one up first, its most silent; those waiting
    // for our reply are passed over. Looks at a bounded number of them, not at all.
    QVector<Victim> victims(int count, qint64 minSilence, qint64 minAge);
    // Milliseconds until victims() may find one it would not find now; -1 when none runs.
    qint64 msecsToEvictable(qint64 minSilence, qint64 minAge) const;

    // The roster's clock in milliseconds (monotonic); tests set their own.
    void setClock(const std::function<qint64()> &clock);
    qint64 now() const;

private:
    struct Entry
    {
        QPointer<TcpServerClientXmlStream> stream;
        QPointer<QAbstractSocket> socket;
        int fd;
        QByteArray address;
        qint64 started;
        qint64 heard;
        std::list<std::list<Entry>::iterator>::iterator age;
    };
    using Entries = std::list<Entry>;

    void heardNow(Entries::iterator entry);
    bool waitingForUs(const Entry &entry) const;

    // Front: heard from longest ago.
    Entries byHeard;
    // Front: started first.
    std::list<Entries::iterator> byAge;
    std::unordered_map<const TcpServerClientXmlStream *, Entries::iterator> byStream;
    std::unordered_map<int, Entries::iterator> byDescriptor;
    QHash<QByteArray, int> perAddress;
    int epoll = -1;
    QSocketNotifier *notifier = nullptr;
    QElapsedTimer elapsed;
    std::function<qint64()> clock;
};

#endif // HANDSHAKEROSTER_P_H
