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
// the connection that has been silent longest goes to make room for the new one, and when none
// is silent, the oldest of those waiting from the address with the most of them.
//
// Connections that have spoken are handed on by address: the next comes from the address that
// the caller says is least served (the fewest handshakes running, then the fewest waiting), and
// from one address in the order they spoke. A flood from one address cannot keep another's peers
// waiting behind it.
class WaitingRoom : public QObject
{
    Q_OBJECT

public:
    explicit WaitingRoom(int capacity, QObject *parent = nullptr);
    // Closes every connection still here, with no report.
    ~WaitingRoom() override;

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
    // is least (ties: the one with fewer waiting, then the one that spoke first); fd -1 when none
    // has spoken.
    Taken takeSpoken(const std::function<int(const QByteArray &)> &load);
    bool hasSpoken() const { return spokenCount > 0; }
    // Lets the connection that has been silent longest go, freeing its descriptor; false when no
    // connection is silent.
    bool dropSilent();

    int size() const { return int(silentOnes.size()) + spokenCount; }
    int silentCount() const { return int(silentOnes.size()); }
    int capacity() const { return limit; }
    void setCapacity(int capacity);
    // How long a connection may stay silent here (the handshake's idle limit).
    void setIdleLimit(int msecs);

Q_SIGNALS:
    // A connection has spoken and waits to be taken.
    void spoken();
    // A connection was let go before it spoke, for the reason given.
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
    void readable();
    void sweep();
    void armSweep();
    // Out of the silent list and the epoll set; the descriptor stays open.
    void unlist(std::list<Silent>::iterator entry);
    void markSpoken(std::list<Silent>::iterator entry);
    void drop(std::list<Silent>::iterator entry, const QString &reason);
    // Lets the oldest waiting connection of the address with the most waiting go, unless the
    // newcomer's address has as many; false when nothing went.
    bool dropSpokenFor(const QByteArray &newcomer);
    // Takes the first waiting connection of an address out of the room; the descriptor stays
    // open.
    int takeFront(std::map<QByteArray, std::deque<Spoken>>::iterator address);

    int epoll = -1;
    QSocketNotifier *notifier = nullptr;
    std::list<Silent> silentOnes;
    std::unordered_map<int, std::list<Silent>::iterator> byDescriptor;
    std::map<QByteArray, std::deque<Spoken>> spokenOnes;
    int spokenCount = 0;
    quint64 spokenOrder = 0;
    QElapsedTimer clock;
    QTimer sweeper;
    int limit;
    int idleLimit = 30000;
};

#endif // WAITINGROOM_P_H
