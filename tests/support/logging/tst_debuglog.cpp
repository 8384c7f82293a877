#include "capturedmessages.h"
#include "debuglog.h"
#include "environmentguard.h"
#include "environmentsettings.h"
#include "plantedentries.h"
#include "settings.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

const char childModeArgument[] = "--log-child";

QStringList received;
std::atomic<int> counted {0};

void recordingHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    received << QString::fromLatin1(DebugLog::typeName(type)) + QLatin1Char(':') + message;
}

void countingHandler(QtMsgType, const QMessageLogContext &, const QString &)
{
    ++counted;
}

std::atomic<int> churned {0};

void churnHandler(QtMsgType, const QMessageLogContext &, const QString &)
{
    ++churned;
}

void printingHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    std::printf("handler %s: %s\n", DebugLog::typeName(type), message.toLocal8Bit().constData());
    std::fflush(stdout);
}

// Runs in the helper process: installs the handler and issues one message of the named case.
int logChild(const QByteArray &which)
{
    DebugLog::instance()->installMessageHandler();
    DebugLog::instance()->addHandler(printingHandler);
    if (which == "no-such-slot")
        qWarning("QObject::connect: No such slot A::b()");
    else if (which == "no-such-signal")
        qDebug("QObject::connect: No such signal A::c()");
    else if (which == "deadlock")
        qInfo("QMutex::lock: Deadlock detected in thread 0x1");
    else if (which == "fatal")
        qFatal("out of memory");
    else if (which == "assert")
        qFatal("ASSERT: \"x\" in file a.cpp, line 1");
    else if (which == "iconv")
        qWarning("QIconvCodec::convertToUnicode: using Latin-1");
    else if (which == "plain")
        qWarning("just a warning");
    return 0;
}

// Closes a descriptor when it goes, unless it was handed on with release().
struct Descriptor
{
    explicit Descriptor(int fd = -1) : fd(fd) { }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release()
    {
        const int taken = fd;
        fd = -1;
        return taken;
    }
    int fd;
};

// Raises the soft limit on open descriptors for one test, within the hard limit, and puts it
// back when it goes.
class DescriptorLimit
{
public:
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;
    DescriptorLimit() { valid = ::getrlimit(RLIMIT_NOFILE, &saved) == 0; }
    ~DescriptorLimit()
    {
        if (changed)
            ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    // Whether descriptors below the given number may now be opened.
    bool allowBelow(rlim_t number)
    {
        if (!valid)
            return false;
        if (saved.rlim_cur == RLIM_INFINITY || saved.rlim_cur >= number)
            return true;
        if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < number)
            return false;
        rlimit raised = saved;
        raised.rlim_cur = number;
        changed = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
        return changed;
    }

private:
    rlimit saved {};
    bool valid = false;
    bool changed = false;
};

// The scheduler state of a thread of this process, as /proc shows it: 'S' while it sleeps.
char threadState(pid_t thread)
{
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(thread));
    if (!stat.open(QIODevice::ReadOnly))
        return '?';
    // The command name in parentheses may hold anything; the state follows its closing one.
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close >= 0 && close + 2 < text.size() ? text.at(close + 2) : '?';
}

// The environment as it was, and the settings cache emptied, when a test ends.
struct EnvironmentRestorer : EnvironmentGuard
{
    ~EnvironmentRestorer()
    {
        restore();
        EnvironmentCache::invalidate();
    }
};

} // namespace

class tst_DebugLog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void typeName_data();
    void typeName();
    void timeText_data();
    void timeText();
    void formatRecord();
    void writeRecord();
    void handlerAddedTwice();
    void logfReachesOnlyHandlers();
    void stopRules_data();
    void stopRules();
    void writeFullyToSlowReader();
    void writeFullyWaitsForFullPipe_data();
    void writeFullyWaitsForFullPipe();
    void writeFullyBadDescriptor();
    void openLogFile();
    void openLogFileErrors();
    void plantedByAnotherUser_data();
    void plantedByAnotherUser();
    void pipeLogWaitsForSlowReader();
    void logFilePath_data();
    void logFilePath();
    void concurrentRegistration();
};

void tst_DebugLog::init()
{
    received.clear();
}

void tst_DebugLog::typeName_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::newRow("0") << 0 << QStringLiteral("debug");
    QTest::newRow("1") << 1 << QStringLiteral("warning");
    QTest::newRow("2") << 2 << QStringLiteral("critical");
    QTest::newRow("3") << 3 << QStringLiteral("fatal");
    QTest::newRow("4") << 4 << QStringLiteral("info");
    QTest::newRow("5") << 5 << QStringLiteral("unknown");
    QTest::newRow("-1") << -1 << QStringLiteral("unknown");
}

void tst_DebugLog::typeName()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    QCOMPARE(QString::fromLatin1(DebugLog::typeName(type)), name);
}

void tst_DebugLog::timeText_data()
{
    QTest::addColumn<int>("milliseconds");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("0 ms") << 0 << QByteArray("09:15:07.0");
    QTest::newRow("5 ms") << 5 << QByteArray("09:15:07.5");
    QTest::newRow("8 ms") << 8 << QByteArray("09:15:07.8");
    QTest::newRow("50 ms") << 50 << QByteArray("09:15:07.50");
    QTest::newRow("250 ms") << 250 << QByteArray("09:15:07.250");
    QTest::newRow("999 ms") << 999 << QByteArray("09:15:07.999");
}

void tst_DebugLog::timeText()
{
    QFETCH(int, milliseconds);
    QFETCH(QByteArray, expected);
    const QDateTime at(QDate(2026, 3, 4), QTime(9, 15, 7, milliseconds), Qt::LocalTime);
    QCOMPARE(DebugLog::timeText(at.toMSecsSinceEpoch()), expected);
}

void tst_DebugLog::formatRecord()
{
    // Give the test framework its own handler back, which records expected messages.
    const QtMessageHandler testHandler = qInstallMessageHandler(nullptr);
    DebugLog::instance()->installMessageHandler();
    qInstallMessageHandler(testHandler);
    const QByteArray record =
            DebugLog::instance()->formatRecord(QtWarningMsg, QStringLiteral("ä <x>"));
    const QRegularExpression pattern(
            QStringLiteral("^<debug time=\"\\d\\d:\\d\\d:\\d\\d\\.(0|[1-9]\\d{0,2})\" "
                           "source=\"tst_debuglog\" "
                           "pid=\"%1\" type=\"warning\">")
                    .arg(QCoreApplication::applicationPid()));
    const QString text = QString::fromUtf8(record);
    QVERIFY2(pattern.match(text).hasMatch(), record.constData());
    QVERIFY(record.endsWith(QStringLiteral("\">ä <x></debug>").toUtf8()));
}

void tst_DebugLog::writeRecord()
{
    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    DebugLog::instance()->writeRecord(fds[1], QtInfoMsg, QStringLiteral("hello"));
    DebugLog::instance()->writeRecord(-1, QtInfoMsg, QStringLiteral("lost"));
    ::close(fds[1]);
    QByteArray bytes(4096, '\0');
    const ssize_t size = ::read(fds[0], bytes.data(), bytes.size());
    ::close(fds[0]);
    bytes.resize(int(size));
    QVERIFY2(bytes.startsWith("<debug time=\""), bytes.constData());
    QVERIFY2(bytes.endsWith("\" type=\"info\">hello</debug>"), bytes.constData());
}

void tst_DebugLog::handlerAddedTwice()
{
    DebugLog *log = DebugLog::instance();
    log->addHandler(recordingHandler);
    log->addHandler(recordingHandler);
    log->dispatch(QtCriticalMsg, QMessageLogContext(), QStringLiteral("twice"));
    QCOMPARE(received,
             (QStringList {QStringLiteral("critical:twice"), QStringLiteral("critical:twice")}));
    log->removeHandler(recordingHandler);
    log->dispatch(QtCriticalMsg, QMessageLogContext(), QStringLiteral("gone"));
    QCOMPARE(received.size(), 2);
}

void tst_DebugLog::logfReachesOnlyHandlers()
{
    DebugLog *log = DebugLog::instance();
    log->addHandler(recordingHandler);
    log->debugf("%d items in %s", 3, "queue");
    log->warningf("%s", "careful");
    log->logf(QtInfoMsg, QMessageLogContext(), "No such slot %d", 7);
    log->removeHandler(recordingHandler);
    // The stop rules belong to the toolkit's messages: "No such slot" through logf is just text.
    QCOMPARE(received,
             (QStringList {QStringLiteral("debug:3 items in queue"),
                           QStringLiteral("warning:careful"),
                           QStringLiteral("info:No such slot 7")}));
}

void tst_DebugLog::stopRules_data()
{
    QTest::addColumn<QByteArray>("which");
    QTest::addColumn<bool>("crashes");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("standardError");
    QTest::addColumn<QByteArray>("standardOutput");

    QTest::newRow("no such slot aborts")
            << QByteArray("no-such-slot") << true << 0
            << QByteArray("QObject::connect: No such slot A::b()\n")
            << QByteArray("handler warning: QObject::connect: No such slot A::b()\n");
    QTest::newRow("no such signal aborts even as debug")
            << QByteArray("no-such-signal") << true << 0
            << QByteArray("QObject::connect: No such signal A::c()\n")
            << QByteArray("handler debug: QObject::connect: No such signal A::c()\n");
    QTest::newRow("deadlock detected aborts even as info")
            << QByteArray("deadlock") << true << 0
            << QByteArray("QMutex::lock: Deadlock detected in thread 0x1\n")
            << QByteArray("handler info: QMutex::lock: Deadlock detected in thread 0x1\n");
    QTest::newRow("fatal exits 1")
            << QByteArray("fatal") << false << 1 << QByteArray("out of memory\n")
            << QByteArray("handler fatal: out of memory\n");
    QTest::newRow("fatal assert aborts")
            << QByteArray("assert") << true << 0
            << QByteArray("ASSERT: \"x\" in file a.cpp, line 1\n")
            << QByteArray("handler fatal: ASSERT: \"x\" in file a.cpp, line 1\n");
    QTest::newRow("iconv is silent")
            << QByteArray("iconv") << false << 0 << QByteArray() << QByteArray();
    QTest::newRow("warning goes on")
            << QByteArray("plain") << false << 0 << QByteArray("just a warning\n")
            << QByteArray("handler warning: just a warning\n");
}

void tst_DebugLog::stopRules()
{
    QFETCH(QByteArray, which);
    QFETCH(bool, crashes);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, standardError);
    QFETCH(QByteArray, standardOutput);
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(childModeArgument), QString::fromLatin1(which)});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), crashes ? QProcess::CrashExit : QProcess::NormalExit);
    if (!crashes)
        QCOMPARE(child.exitCode(), exitCode);
    QCOMPARE(child.readAllStandardError(), standardError);
    QCOMPARE(child.readAllStandardOutput(), standardOutput);
}

void tst_DebugLog::writeFullyToSlowReader()
{
    int fds[2];
    QCOMPARE(::pipe2(fds, O_NONBLOCK), 0);
    // Far more than a pipe holds, so the writer meets a full pipe many times.
    QByteArray data(1 << 20, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 % 251);
    QByteArray collected;
    std::unique_ptr<QThread> reader(QThread::create([&] {
        char chunk[1000];
        for (;;) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(fds[0], &readable);
            ::select(fds[0] + 1, &readable, nullptr, nullptr, nullptr);
            const ssize_t size = ::read(fds[0], chunk, sizeof chunk);
            if (size == 0)
                return;
            if (size > 0)
                collected.append(chunk, int(size));
        }
    }));
    reader->start();
    QCOMPARE(DebugLog::writeFully(fds[1], data.constData(), data.size()), qint64(data.size()));
    ::close(fds[1]);
    QVERIFY(reader->wait(30000));
    ::close(fds[0]);
    QVERIFY(collected == data);
}

void tst_DebugLog::writeFullyWaitsForFullPipe_data()
{
    QTest::addColumn<int>("descriptor"); // -1: the write end as the pipe made it

    QTest::newRow("pipe's own descriptor") << -1;
    // An fd_set has room for descriptors 0 to 1023 only.
    QTest::newRow("descriptor 1023") << 1023;
    QTest::newRow("descriptor 1024") << 1024;
    QTest::newRow("descriptor 1500") << 1500;
    QTest::newRow("descriptor 4100") << 4100;
}

void tst_DebugLog::writeFullyWaitsForFullPipe()
{
    QFETCH(int, descriptor);
    DescriptorLimit limit;
    if (descriptor >= 0 && !limit.allowBelow(rlim_t(descriptor) + 1))
        QSKIP("The hard limit on open descriptors is too low for this descriptor");
    int fds[2];
    QCOMPARE(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    Descriptor readEnd(fds[0]);
    Descriptor writeEnd(fds[1]);
    if (descriptor >= 0) {
        QVERIFY2(::fcntl(descriptor, F_GETFD) == -1 && errno == EBADF,
                 "The descriptor is in use already");
        // dup3 shares the open file, and with it O_NONBLOCK.
        QCOMPARE(::dup3(fds[1], descriptor, O_CLOEXEC), descriptor);
        ::close(writeEnd.release());
        writeEnd.fd = descriptor;
    }
    QVERIFY(::fcntl(writeEnd.fd, F_GETFL) & O_NONBLOCK);

    // Fill the pipe first, so that nothing of the record fits until the reader makes room.
    QByteArray expected;
    const QByteArray filler(4096, 'f');
    for (;;) {
        const ssize_t size = ::write(writeEnd.fd, filler.constData(), size_t(filler.size()));
        if (size < 0) {
            QCOMPARE(errno, EAGAIN);
            break;
        }
        expected.append(filler.constData(), int(size));
    }
    QVERIFY(!expected.isEmpty());
    QByteArray data(256 * 1024, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 13 % 253);
    expected += data;

    std::atomic<pid_t> writerThread {0};
    std::atomic<bool> writerDone {false};
    qint64 written = -2;
    const int fd = writeEnd.release();
    std::unique_ptr<QThread> writer(QThread::create([&] {
        writerThread = ::gettid();
        written = DebugLog::writeFully(fd, data.constData(), data.size());
        // The end of the data for the reader.
        ::close(fd);
        writerDone = true;
    }));
    writer->start();
    // Should a check below fail, the writer still gets its data out before its thread goes.
    const auto finishWriter = qScopeGuard([&] {
        char discard[4096];
        QDeadlineTimer deadline(30000);
        while (!writer->isFinished() && !deadline.hasExpired()) {
            pollfd readable {readEnd.fd, POLLIN, 0};
            if (::poll(&readable, 1, 100) > 0) {
                const ssize_t ignored = ::read(readEnd.fd, discard, sizeof discard);
                Q_UNUSED(ignored);
            }
        }
        writer->wait(deadline);
    });
    // The reader starts only once the writer sleeps: with the pipe full, that is the wait for
    // the descriptor to become writable, so the wait itself is what this test goes through.
    QTRY_VERIFY_WITH_TIMEOUT(writerDone || (writerThread && threadState(writerThread) == 'S'),
                             30000);
    QVERIFY2(!writerDone, "writeFully returned while the pipe was still full");

    QByteArray collected;
    char chunk[1000];
    for (;;) {
        pollfd readable {readEnd.fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, 30000);
        if (ready < 0 && errno == EINTR)
            continue;
        QVERIFY2(ready > 0, "The writer stopped writing without closing the pipe");
        const ssize_t size = ::read(readEnd.fd, chunk, sizeof chunk);
        if (size == 0)
            break;
        if (size < 0) {
            QCOMPARE(errno, EAGAIN);
            continue;
        }
        collected.append(chunk, int(size));
    }
    QVERIFY(writer->wait(30000));
    QCOMPARE(written, qint64(data.size()));
    QCOMPARE(collected.size(), expected.size());
    QVERIFY(collected == expected);
}

void tst_DebugLog::writeFullyBadDescriptor()
{
    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    ::close(fds[1]);
    // Writing to the read end fails at once with EBADF and reports it.
    QCOMPARE(DebugLog::writeFully(fds[0], "x", 1), qint64(-1));
    ::close(fds[0]);
}

void tst_DebugLog::openLogFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("run.log"));
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old contents that must go\n");
    }
    DebugLog *log = DebugLog::instance();
    log->openLogFile(path);
    log->warningf("first %d", 1);
    log->dispatch(QtDebugMsg, QMessageLogContext(), QStringLiteral("second é"));
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("first 1\nsecond \xe9\n"));

    const QString next = dir.filePath(QStringLiteral("next.log"));
    log->openLogFile(next);
    log->warningf("third");
    QFile moved(next);
    QVERIFY(moved.open(QIODevice::ReadOnly));
    QCOMPARE(moved.readAll(), QByteArray("third\n"));
    QVERIFY(written.seek(0));
    QCOMPARE(written.readAll(), QByteArray("first 1\nsecond \xe9\n"));
}

void tst_DebugLog::openLogFileErrors()
{
    DebugLog *log = DebugLog::instance();
    QTest::ignoreMessage(QtWarningMsg, "Log file name is empty");
    log->openLogFile(QString());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("missing/run.log"));
    QTest::ignoreMessage(
            QtCriticalMsg,
            QRegularExpression(QStringLiteral("^%1: .+").arg(QRegularExpression::escape(path))));
    log->openLogFile(path);
}

void tst_DebugLog::plantedByAnotherUser_data()
{
    PlantedEntry::addRows();
}

// The log file is truncated and written only when it is ours: never through another user's link,
// into their file or pipe, or into a file of ours that has another name; never waiting for a
// reader. A link of ours in a directory of ours, a pipe of ours that is read and a device are
// written as named; a link of the directory's owner is another user's like any other, and one of
// ours (root's) where others may write may have been moved there by them.
void tst_DebugLog::plantedByAnotherUser()
{
    QFETCH(QString, kind);
    QFETCH(bool, sticky);
    QFETCH(QString, reason);
    PlantedEntry entry;
    QVERIFY(entry.plant(kind, sticky));
    DebugLog *log = DebugLog::instance();
    // The sink goes before the scene: a pipe without its reader would end the test by SIGPIPE.
    const auto detach = qScopeGuard([log] { log->openLogFile(QStringLiteral("/dev/null")); });
    {
        CapturedMessages failures(QtCriticalMsg);
        log->openLogFile(entry.logPath);
        log->warningf("marker %d", 7);
        QCOMPARE(failures.texts,
                 reason.isEmpty()
                         ? QStringList()
                         : QStringList {QStringLiteral("%1: %2").arg(entry.logPath, reason)});
    }
    if (!reason.isEmpty()) {
        QVERIFY(entry.untouched());
        return;
    }
    if (kind != QLatin1String("a device"))
        QCOMPARE(entry.written(), QByteArray("marker 7\n"));
}

// A log named as a pipe of ours is written as a file is: when its reader falls behind, the writer
// waits for it, and the reader gets every line in order, none lost to a full pipe.
void tst_DebugLog::pipeLogWaitsForSlowReader()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("run.log")));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    Descriptor readEnd(::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    QVERIFY(readEnd.fd >= 0);
    const int capacity = ::fcntl(readEnd.fd, F_GETPIPE_SZ);
    QVERIFY(capacity > 0);
    DebugLog *log = DebugLog::instance();
    log->openLogFile(QFile::decodeName(fifo));

    // Four pipes' worth of lines: the pipe is full long before the last of them is written.
    const QByteArray padding(90, 'p');
    QByteArray expected;
    const int lines = 4 * capacity / 100;
    for (int line = 0; line < lines; ++line)
        expected += QByteArray::number(100000 + line) + ' ' + padding + '\n';
    std::atomic<pid_t> writerThread {0};
    std::unique_ptr<QThread> writer(QThread::create([&] {
        writerThread = ::gettid();
        for (int line = 0; line < lines; ++line)
            log->warningf("%d %s", 100000 + line, padding.constData());
    }));
    writer->start();
    QByteArray collected;
    const auto drain = [&] {
        char chunk[4096];
        for (;;) {
            const ssize_t size = ::read(readEnd.fd, chunk, sizeof chunk);
            if (size <= 0)
                return;
            collected.append(chunk, int(size));
        }
    };
    // The sink goes only when the writer is done with it; should a check fail, the writer gets
    // its lines out first.
    const auto finish = qScopeGuard([&] {
        QDeadlineTimer deadline(30000);
        while (!writer->wait(10) && !deadline.hasExpired())
            drain();
        log->openLogFile(QStringLiteral("/dev/null"));
    });
    // The reader is slow: it begins once the pipe is full and the writer has had to stop. A
    // line that does not fit whole waits for room, so the last page may not be filled.
    int queued = 0;
    QTRY_VERIFY_WITH_TIMEOUT(writer->isFinished() ||
                                     (::ioctl(readEnd.fd, FIONREAD, &queued) == 0 &&
                                      queued > capacity - 4096 && threadState(writerThread) == 'S'),
                             30000);
    QVERIFY2(!writer->isFinished(), "the writer went on past a full pipe");
    for (;;) {
        // Whatever the writer wrote before it finished is in the pipe by now.
        const bool done = writer->isFinished();
        drain();
        if (done)
            break;
        pollfd readable {readEnd.fd, POLLIN, 0};
        ::poll(&readable, 1, 100);
    }
    QCOMPARE(collected.size(), expected.size());
    QVERIFY(collected == expected);
}

void tst_DebugLog::logFilePath_data()
{
    QTest::addColumn<QStringList>("variables"); // "<dir>" in a value stands for an existing dir
    QTest::addColumn<QString>("settingName");
    QTest::addColumn<QString>("baseName");
    QTest::addColumn<QString>("expected"); // "<null>" for a null text

    QTest::newRow("logs directory")
            << QStringList {QStringLiteral("ZUV_LOGS=<dir>")} << QString()
            << QStringLiteral("comms.log") << QStringLiteral("<dir>/comms-7.log");
    QTest::newRow("logs directory missing")
            << QStringList {QStringLiteral("ZUV_LOGS=<dir>/none")} << QString()
            << QStringLiteral("comms.log") << QStringLiteral("<null>");
    QTest::newRow("setting wins") << QStringList {QStringLiteral("ZUV_LOGS=<dir>"),
                                                  QStringLiteral("HOK_COMMS_LOG=/var/x/my.log")}
                                  << QStringLiteral("COMMS_LOG") << QStringLiteral("comms.log")
                                  << QStringLiteral("/var/x/my-7.log");
    QTest::newRow("setting without .log")
            << QStringList {QStringLiteral("ORVEX_COMMS_LOG=/var/x/my")}
            << QStringLiteral("COMMS_LOG") << QStringLiteral("comms.log")
            << QStringLiteral("/var/x/my-7.log");
    QTest::newRow("setting unset falls back")
            << QStringList {QStringLiteral("BRESKAN_LOGS=<dir>")} << QStringLiteral("COMMS_LOG")
            << QStringLiteral("debug") << QStringLiteral("<dir>/debug-7.log");
    // Neither: the installation's logs-l33t beside the test's directory does not exist.
    QTest::newRow("neither") << QStringList() << QString() << QStringLiteral("comms.log")
                             << QStringLiteral("<null>");
}

void tst_DebugLog::logFilePath()
{
    QFETCH(QStringList, variables);
    QFETCH(QString, settingName);
    QFETCH(QString, baseName);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    EnvironmentRestorer environment;
    for (const char *prefix : {"ZUV_", "HOK_", "BRESKAN_", "ORVEX_"}) {
        environment.set(QByteArray(prefix) + "LOGS", nullptr);
        environment.set(QByteArray(prefix) + "COMMS_LOG", nullptr);
    }
    for (QString variable : variables) {
        variable.replace(QLatin1String("<dir>"), dir.path());
        const int equals = variable.indexOf(QLatin1Char('='));
        const QByteArray value = QFile::encodeName(variable.mid(equals + 1));
        environment.set(variable.left(equals).toLatin1(), &value);
    }
    EnvironmentCache::invalidate();
    expected.replace(QLatin1String("<dir>"), dir.path());
    const QString path = DebugLog::logFilePath(settingName, baseName, QStringLiteral("-7"));
    QCOMPARE(path.isNull() ? QStringLiteral("<null>") : path, expected);
}

void tst_DebugLog::concurrentRegistration()
{
    // Loggers and settings readers run while another thread keeps adding and removing a
    // handler: the handler that stays registered throughout must see every message exactly once.
    DebugLog *log = DebugLog::instance();
    counted = 0;
    log->addHandler(countingHandler);
    constexpr int threads = 4;
    constexpr int messages = 5000;
    std::atomic<bool> stop {false};
    std::vector<std::unique_ptr<QThread>> loggers;
    for (int t = 0; t < threads; ++t) {
        loggers.emplace_back(QThread::create([&] {
            for (int n = 0; n < messages; ++n) {
                log->debugf("message %d, timeout %d", n,
                            Settings::eventLoopWatchdogTimeout.value());
                if (n % 64 == 0)
                    EnvironmentCache::invalidate();
            }
        }));
    }
    std::unique_ptr<QThread> registrar(QThread::create([&] {
        while (!stop) {
            log->addHandler(churnHandler);
            log->addHandler(churnHandler);
            log->removeHandler(churnHandler);
        }
    }));
    registrar->start();
    for (auto &logger : loggers)
        logger->start();
    for (auto &logger : loggers)
        QVERIFY(logger->wait(60000));
    stop = true;
    QVERIFY(registrar->wait(60000));
    log->removeHandler(countingHandler);
    QCOMPARE(counted.load(), threads * messages);
    const int churnedBefore = churned;
    log->debugf("after");
    QCOMPARE(churned.load(), churnedBefore);
}

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], childModeArgument) == 0)
        return logChild(argv[2]);
    QCoreApplication app(argc, argv);
    tst_DebugLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_debuglog.moc"
