#ifndef HANDSHAKECLOCK_H
#define HANDSHAKECLOCK_H

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QAbstractSocket;

// The time limits of an authentication handshake: it ends (expired()) when the peer has sent
// nothing for the idle limit, or when it has gone on for the overall limit, whatever the peer
// sends. The idle limit bounds silence, not honest progress: a rank on an overloaded node, or one
// stopped for a moment by its debugger, still gets in; a connection that never finishes is let
// go all the same.
//
// Silence is what the kernel last received on the socket (TCP_INFO), so nobody needs to report
// each byte, and a TLS handshake, whose bytes the toolkit reads out of sight, is measured the
// same way as the challenge-response lines.
class HandshakeClock : public QObject
{
    Q_OBJECT

public:
    explicit HandshakeClock(QObject *parent = nullptr);

    // The limits from HANDSHAKE_TIMEOUT (idle, seconds) and HANDSHAKE_TOTAL_TIMEOUT (overall,
    // seconds, never below the idle limit), each between 1 s and an hour.
    static int idleLimitMsecs();
    static int totalLimitMsecs();
    // Milliseconds since the socket last received data from its peer (since the connection was
    // made, when it has received none); -1 when that cannot be known.
    static qint64 silentMsecs(const QAbstractSocket *socket);
    // What a look at the clock decides, given the time since the start and since the peer was
    // last heard from (-1: not known, the whole time counts): 0 when a limit has been reached,
    // else the milliseconds until the next look.
    static qint64 msecsToNextLook(qint64 elapsed, qint64 silent, int idleLimit, int totalLimit);

    // Starts (or restarts) the clock for the socket, which is not owned, reading the limits now.
    // expired() comes from a timer, so the event loop must run. A socket that has gone counts as
    // silent.
    void start(QAbstractSocket *socket);
    // Stops the clock without expired(); harmless when it is not running.
    void stop();

Q_SIGNALS:
    // A limit was reached: emitted once per start(), after which the clock is stopped.
    void expired();

private:
    void check();

    QPointer<QAbstractSocket> socket;
    QTimer timer;
    QElapsedTimer running;
    int idleLimit = 0;
    int totalLimit = 0;
};

#endif // HANDSHAKECLOCK_H
