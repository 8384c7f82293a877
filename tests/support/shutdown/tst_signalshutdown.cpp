#include "childprocesses.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <memory>

// The shutdown group under real signals, in the helper program (the test framework takes SIGINT,
// SIGTERM and SIGHUP for itself): immediate and deferred mode, repeated and different signals,
// delays, a hung object cut short, a signal ignored from the start.
class tst_SignalShutdown : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void immediate_data();
    void immediate();
    void secondSameSignalEndsAtOnce();
    void nothingRegistered();
    void deferredWakesIdleLoop();
    void deferredDelayHonoured();
    void deferredHungObjectCutShort_data();
    void deferredHungObjectCutShort();
    void deferredWithoutDeadline_data();
    void deferredWithoutDeadline();
    void deferredDifferentSignalIgnored();
    void ignoredAtStartStaysIgnored();
    void execEndsBySignalWhateverItsDisposition();
    void madeBeforeTheApplication_data();
    void madeBeforeTheApplication();

private:
    // The helper in mode group with the arguments, started and past its "ready" line.
    std::unique_ptr<QProcess> start(const QStringList &arguments,
                                    const QStringList &extraEnvironment = {},
                                    bool termIgnored = false);
};

namespace {

// Waits for the next whole line of the child's output.
QByteArray nextLine(QProcess *process, int msecs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!process->canReadLine() && timer.elapsed() < msecs)
        process->waitForReadyRead(int(qMax<qint64>(1, msecs - timer.elapsed())));
    return process->canReadLine() ? process->readLine() : QByteArray();
}

} // namespace

std::unique_ptr<QProcess> tst_SignalShutdown::start(const QStringList &arguments,
                                                    const QStringList &extraEnvironment,
                                                    bool termIgnored)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &assignment : extraEnvironment)
        environment.insert(assignment.section(QLatin1Char('='), 0, 0),
                           assignment.section(QLatin1Char('='), 1));
    process->setProcessEnvironment(environment);
    const QStringList full = QStringList {QStringLiteral("group")} + arguments;
    if (termIgnored)
        // An ignored signal survives exec: as under nohup.
        process->start(QStringLiteral("sh"),
                       QStringList {QStringLiteral("-c"),
                                    QStringLiteral("trap '' TERM; exec \"$0\" \"$@\""),
                                    QStringLiteral(ORVEX_SHUTDOWN_HELPER)} +
                               full);
    else
        process->start(QStringLiteral(ORVEX_SHUTDOWN_HELPER), full);
    if (!process->waitForStarted(10000) || nextLine(process.get()) != "ready\n")
        return nullptr;
    return process;
}

void tst_SignalShutdown::immediate_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("slowMs");
    QTest::newRow("alone") << QStringList() << QStringLiteral("100");
    // Another group turned deferred arms no deadline for this one: its objects take longer
    // than the deferred timeout and still finish.
    QTest::newRow("beside a deferred group")
            << QStringList {QStringLiteral("ORVEX_DEFERRED_SHUTDOWN_TIMEOUT=1"),
                            QStringLiteral("SECOND_GROUP_DEFERRED=1")}
            << QStringLiteral("2500");
}

void tst_SignalShutdown::immediate()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, slowMs);
    auto process = start({QStringLiteral("immediate"), slowMs, QStringLiteral("0")}, environment);
    QVERIFY(process);
    QVERIFY(signalChild(*process, SIGTERM));
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    QCOMPARE(process->exitCode(), SIGTERM);
    QCOMPARE(process->readAll(), QByteArray("A shutdown\nB shutdown\nA done\nB done\nfinished\n"));
}

void tst_SignalShutdown::secondSameSignalEndsAtOnce()
{
    auto process =
            start({QStringLiteral("immediate"), QStringLiteral("60000"), QStringLiteral("0")});
    QVERIFY(process);
    QVERIFY(signalChild(*process, SIGTERM));
    QCOMPARE(nextLine(process.get()), QByteArray("A shutdown\n"));
    QCOMPARE(nextLine(process.get()), QByteArray("B shutdown\n"));
    QVERIFY(signalChild(*process, SIGTERM));
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    QCOMPARE(process->exitCode(), SIGTERM);
    QCOMPARE(process->readAll(), QByteArray());
}

void tst_SignalShutdown::nothingRegistered()
{
    auto process = std::make_unique<QProcess>();
    process->start(QStringLiteral(ORVEX_SHUTDOWN_HELPER), {QStringLiteral("group-empty")});
    QVERIFY(process->waitForStarted(10000));
    QCOMPARE(nextLine(process.get()), QByteArray("ready\n"));
    QVERIFY(signalChild(*process, SIGTERM));
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    QCOMPARE(process->exitCode(), SIGTERM);
}

// An idle loop is woken by the signal: the shutdown starts at once, not when some timer or the
// deadline (30 s here) happens to wake the loop.
void tst_SignalShutdown::deferredWakesIdleLoop()
{
    auto process = start({QStringLiteral("deferred"), QStringLiteral("100"), QStringLiteral("0")});
    QVERIFY(process);
    QVERIFY(signalChild(*process, SIGTERM));
    QCOMPARE(nextLine(process.get(), 5000), QByteArray("A shutdown\n"));
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    QCOMPARE(process->exitCode(), SIGTERM);
    QCOMPARE(process->readAll(), QByteArray("B shutdown\nA done\nB done\nfinished\n"));
}

void tst_SignalShutdown::deferredDelayHonoured()
{
    auto process = start({QStringLiteral("deferred"), QStringLiteral("0"), QStringLiteral("1500")});
    QVERIFY(process);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(signalChild(*process, SIGTERM));
    QCOMPARE(nextLine(process.get()), QByteArray("A shutdown\n"));
    QVERIFY2(timer.elapsed() >= 1500, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitCode(), SIGTERM);
}

void tst_SignalShutdown::deferredHungObjectCutShort_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::newRow("alone") << QStringList {QStringLiteral("ORVEX_DEFERRED_SHUTDOWN_TIMEOUT=1")};
    // The watchdog wakes and waits with the loop: the deadline's alarm must stand all the same.
    QTest::newRow("with a watchdog") << QStringList {
            QStringLiteral("ORVEX_DEFERRED_SHUTDOWN_TIMEOUT=1"), QStringLiteral("WITH_WATCHDOG=1"),
            QStringLiteral("ORVEX_EVENT_LOOP_WATCHDOG_TIMEOUT=20")};
    // Another group turned deferred and back does not take this one's deadline away.
    QTest::newRow("beside a group that was deferred")
            << QStringList {QStringLiteral("ORVEX_DEFERRED_SHUTDOWN_TIMEOUT=1"),
                            QStringLiteral("SECOND_GROUP_TOGGLES=1")};
}

void tst_SignalShutdown::deferredHungObjectCutShort()
{
    QFETCH(QStringList, environment);
    auto process = start({QStringLiteral("deferred"), QStringLiteral("-1"), QStringLiteral("0")},
                         environment);
    QVERIFY(process);
    QVERIFY(signalChild(*process, SIGTERM));
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    QCOMPARE(process->exitCode(), SIGTERM);
    QCOMPARE(process->readAll(), QByteArray("A shutdown\nB shutdown\n"));
}

void tst_SignalShutdown::deferredWithoutDeadline_data()
{
    QTest::addColumn<QString>("timeout");
    QTest::newRow("0") << QStringLiteral("0");
    QTest::newRow("negative") << QStringLiteral("-5");
}

// No timeout, no deadline: the objects take the time they need (here longer than the shortest
// deadline there could be), and the process ends by the signal once they are done.
void tst_SignalShutdown::deferredWithoutDeadline()
{
    QFETCH(QString, timeout);
    auto process = start({QStringLiteral("deferred"), QStringLiteral("2500"), QStringLiteral("0")},
                         {QStringLiteral("ORVEX_DEFERRED_SHUTDOWN_TIMEOUT=") + timeout});
    QVERIFY(process);
    QVERIFY(signalChild(*process, SIGTERM));
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    QCOMPARE(process->exitCode(), SIGTERM);
    QCOMPARE(process->readAll(), QByteArray("A shutdown\nB shutdown\nA done\nB done\nfinished\n"));
}

void tst_SignalShutdown::deferredDifferentSignalIgnored()
{
    auto process = start({QStringLiteral("deferred"), QStringLiteral("1000"), QStringLiteral("0")});
    QVERIFY(process);
    QVERIFY(signalChild(*process, SIGTERM));
    QCOMPARE(nextLine(process.get()), QByteArray("A shutdown\n"));
    QVERIFY(signalChild(*process, SIGINT));
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    QCOMPARE(process->exitCode(), SIGTERM);
    QCOMPARE(process->readAll(), QByteArray("B shutdown\nA done\nB done\nfinished\n"));
}

void tst_SignalShutdown::ignoredAtStartStaysIgnored()
{
    auto process = start({QStringLiteral("immediate"), QStringLiteral("0"), QStringLiteral("0")},
                         {}, true);
    QVERIFY(process);
    QVERIFY(signalChild(*process, SIGTERM));
    QVERIFY(!process->waitForFinished(500));
    QCOMPARE(process->bytesAvailable(), 0);
    QVERIFY(signalChild(*process, SIGINT));
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    QCOMPARE(process->exitCode(), SIGINT);
}

// A shutdown that changes the signal's disposition on its way does not keep exec() from ending
// the process by the signal.
void tst_SignalShutdown::execEndsBySignalWhateverItsDisposition()
{
    auto process = start({QStringLiteral("immediate"), QStringLiteral("0"), QStringLiteral("0"),
                          QStringLiteral("ignore-term")});
    QVERIFY(process);
    QVERIFY(signalChild(*process, SIGTERM));
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    QCOMPARE(process->exitCode(), SIGTERM);
    QVERIFY(!process->readAll().contains("returned"));
}

void tst_SignalShutdown::madeBeforeTheApplication_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("noPipe");
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("immediate") << QStringLiteral("immediate") << false << SIGTERM;
    QTest::newRow("deferred") << QStringLiteral("deferred") << false << SIGINT;
    QTest::newRow("immediate, no pipe") << QStringLiteral("immediate") << true << SIGHUP;
    QTest::newRow("deferred, no pipe") << QStringLiteral("deferred") << true << SIGTERM;
}

// The group, its objects and the signal handling set up before the application exists: the
// first signal still starts the shutdown in an idle loop, and the process ends by it. Without a
// pipe the group looks for the signal on a timer.
void tst_SignalShutdown::madeBeforeTheApplication()
{
    QFETCH(QString, mode);
    QFETCH(bool, noPipe);
    QFETCH(int, signalNumber);
    QProcess process;
    QStringList arguments {QStringLiteral("group-early"), mode};
    if (noPipe)
        arguments << QStringLiteral("nopipe");
    process.start(QStringLiteral(ORVEX_SHUTDOWN_HELPER), arguments);
    QVERIFY(process.waitForStarted(10000));
    QCOMPARE(nextLine(&process), QByteArray("ready\n"));
    QVERIFY(signalChild(process, signalNumber));
    // Nothing else wakes the loop, and the deferred mode's deadline is 30 s away.
    QCOMPARE(nextLine(&process, 3000), QByteArray("A shutdown\n"));
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    QCOMPARE(process.exitCode(), signalNumber);
    QCOMPARE(process.readAll(), QByteArray("B shutdown\nA done\nB done\nfinished\n"));
    const QByteArray errors = process.readAllStandardError();
    QCOMPARE(errors.contains("Could not open a pipe for signal monitoring."), noPipe);
    QVERIFY2(!errors.contains("QSocketNotifier"), errors.constData());
}

QTEST_GUILESS_MAIN(tst_SignalShutdown)
#include "tst_signalshutdown.moc"
