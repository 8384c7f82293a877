#include "capturedmessages.h"
#include "childprocesses.h"
#include "processrunner.h"
#include "signalnotifier.h"

#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>

// The self-pipe notifier: in this process for what needs no signal, in the helper program for a
// real signal, a flood of notifications and a descriptor limit that leaves no room for a pipe.
class tst_SignalNotifier : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void eachNotifyActivates();
    void pipeEndsAreSafe();
    void signalFromOutside();
    void floodNeverBlocks();
    void noDescriptorLeft();
};

namespace {

QString helper()
{
    return QStringLiteral(ORVEX_SHUTDOWN_HELPER);
}

} // namespace

void tst_SignalNotifier::eachNotifyActivates()
{
    SignalNotifier notifier;
    QVERIFY(notifier.isValid());
    QVERIFY(notifier.isEnabled());
    QSignalSpy activated(&notifier, &SignalNotifier::activated);
    QVERIFY(notifier.notify());
    QVERIFY(notifier.notify());
    QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 2, 5000);
    QTest::qWait(100);
    QCOMPARE(activated.count(), 2);
}

// Both ends close on exec and never block.
namespace {

QSet<int> openPipes()
{
    QSet<int> pipes;
    for (const QString &entry :
         QDir(QStringLiteral("/proc/self/fd"))
                 .entryList(QDir::NoDotAndDotDot | QDir::System | QDir::AllEntries)) {
        const int fd = entry.toInt();
        struct stat status
        { };
        if (::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode))
            pipes.insert(fd);
    }
    return pipes;
}

} // namespace

// Both ends of the notifier's pipe close on exec and never block.
void tst_SignalNotifier::pipeEndsAreSafe()
{
    const QSet<int> before = openPipes();
    SignalNotifier notifier;
    const QSet<int> ends = openPipes() - before;
    QCOMPARE(ends.size(), 2);
    for (const int fd : ends) {
        QVERIFY(::fcntl(fd, F_GETFL) & O_NONBLOCK);
        QVERIFY(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
}

void tst_SignalNotifier::signalFromOutside()
{
    QProcess process;
    process.start(helper(), {QStringLiteral("notifier-signal")});
    QVERIFY(process.waitForReadyRead(10000));
    QCOMPARE(process.readLine(), QByteArray("ready\n"));
    QVERIFY(signalChild(process, SIGUSR1));
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.readAll(), QByteArray("activated\n"));
}

// A full pipe means a wake-up is already pending: notify() says false rather than wait, every
// byte written leads to one activation, and errno is kept either way.
void tst_SignalNotifier::floodNeverBlocks()
{
    const ProcessResult result =
            runProgram(helper(), {QStringLiteral("notifier-flood")},
                       QProcessEnvironment::systemEnvironment(), QString(), 60000);
    QVERIFY(result.finished);
    const QList<QByteArray> words = result.standardOutput.trimmed().split(' ');
    QCOMPARE(words.size(), 6);
    const int written = words.at(1).toInt();
    QVERIFY2(written > 0 && written < 100000, result.standardOutput.constData());
    QCOMPARE(words.at(3).toInt(), written);
    // Neither a byte written nor a full pipe changes errno for the handler's caller.
    QCOMPARE(words.at(4), QByteArray("errno-changed"));
    QCOMPARE(words.at(5), QByteArray("0"));
}

void tst_SignalNotifier::noDescriptorLeft()
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build checks object types with UndefinedBehaviorSanitizer, which reads memory
    // through a pipe of its own: with no descriptor left it takes every object for a wrong one
    // and stops the program. The plain build runs this case.
    QSKIP("UndefinedBehaviorSanitizer needs a descriptor of its own");
#endif
    const ProcessResult result = runProgram(helper(), {QStringLiteral("notifier-nofds")},
                                            QProcessEnvironment::systemEnvironment());
    QVERIFY(result.finished);
    QCOMPARE(result.standardOutput, QByteArray("valid 0 enabled 0 notify 0\n"));
    QVERIFY2(
            result.standardError.contains("Could not open a pipe for signal monitoring.  The error "
                                          "was: Too many open files\n"),
            result.standardError.constData());
}

QTEST_GUILESS_MAIN(tst_SignalNotifier)
#include "tst_signalnotifier.moc"
