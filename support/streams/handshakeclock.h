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

    void start(QAbstractSocket *socket);
    void stop();

Q_SIGNALS:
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
