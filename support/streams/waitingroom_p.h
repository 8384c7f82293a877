#ifndef WAITINGROOM_P_H
#define WAITINGROOM_P_H

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <list>
#include <unordered_map>

class QSocketNotifier;

// Accepted connections that have not said a word yet. A connection of the stream server gets a
// socket object, a stream and, over TLS, a TLS session only once its peer has spoken; until then
// it is a descriptor in one epoll set and an entry here, whatever the toolkit's event loop does
// with one notifier per socket. Honest peers speak first and at once (the challenge, or the TLS
// hello), so a flood of connections that never speak fills this room and not the handshakes:
// when the room is full, the connection that has been silent longest goes to make room for the
// new one; those that speak are handed on in the order they spoke.
class WaitingRoom : public QObject
{
    Q_OBJECT

public:
    explicit WaitingRoom(int capacity, QObject *parent = nullptr);
    // Closes every connection still here, with no report.
    ~WaitingRoom() override;

    // Takes an accepted descriptor: the room owns it from here on.
    void admit(int fd);
    // The connection that spoke first and still waits, handed over with its descriptor; -1 when
    // none has.
    int takeSpoken();
    bool hasSpoken() const { return !spokenOnes.empty(); }
    // Lets the connection that has been silent longest go, freeing its descriptor; false when no
    // connection is silent.
    bool dropSilent();

    int size() const { return int(silentOnes.size() + spokenOnes.size()); }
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
    };
    void readable();
    void sweep();
    void armSweep();
    // Out of the silent list and the epoll set; the descriptor stays open.
    void unlist(std::list<Silent>::iterator entry);
    void markSpoken(std::list<Silent>::iterator entry);
    void drop(std::list<Silent>::iterator entry, const QString &reason);

    int epoll = -1;
    QSocketNotifier *notifier = nullptr;
    std::list<Silent> silentOnes;
    std::unordered_map<int, std::list<Silent>::iterator> byDescriptor;
    std::deque<int> spokenOnes;
    QElapsedTimer clock;
    QTimer sweeper;
    int limit;
    int idleLimit = 30000;
};

#endif // WAITINGROOM_P_H
