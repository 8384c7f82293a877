#ifndef QPIPEREADER_H
#define QPIPEREADER_H

#include "zuvringbuffer.h"

#include <QIODevice>

class QSocketNotifier;

// A read-only device on a descriptor that someone else opened: a pipe from a child, or the
// program's own standard input. What arrives is read as the event loop reports it and kept
// until it is read; readyRead() says more has come, eof() that the writing end was closed and
// everything before has been delivered, readError() that reading failed (errorString() says
// why).
//
// The descriptor is never made non-blocking: for an inherited descriptor that would change the
// open file of every process that shares it, the parent's too. Each read takes only what is
// there already, so it does not wait.
class QPipeReader : public QIODevice
{
    Q_OBJECT

public:
    explicit QPipeReader(QObject *parent = nullptr);
    // Detaches (close()); the descriptor stays open.
    ~QPipeReader() override;

    // Attaches the device to fd, which must stay open while the device is; mode must be read
    // only. The descriptor is not closed by the device.
    // False, with errorString() set, when already open or fd is not open for reading.
    bool open(int fd, OpenMode mode);
    // Without a descriptor there is nothing to open.
    bool open(OpenMode) override { return false; }
    // Detaches from the descriptor, which stays open, and drops what has not been read.
    void close() override;
    bool isSequential() const override { return true; }
    // Bytes received and not yet read.
    qint64 bytesAvailable() const override;
    // Blocks up to msecs (-1: no limit) until bytes come, even while reading is switched off,
    // and emits readyRead() before true; true at once while bytes are unread. False at the
    // timeout, when closed, and at the end or an error (even with bytes unread).
    bool waitForReadyRead(int msecs) override;

    // Reading from the descriptor can be switched off (what has arrived stays readable) and on.
    void setEnabled(bool enabled);
    bool isEnabled() const { return enabled; }
    // The descriptor attached; -1 while closed.
    int descriptor() const { return fd; }

Q_SIGNALS:
    // The writing end has closed: nothing more comes (readChannelFinished() comes just before).
    // What has arrived stays readable.
    void eof();
    // Reading failed (errorString() says why); nothing more is read, what came stays readable.
    void readError();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    // Reads what the descriptor holds now; 1 when bytes came, 0 when there were none, -1 at
    // the end or after an error (both reported).
    int fill();
    void notified();
    void updateNotifier();

    int fd = -1;
    QSocketNotifier *notifier = nullptr;
    ZUVRingBuffer buffer;
    bool enabled = true;
    bool finished = false;
    // A pipe's readable bytes can be counted before they are read; a socket can be read
    // without waiting for one call.
    enum class Kind { Pipe, Socket, Other };
    Kind kind = Kind::Other;
};

#endif // QPIPEREADER_H
