#ifndef QIODEVICEXMLSTREAM_H
#define QIODEVICEXMLSTREAM_H

#include "abstractxmlstream.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QPointer>

class XmlReader;

// Counts a nested wait for as long as it lasts: increments the int on creation and decrements it
// when destroyed, unless decrement() already did.
class RaiiDecrementableIntIncrementor
{
public:
    explicit RaiiDecrementableIntIncrementor(int *counter) : counter(counter) { ++*counter; }
    virtual ~RaiiDecrementableIntIncrementor() { decrement(); }
    RaiiDecrementableIntIncrementor(const RaiiDecrementableIntIncrementor &) = delete;
    RaiiDecrementableIntIncrementor &operator=(const RaiiDecrementableIntIncrementor &) = delete;
    void decrement()
    {
        if (counter)
            --*counter;
        counter = nullptr;
    }

private:
    int *counter;
};

// A stream over a pair of I/O devices, one to read and one to write (often the same socket).
// It speaks the control messages: "<quotaExceeded/>" when its quota runs out, a grant
// <replenishQuota quota="N"/>, the close request <close reason="R"/> and its answer "<ack/>".
// The devices are not owned; one that is destroyed is simply gone for the stream.
class QIODeviceXmlStream : public AbstractXmlStream
{
    Q_OBJECT

public:
    // No devices until setDevices().
    explicit QIODeviceXmlStream(const QString &name, QObject *parent = nullptr);
    // Closes the stream (with its handshake); queued messages are dropped.
    ~QIODeviceXmlStream() override;

    // Flushes, then blocks up to syncMsecs until the write device has handed on everything; false
    // when bytes remain. True at once when the stream is not open.
    bool sync() override;
    // When open, sends the close request with closeReason() and blocks, handshakeMsecs at most,
    // for the peer's acknowledgement (messages that come meanwhile are dropped); then closes both
    // devices. The end is reported from the transport's own notice of it, not from here.
    void close() override;
    // Both devices are set and open.
    bool isOpen() const override;
    // Sends the peer a grant of quantum (0: quantum()). While the write device is backlogged only
    // the latest grant is kept; it goes once the device drains.
    void replenishQuota(int quantum = 0) override;

    // Reads from readDevice and writes to writeDevice (either may be null; neither is owned),
    // replacing earlier devices. Emits nothing: subclasses report the stream connected.
    void setDevices(QIODevice *readDevice, QIODevice *writeDevice);
    // The devices set, or null (none set, or destroyed).
    QIODevice *readDevice() const { return reading; }
    QIODevice *writeDevice() const { return writing; }
    // Hands bytes straight to the reader; the caller then runs streamReadyRead(). A delivery of
    // 4 KiB or more may be kept without a copy: one made by QByteArray::fromRawData must stay
    // valid while the reader holds bytes of it.
    void injectBytes(const QByteArray &bytes);
    // Blocks until a message has been processed or msecs have passed (-1: no limit). True when
    // one (a control message included) was handled during the wait, its handlers run inside
    // this call; false on time out, a closed device, or the stream deleted meanwhile.
    bool waitForMessage(int msecs);

    // The longest the close handshake waits for more bytes, and for everything (writing its
    // request out included) in all.
    static constexpr int handshakeIdleMsecs = 200;
    static constexpr int handshakeMsecs = 2000;
    // How long sync() waits for the write device.
    static constexpr int syncMsecs = 10000;
    // A grant, a request for quota or an acknowledgement is held back while the write device
    // holds more than this unsent: a peer that asks and asks but never reads must not grow our
    // memory. The latest grant and one request go once the device has drained below it; an
    // acknowledgement is dropped. A serving stream reads nothing more meanwhile either: a peer
    // that sends and never reads the answers costs this much (and one message's answer), not
    // what it sends.
    static constexpr qint64 controlBacklogLimit = 1 << 20;

    // A serving stream is the end of a connection that a peer it does not know made to us (the
    // stream server's end): it stops reading from a peer that does not take its answers, as
    // above. Off by default: the end that connected goes on reading whatever it owes, since two
    // ends that both stopped would wait for each other for good once each owed the other more
    // than the bound.
    void setServing(bool serving);
    bool isServing() const { return servingPeer; }

Q_SIGNALS:
    // Bytes the peer wrote before its first message, piece by piece as they arrive.
    void initialData(const QByteArray &data);

protected:
    // Frames the text onto the write device; nothing when it is gone or closed.
    void writeMessage(const QString &text) override;
    // Sends the close request and waits for its acknowledgement.
    virtual void closeHandshake();
    // Bytes the write device still has to hand on, the encrypted ones of a TLS socket included.
    qint64 unwrittenBytes() const;

protected Q_SLOTS:
    // Reads what the read device holds and handles every message that completes.
    void streamReadyRead();
    // Answers the control messages (close request, quota request, grant, acknowledgement) itself;
    // any other goes to AbstractXmlStream::streamMessageReceived().
    void streamMessageReceived(const QString &message);

private Q_SLOTS:
    void askForMoreQuota();
    void writeDeviceDrained();
    void readerFailed();

private:
    QByteArray readAvailable();
    bool backlogged() const;
    // Reads nothing more until the write device has drained below controlBacklogLimit.
    void holdReading();
    void releaseReading();
    // Waits until the write device has handed on everything, or the deadline; true when so.
    bool drain(const QDeadlineTimer &deadline);
    void sendGrant(int amount);

    XmlReader *reader;
    QPointer<QIODevice> reading;
    QPointer<QIODevice> writing;
    bool closing = false;
    // Messages taken from the reader, control messages included: a wait ends when it grows.
    quint64 messagesProcessed = 0;
    int waitDepth = 0;
    bool grantHeldBack = false;
    int heldBackGrant = 0;
    bool requestHeldBack = false;
    // The reader refused a message as too large: it reads nothing more.
    bool readingFailed = false;
    bool servingPeer = false;
    bool readingHeld = false;
    QPointer<QIODevice> heldDevice;
    qint64 heldReadBufferSize = 0;
};

#endif // QIODEVICEXMLSTREAM_H
