#ifndef QPIPEWRITER_H
#define QPIPEWRITER_H

#include "zuvringbuffer.h"

#include <QIODevice>

class QSocketNotifier;

// A write-only device on a descriptor that someone else opened: a pipe to a child, or the
// program's own standard output. write() queues the bytes and hands the descriptor what it takes
// without waiting; the rest goes as the event loop reports room, or through flush() and
// waitForBytesWritten(). eof() says the reading end was closed, writeError() that writing failed
// (errorString() says why; a reader that has gone is "Broken pipe", never a SIGPIPE that ends
// the process).
//
// The descriptor is never made non-blocking (an inherited descriptor's open file is shared with
// other processes): each write is no larger than what the descriptor reported room for.
class QPipeWriter : public QIODevice
{
    Q_OBJECT

public:
    explicit QPipeWriter(QObject *parent = nullptr);
    // close(): what the descriptor does not take at once is dropped; the descriptor stays open.
    ~QPipeWriter() override;

    // Attaches the device to fd, which must stay open while the device is; mode must be write
    // only. The descriptor is not closed by the device.
    // False, with errorString() set, when already open or fd is not open for writing.
    bool open(int fd, OpenMode mode);
    // Without a descriptor there is nothing to open.
    bool open(OpenMode) override { return false; }
    // Hands over what the descriptor takes without waiting, then detaches; the rest is dropped.
    void close() override;
    bool isSequential() const override { return true; }
    // The bytes queued and not yet handed to the descriptor.
    qint64 bytesToWrite() const override;
    // Writes until everything queued is handed over, the descriptor fails, or msecs pass (-1:
    // no limit). True when nothing is left.
    bool waitForBytesWritten(int msecs) override;
    // Hands over what the descriptor takes now, without waiting. True when nothing is left.
    bool flush();
    // The descriptor attached; -1 while closed.
    int descriptor() const { return fd; }

Q_SIGNALS:
    // The reader has gone, seen by the event loop: what was queued is dropped and later writes
    // fail. A write that meets it first reports writeError() instead.
    void eof();
    // Writing failed: what was queued is dropped and later writes fail. A failure inside
    // write() is reported from the event loop, as are the bytesWritten() of bytes handed over then.
    void writeError();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    // Writes while the descriptor has room; false once it failed (reported).
    bool writePending();
    void readerGone();
    void fail(int error);
    void reportWritten(qint64 count);
    void updateNotifiers();

    int fd = -1;
    QSocketNotifier *room = nullptr;
    // Watches the descriptor for the error state a pipe enters when its reader closes.
    QSocketNotifier *hangup = nullptr;
    ZUVRingBuffer pending;
    bool failed = false;
    // Within writeData(): the signals of what happens are queued.
    bool writing = false;
    qint64 writtenInWrite = 0;
};

#endif // QPIPEWRITER_H
