/*
 * Runs the shutdown helper program as a child process with a chosen watchdog timeout and event
 * dispatcher, and checks how it ended. runHelper sets the environment for each run and hands it to
 * runProgram with a 30 s limit. busyHandler expects either a crash by SIGALRM with no output or a
 * normal exit with both lines printed. othersAlarm expects the helper's own alarm to end it under
 * both dispatchers.
 */
#include "processrunner.h"

#include <QtTest>

#include <csignal>

// The watchdog in the helper program, which it may end: a handler that stays busy past the
// timeout ends the process by SIGALRM, one that returns in time leaves no alarm behind; both
// event dispatchers; the alarms of others are left alone.
class tst_EventLoopWatchdog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void busyHandler_data();
    void busyHandler();
    void othersAlarm_data();
    void othersAlarm();
};

namespace {

ProcessResult runHelper(const QStringList &arguments, const QString &timeout, bool glib)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Each prefixed variant inherited from the test's own environment is removed, so the ORVEX
    // value set next is the only one the helper receives.
    for (const QString &prefix : {QStringLiteral("ZUV_"), QStringLiteral("HOK_"),
                                  QStringLiteral("BRESKAN_"), QStringLiteral("ORVEX_")})
        environment.remove(prefix + QStringLiteral("EVENT_LOOP_WATCHDOG_TIMEOUT"));
    environment.insert(QStringLiteral("ORVEX_EVENT_LOOP_WATCHDOG_TIMEOUT"), timeout);
    // Removing QT_NO_GLIB lets Qt use its glib dispatcher where it is built in; setting it forces
    // the plain one.
    if (glib)
        environment.remove(QStringLiteral("QT_NO_GLIB"));
    else
        environment.insert(QStringLiteral("QT_NO_GLIB"), QStringLiteral("1"));
    return runProgram(QStringLiteral(ORVEX_SHUTDOWN_HELPER), arguments, environment, QString(),
                      30000);
}

} // namespace

void tst_EventLoopWatchdog::busyHandler_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("busyMs");
    QTest::addColumn<QString>("timeout");
    QTest::addColumn<bool>("glib");
    QTest::addColumn<bool>("survives");
    // Each dispatcher gets three ways of making the handler busy with two rows each, plus two rows
    // that must live, so there are 16 rows in all.
    for (const bool glib : {true, false}) {
        const QString dispatcher = glib ? QStringLiteral("glib") : QStringLiteral("plain");
        for (const QString &how :
             {QStringLiteral("timer"), QStringLiteral("queued"), QStringLiteral("thread")}) {
            // 3000 ms of busy work is well past the 1 s timeout, while the 200 ms row stays well
            // under it.
            QTest::newRow(
                    qPrintable(QStringLiteral("%1, %2: 3 s busy, ended").arg(dispatcher, how)))
                    << how << 3000 << QStringLiteral("1") << glib << false;
            QTest::newRow(
                    qPrintable(QStringLiteral("%1, %2: 0.2 s busy, lives").arg(dispatcher, how)))
                    << how << 200 << QStringLiteral("1") << glib << true;
        }
        // Timeout 0 disables the watchdog, so 2500 ms of busy work is survived, and 2500 ms is
        // also under the 10 s default used by the next row.
        QTest::newRow(qPrintable(QStringLiteral("%1: switched off").arg(dispatcher)))
                << QStringLiteral("timer") << 2500 << QStringLiteral("0") << glib << true;
        // Trailing characters make the setting unusable: the default of 10 s applies.
        QTest::newRow(qPrintable(QStringLiteral("%1: '1x' is the default").arg(dispatcher)))
                << QStringLiteral("timer") << 2500 << QStringLiteral("1x") << glib << true;
    }
}

void tst_EventLoopWatchdog::busyHandler()
{
    QFETCH(QString, how);
    QFETCH(int, busyMs);
    QFETCH(QString, timeout);
    QFETCH(bool, glib);
    QFETCH(bool, survives);
    const ProcessResult result =
            runHelper({QStringLiteral("watchdog"), how, QString::number(busyMs)}, timeout, glib);
    // Exit status and code are checked only after the run is known to have ended.
    QVERIFY(result.finished);
    if (survives) {
        QCOMPARE(result.exitStatus, QProcess::NormalExit);
        QCOMPARE(result.standardOutput, QByteArray("busy done\nsurvived\n"));
    } else {
        // Here the test expects exitCode to carry the number of the signal that ended the helper.
        QCOMPARE(result.exitStatus, QProcess::CrashExit);
        QCOMPARE(result.exitCode, SIGALRM);
        // Empty output shows the handler was cut off before it could print "busy done".
        QCOMPARE(result.standardOutput, QByteArray());
    }
}

void tst_EventLoopWatchdog::othersAlarm_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("timeout");
    // With timeout 0 no watchdog runs, so only the helper's own alarm is in play.
    QTest::newRow("watchdog off: another alarm stands")
            << QStringLiteral("alarm-left-alone") << QStringLiteral("0");
    QTest::newRow("alarm reserved for a deadline: a live watchdog leaves it")
            << QStringLiteral("alarm-reserved") << QStringLiteral("1");
}

// The helper sets an alarm of its own for one second and then idles: the alarm must end it.
void tst_EventLoopWatchdog::othersAlarm()
{
    QFETCH(QString, mode);
    QFETCH(QString, timeout);
    // Each row is run under both dispatchers, so one row covers two runs.
    for (const bool glib : {true, false}) {
        const ProcessResult result = runHelper({mode}, timeout, glib);
        QVERIFY(result.finished);
        QCOMPARE(result.exitStatus, QProcess::CrashExit);
        QCOMPARE(result.exitCode, SIGALRM);
    }
}

QTEST_GUILESS_MAIN(tst_EventLoopWatchdog)
#include "tst_eventloopwatchdog.moc"
