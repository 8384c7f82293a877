#ifndef WAITINGROOM_P_H
#define WAITINGROOM_P_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <list>
#include <map>
#include <unordered_map>

#include <sys/socket.h>

class QSocketNotifier;

// Accepted connections that have not said a word yet, or have and wait for a handshake. A
// connection of the stream server gets a socket object, a stream and, over TLS, a TLS session
// only once its peer has spoken and a handshake is free; until then it is a descriptor in one
// epoll set and an entry here, whatever the toolkit's event loop does with one notifier per
// socket. Honest peers speak first and at once (the challenge, or the TLS hello), so a flood of
// connections that never speak fills this room and not the handshakes: when the room is full,
// the connection that has been silent longest goes to make room for the new one; when none is
// silent, one that spoke only a few bytes (a trickle, not an opening); and when none did, the
// oldest of those waiting from the address with the most of them.
//
// Connections that have spoken are handed on by address: the next comes from the address that
// the caller says is least served (the fewest handshakes running, then the fewest waiting), and
// from one address those that spoke a whole opening at once before those that trickled, each in
// the order they spoke. A flood from one address cannot keep another's peers waiting behind it,
// nor a trickle its own address's honest peers.
class WaitingRoom : public QObject
{
    Q_OBJECT

public:
    explicit WaitingRoom(int capacity, QObject *parent = nullptr);
    // Closes every connection still here, with no report.
    ~WaitingRoom() override;

    // Fewer bytes than any honest peer's first word: a challenge line is 65 bytes and more, a
    // TLS hello over a hundred, each sent whole. A connection whose first word is shorter
    // trickles.
    static constexpr int openingBytes = 32;
    // Readiness reports handled in one turn of the event loop; the rest wait for the next.
    static constexpr int reportsPerTurn = 1024;

    // The peer's address as a key: IPv4 in four bytes, also when it comes mapped into IPv6.
    static QByteArray addressKey(const sockaddr *address, socklen_t size);

    // Takes an accepted descriptor from the given address: the room owns it from here on.
    void admit(int fd, const QByteArray &address);
    struct Taken
    {
        int fd = -1;
        QByteArray address;
    };
    // A connection that has spoken, handed over with its descriptor, from the address whose load
    // is least (ties: the one with fewer waiting, then the one that spoke first), a whole opening
    // before a trickle; fd -1 when none has spoken.
    Taken takeSpoken(const std::function<int(const QByteArray &)> &load);
    bool hasSpoken() const { return spokenCount > 0; }
    int waitingCount() const { return spokenCount; }
    // Looks at what the epoll set reports now, as the room does by itself from the event loop
    // (at most reportsPerTurn reports).
    void poll();
    // Lets the connection that has been silent longest go, freeing its descriptor; false when no
    // connection is silent.
    bool dropSilent();
    // Lets a connection that has spoken go, freeing its descriptor: one that trickled, else the
    // oldest of the address with the most waiting; false when none waits.
    bool dropWaiting();
    // How long the connection silent longest has been silent; -1 when none is.
    qint64 longestSilence() const;

    int size() const { return int(silentOnes.size()) + spokenCount; }
    int silentCount() const { return int(silentOnes.size()); }
    int capacity() const { return limit; }
    // Lowered below the connections here, it lets go of the extra ones at once, silent ones first.
    void setCapacity(int capacity);
    // How long a connection may stay silent here (the handshake's idle limit).
    void setIdleLimit(int msecs);
    // Milliseconds until the next look for connections silent beyond the idle limit; -1 when
    // none is due.
    int msecsToSweep() const;

    // The room's clock in milliseconds (monotonic); tests set their own.
    void setClock(const std::function<qint64()> &clock);

Q_SIGNALS:
    // A connection has spoken and waits to be taken.
    void spoken();
    // A connection was let go before it was handed over, for the reason given.
    void dropped(const QString &reason);

private:
    struct Silent
    {
        int fd;
        qint64 since;
        QByteArray address;
    };
    struct Spoken
    {
        int fd;
        quint64 order;
    };
    // The connections of one address that have spoken: those that spoke a whole opening, and
    // those that trickled.
    struct Waiting
    {
        std::deque<Spoken> whole;
        std::deque<Spoken> trickled;
        int size() const { return int(whole.size() + trickled.size()); }
        quint64 firstOrder() const;
    };
    using Addresses = std::map<QByteArray, Waiting>;

    qint64 now() const;
    void sweep();
    void armSweep();
    // Out of the silent list and the epoll set; the descriptor stays open.
    void unlist(std::list<Silent>::iterator entry);
    void markSpoken(std::list<Silent>::iterator entry, int bytes);
    void drop(std::list<Silent>::iterator entry, const QString &reason);
    // Lets a waiting connection go to make room for a newcomer: one that trickled, else the
    // oldest of the address with the most waiting, unless the newcomer's address has as many;
    // false when nothing went.
    bool dropSpokenFor(const QByteArray &newcomer);
    bool dropTrickled();
    // Takes the first waiting connection of an address out of the room, a whole opening before
    // a trickle; the descriptor stays open.
    int takeFront(Addresses::iterator address);

    int epoll = -1;
    QSocketNotifier *notifier = nullptr;
    std::list<Silent> silentOnes;
    std::unordered_map<int, std::list<Silent>::iterator> byDescriptor;
    Addresses spokenOnes;
    int spokenCount = 0;
    int trickledCount = 0;
    quint64 spokenOrder = 0;
    QElapsedTimer elapsed;
    std::function<qint64()> clock;
    QTimer sweeper;
    int limit;
    int idleLimit = 30000;
};

#endif // WAITINGROOM_P_H
