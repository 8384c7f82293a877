/*
 * Tests QPipeReader and QPipeWriter on descriptors the test owns: pipes, a socket pair, a
 * directory, and pipes shared with shell children started by fork and exec. Data comes from
 * pattern(), a reproducible byte sequence, pushed by writeAll() from helper threads or by child
 * shells, so each device is fed or drained as a separate process would. Open must refuse bad
 * descriptors and modes, and the reader must deliver every byte and report its end or its error
 * once. The writer must buffer what the pipe cannot take and report progress and a vanished reader
 * from the event loop, and neither device may change or close the caller's descriptor.
 */
#include "qpipereader.h"
#include "qpipewriter.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Both ends of a pipe, closed with the object unless taken.
struct Pipe
{
    int read = -1;
    int write = -1;
    Pipe()
    {
        int ends[2];
        // O_CLOEXEC keeps both ends out of exec'd children; startShell() hands an end over by
        // dup2(), whose copy does not keep the flag, so a child holds only the end it is given.
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (read >= 0)
            ::close(read);
        read = -1;
    }
    void closeWrite()
    {
        if (write >= 0)
            ::close(write);
        write = -1;
    }
};

// Bytes from a fixed-seed linear congruential sequence, taking the top byte of each state: the
// same size always gives the same bytes, so a lost, repeated or reordered chunk shows up in the
// comparison.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 99;
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

// Writes at most piece bytes per call, retries calls interrupted by a signal, and gives false on
// an error or a zero-byte write.
bool writeAll(int fd, const QByteArray &bytes, int piece)
{
    for (int done = 0; done < bytes.size();) {
        const ssize_t n =
                ::write(fd, bytes.constData() + done, size_t(qMin(piece, bytes.size() - done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += int(n);
    }
    return true;
}

// Starts "sh -c script" with its standard input and output on the descriptors given (-1: the
// test's own); returns the child's pid.
pid_t startShell(const char *script, int in, int out)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // In the child, a failed dup2() or exec ends it with status 127, which waitFor() then
        // reports as a nonzero exit.
        if ((in >= 0 && ::dup2(in, 0) < 0) || (out >= 0 && ::dup2(out, 1) < 0))
            ::_exit(127);
        ::execl("/bin/sh", "sh", "-c", script, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    return child;
}

int waitFor(pid_t child)
{
    int status = 0;
    // The exit status for a normal exit; -1 if waitpid() fails or the child did not exit normally.
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

class tst_PipeDevices : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void openRefused_data();
    void openRefused();
    void readerDeliversEverything_data();
    void readerDeliversEverything();
    void readerFromChild();
    void readerSwitchedOff();
    void readerWaits();
    void readerError();
    void readerSocketShutdown();
    void writerBackPressure();
    void writerToChild();
    void writerReaderGone_data();
    void writerReaderGone();
    void writeSignalsWaitForTheEventLoop();
    void descriptorsStayBlocking();
};

void tst_PipeDevices::openRefused_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("fd"); // -2: a descriptor number that is not open
    QTest::addColumn<int>("mode");
    QTest::newRow("reader, no descriptor") << "reader" << -1 << int(QIODevice::ReadOnly);
    QTest::newRow("reader, closed descriptor") << "reader" << -2 << int(QIODevice::ReadOnly);
    QTest::newRow("reader for writing") << "reader" << 0 << int(QIODevice::WriteOnly);
    QTest::newRow("reader both ways") << "reader" << 0 << int(QIODevice::ReadWrite);
    QTest::newRow("writer, closed descriptor") << "writer" << -2 << int(QIODevice::WriteOnly);
    QTest::newRow("writer for reading") << "writer" << 1 << int(QIODevice::ReadOnly);
}

void tst_PipeDevices::openRefused()
{
    QFETCH(QString, device);
    QFETCH(int, fd);
    QFETCH(int, mode);
    if (fd == -2) {
        // The pipe is closed as it leaves this block, so fd holds the number of a descriptor just
        // closed.
        Pipe pipe;
        fd = pipe.read;
    }
    std::unique_ptr<QIODevice> opened;
    bool result;
    if (device == QLatin1String("reader")) {
        auto *reader = new QPipeReader;
        opened.reset(reader);
        result = reader->open(fd, QIODevice::OpenMode(mode));
    } else {
        auto *writer = new QPipeWriter;
        opened.reset(writer);
        result = writer->open(fd, QIODevice::OpenMode(mode));
    }
    // Each refusal leaves the device closed and explains itself in errorString().
    QVERIFY(!result);
    QVERIFY(!opened->isOpen());
    QVERIFY(!opened->errorString().isEmpty());
}

void tst_PipeDevices::readerDeliversEverything_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("piece");
    QTest::newRow("one byte") << 1 << 1;
    QTest::newRow("one byte at a time") << 3000 << 1;
    // The rows cover a single byte, one read per byte, exactly 64 KiB, one byte past it, and 4 MiB
    // in many odd-sized writes.
    QTest::newRow("a full pipe") << 65536 << 65536;
    QTest::newRow("a full pipe and one byte") << 65537 << 65537;
    QTest::newRow("4 MiB in odd pieces") << (4 << 20) << 1000;
}

// Written from another thread, as a child would; read as the event loop reports it, across every
// block boundary, with the end reported once, after the last byte.
void tst_PipeDevices::readerDeliversEverything()
{
    QFETCH(int, size);
    QFETCH(int, piece);
    const QByteArray sent = pattern(size);
    Pipe pipe;
    QPipeReader reader;
    QVERIFY(reader.open(pipe.read, QIODevice::ReadOnly));
    QByteArray received;
    int eofs = 0;
    int bytesAtEof = -1;
    connect(&reader, &QPipeReader::readyRead, [&] { received += reader.readAll(); });
    connect(&reader, &QPipeReader::eof, [&] {
        ++eofs;
        bytesAtEof = received.size();
    });
    std::unique_ptr<QThread> writer(QThread::create([&] {
        writeAll(pipe.write, sent, piece);
        pipe.closeWrite();
    }));
    writer->start();
    QTRY_COMPARE_WITH_TIMEOUT(eofs, 1, 30000);
    QVERIFY(writer->wait(30000));
    QCOMPARE(received.size(), sent.size());
    QVERIFY(received == sent);
    // eof() came only after every byte had arrived through readyRead(), not before the last of
    // them.
    QCOMPARE(bytesAtEof, size);
    QCOMPARE(reader.bytesAvailable(), qint64(0));
    // A pause for the event loop shows that eof() is not emitted again.
    QTest::qWait(20);
    QCOMPARE(eofs, 1);
}

void tst_PipeDevices::readerFromChild()
{
    Pipe pipe;
    QPipeReader reader;
    QVERIFY(reader.open(pipe.read, QIODevice::ReadOnly));
    QSignalSpy eof(&reader, &QPipeReader::eof);
    QSignalSpy errors(&reader, &QPipeReader::readError);
    QByteArray received;
    connect(&reader, &QPipeReader::readyRead, [&] { received += reader.readAll(); });
    // The child writes in two steps 0.2 seconds apart; the reader must join them in order.
    const pid_t child = startShell("printf 'first '; sleep 0.2; printf 'second'", -1, pipe.write);
    QVERIFY(child > 0);
    // The child now holds the only write end, so eof() arrives when it exits.
    pipe.closeWrite();
    QTRY_COMPARE_WITH_TIMEOUT(eof.size(), 1, 30000);
    QCOMPARE(waitFor(child), 0);
    QCOMPARE(received, QByteArray("first second"));
    QCOMPARE(errors.size(), 0);
}

void tst_PipeDevices::readerSwitchedOff()
{
    Pipe pipe;
    QPipeReader reader;
    QVERIFY(reader.open(pipe.read, QIODevice::ReadOnly));
    QSignalSpy ready(&reader, &QPipeReader::readyRead);
    // While disabled, the reader neither signals nor pulls bytes into its buffer: bytesAvailable()
    // stays 0 though data waits in the pipe.
    reader.setEnabled(false);
    QVERIFY(!reader.isEnabled());
    QVERIFY(writeAll(pipe.write, "held back", 100));
    QTest::qWait(100);
    QCOMPARE(ready.size(), 0);
    QCOMPARE(reader.bytesAvailable(), qint64(0));
    reader.setEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(ready.size() > 0, 10000);
    QCOMPARE(reader.readAll(), QByteArray("held back"));
}

void tst_PipeDevices::readerWaits()
{
    Pipe pipe;
    QPipeReader reader;
    QVERIFY(reader.open(pipe.read, QIODevice::ReadOnly));
    QElapsedTimer clock;
    clock.start();
    // On an empty pipe the wait must time out, and take at least 90 ms of its 100 to do so.
    QVERIFY(!reader.waitForReadyRead(100));
    QVERIFY(clock.elapsed() >= 90);
    QVERIFY(writeAll(pipe.write, "now", 10));
    QVERIFY(reader.waitForReadyRead(10000));
    QCOMPARE(reader.readAll(), QByteArray("now"));
    pipe.closeWrite();
    QSignalSpy eof(&reader, &QPipeReader::eof);
    // With the write end closed, the wait returns false and emits eof() itself, before any event
    // loop runs; the spy made just before catches it.
    QVERIFY(!reader.waitForReadyRead(10000));
    QCOMPARE(eof.size(), 1);
}

// A descriptor that cannot be read (a directory) reports why, once.
void tst_PipeDevices::readerError()
{
    QTemporaryDir directory;
    // O_DIRECTORY opens the directory itself; read() on it fails with EISDIR.
    const int fd = ::open(QFile::encodeName(directory.path()).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    {
        QPipeReader reader;
        QVERIFY(reader.open(fd, QIODevice::ReadOnly));
        QSignalSpy errors(&reader, &QPipeReader::readError);
        QSignalSpy eof(&reader, &QPipeReader::eof);
        QVERIFY(!reader.waitForReadyRead(5000));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(reader.errorString(), QString::fromLocal8Bit(std::strerror(EISDIR)));
        QTest::qWait(50);
        // After a pause for the event loop there is still one error, and the failed read is not
        // reported as an end.
        QCOMPARE(errors.size(), 1);
        QCOMPARE(eof.size(), 0);
    }
    ::close(fd);
}

// A socket whose peer shut its side down is readable with nothing queued: that is the end, once,
// not a readiness to be reported again and again.
void tst_PipeDevices::readerSocketShutdown()
{
    int ends[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    QPipeReader reader;
    QVERIFY(reader.open(ends[0], QIODevice::ReadOnly));
    QSignalSpy eof(&reader, &QPipeReader::eof);
    QByteArray received;
    connect(&reader, &QPipeReader::readyRead, [&] { received += reader.readAll(); });
    QVERIFY(writeAll(ends[1], "last words", 100));
    // Shutting down the peer's writing side ends the stream without closing either descriptor.
    QCOMPARE(::shutdown(ends[1], SHUT_WR), 0);
    QTRY_COMPARE_WITH_TIMEOUT(eof.size(), 1, 10000);
    QCOMPARE(received, QByteArray("last words"));
    // After the end a wait returns false, and no second eof() follows.
    QVERIFY(!reader.waitForReadyRead(100));
    QTest::qWait(50);
    QCOMPARE(eof.size(), 1);
    // close() leaves descriptors open, as descriptorsStayBlocking() checks, so the test closes
    // both ends itself.
    reader.close();
    ::close(ends[0]);
    ::close(ends[1]);
}

// Nobody reads yet: write() takes everything at once and the pipe what it holds; the rest waits,
// and a bounded wait for it gives up. A slow reader then gets every byte, in order.
void tst_PipeDevices::writerBackPressure()
{
    const QByteArray sent = pattern(1 << 20);
    Pipe pipe;
    QPipeWriter writer;
    QVERIFY(writer.open(pipe.write, QIODevice::WriteOnly));
    QSignalSpy written(&writer, &QPipeWriter::bytesWritten);
    // The whole 1 MiB is accepted at once though nobody reads.
    QCOMPARE(writer.write(sent), qint64(sent.size()));
    // F_GETPIPE_SZ gives the pipe's capacity: with 1048576 bytes sent and a 65536-byte pipe,
    // write() must already have pushed 65536 and hold 983040 back.
    const qint64 held = ::fcntl(pipe.write, F_GETPIPE_SZ);
    QCOMPARE(writer.bytesToWrite(), qint64(sent.size()) - held);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!writer.waitForBytesWritten(100));
    QVERIFY(clock.elapsed() >= 90);
    // flush() cannot empty the buffer either while nobody reads.
    QVERIFY(!writer.flush());

    QByteArray received;
    std::unique_ptr<QThread> reader(QThread::create([&] {
        char chunk[1000];
        while (received.size() < sent.size()) {
            const ssize_t n = ::read(pipe.read, chunk, sizeof chunk);
            if (n <= 0)
                return;
            received.append(chunk, int(n));
            // The reader pauses 5 ms whenever its total lands within 1000 bytes past a multiple of
            // 100000, so the writer meets a full pipe again and again.
            if (received.size() % 100000 < 1000)
                QThread::msleep(5);
        }
    }));
    reader->start();
    // Handed over as the event loop finds room, then the last of it through the wait.
    QTRY_VERIFY_WITH_TIMEOUT(writer.bytesToWrite() < sent.size() / 2, 30000);
    QVERIFY(writer.waitForBytesWritten(30000));
    QCOMPARE(writer.bytesToWrite(), qint64(0));
    QVERIFY(writer.flush());
    QVERIFY(reader->wait(30000));
    QVERIFY(received == sent);
    qint64 reported = 0;
    // The bytesWritten() counts add up to the whole 1 MiB, including the part written inside
    // write() itself.
    for (const QList<QVariant> &arguments : qAsConst(written))
        reported += arguments.at(0).toLongLong();
    QCOMPARE(reported, qint64(sent.size()));
}

void tst_PipeDevices::writerToChild()
{
    QTemporaryDir directory;
    const QString output = directory.filePath(QStringLiteral("out"));
    // cat copies its standard input, the pipe's read end, into the output file.
    const QByteArray script = "cat > '" + QFile::encodeName(output) + "'";
    Pipe pipe;
    const pid_t child = startShell(script.constData(), pipe.read, -1);
    QVERIFY(child > 0);
    // The parent drops its read end, so the child's copy is the only one.
    pipe.closeRead();
    const QByteArray sent = pattern(3 << 20);
    {
        QPipeWriter writer;
        QVERIFY(writer.open(pipe.write, QIODevice::WriteOnly));
        for (int at = 0; at < sent.size(); at += 100000)
            QCOMPARE(writer.write(sent.mid(at, 100000)), qint64(qMin(100000, sent.size() - at)));
        QTRY_COMPARE_WITH_TIMEOUT(writer.bytesToWrite(), qint64(0), 30000);
    }
    // closeWrite() gives cat its end of input, and waitFor() checks that it exited with 0.
    pipe.closeWrite();
    QCOMPARE(waitFor(child), 0);
    QFile file(output);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == sent);
}

void tst_PipeDevices::writerReaderGone_data()
{
    QTest::addColumn<bool>("writing");
    QTest::newRow("gone while bytes wait") << true;
    QTest::newRow("gone while idle") << false;
}

// The reading end closes: the process lives on (no SIGPIPE), and the device says so, by
// writeError() when a write found it, by eof() when nothing was being written.
void tst_PipeDevices::writerReaderGone()
{
    QFETCH(bool, writing);
    Pipe pipe;
    QPipeWriter writer;
    QVERIFY(writer.open(pipe.write, QIODevice::WriteOnly));
    QSignalSpy errors(&writer, &QPipeWriter::writeError);
    QSignalSpy eof(&writer, &QPipeWriter::eof);
    if (writing) {
        // 200000 bytes are more than the pipe takes here, so some stay buffered, as checked next.
        QCOMPARE(writer.write(pattern(200000)), qint64(200000));
        QVERIFY(writer.bytesToWrite() > 0);
        pipe.closeRead();
        // The buffered bytes cannot be delivered: the wait fails, writeError() is emitted once and
        // eof() not at all, and a later write() is refused with -1.
        QVERIFY(!writer.waitForBytesWritten(10000));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(eof.size(), 0);
        QCOMPARE(writer.write("more"), qint64(-1));
    } else {
        QCOMPARE(writer.write("taken"), qint64(5));
        QCOMPARE(writer.bytesToWrite(), qint64(0));
        pipe.closeRead();
        // With nothing pending, the closed reader is noticed from the event loop and reported by
        // eof() alone.
        QTRY_COMPARE_WITH_TIMEOUT(eof.size(), 1, 10000);
        QCOMPARE(errors.size(), 0);
    }
    QCOMPARE(writer.errorString(), QString::fromLocal8Bit(std::strerror(EPIPE)));
    // Either way the pending bytes are dropped and errorString() holds the system's text for
    // EPIPE.
    QCOMPARE(writer.bytesToWrite(), qint64(0));
    // No SIGPIPE was left waiting for this thread either.
    sigset_t waiting;
    // sigpending() lists signals that are blocked and waiting; SIGPIPE must not be among them.
    QCOMPARE(::sigpending(&waiting), 0);
    QVERIFY(!sigismember(&waiting, SIGPIPE));
}

// What a write() finds is reported from the event loop, never from inside write(): a handler
// may delete the device, which QIODevice::write() still uses when the device's part returns.
void tst_PipeDevices::writeSignalsWaitForTheEventLoop()
{
    Pipe pipe;
    auto *writer = new QPipeWriter;
    QVERIFY(writer->open(pipe.write, QIODevice::WriteOnly));
    QSignalSpy written(writer, &QPipeWriter::bytesWritten);
    QCOMPARE(writer->write("first"), qint64(5));
    // write() returned without emitting bytesWritten(); the signal comes later from the event
    // loop, once, with all five bytes.
    QCOMPARE(written.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(written.size(), 1, 5000);
    QCOMPARE(written.at(0).at(0).toLongLong(), qint64(5));

    pipe.closeRead();
    bool deleted = false;
    connect(writer, &QPipeWriter::writeError, [&] {
        delete writer;
        deleted = true;
    });
    QCOMPARE(writer->write(pattern(100000)), qint64(-1));
    // deleted is still false right after write() returns -1, so the handler has not yet run.
    QVERIFY(!deleted);
    QTRY_VERIFY_WITH_TIMEOUT(deleted, 5000);
}

// An inherited descriptor's open file is shared with other processes: neither device changes
// its flags.
void tst_PipeDevices::descriptorsStayBlocking()
{
    Pipe pipe;
    // The flags are taken before either device opens and compared after a write and a wait have
    // used both descriptors.
    const int readFlags = ::fcntl(pipe.read, F_GETFL);
    const int writeFlags = ::fcntl(pipe.write, F_GETFL);
    QPipeReader reader;
    QPipeWriter writer;
    QVERIFY(reader.open(pipe.read, QIODevice::ReadOnly));
    QVERIFY(writer.open(pipe.write, QIODevice::WriteOnly));
    QCOMPARE(writer.write(pattern(100000)), qint64(100000));
    QVERIFY(reader.waitForReadyRead(10000));
    QCOMPARE(::fcntl(pipe.read, F_GETFL), readFlags);
    QCOMPARE(::fcntl(pipe.write, F_GETFL), writeFlags);
    // The pipe's read end starts out blocking, and the comparisons above show it stays so.
    QVERIFY(!(readFlags & O_NONBLOCK));
    reader.close();
    writer.close();
    QVERIFY(!reader.isOpen());
    QVERIFY(!writer.isOpen());
    // The descriptors are the caller's: still open.
    QVERIFY(::fcntl(pipe.read, F_GETFL) != -1);
    QVERIFY(::fcntl(pipe.write, F_GETFL) != -1);
}

QTEST_GUILESS_MAIN(tst_PipeDevices)
#include "tst_pipedevices.moc"
