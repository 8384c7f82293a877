#include "capturedmessages.h"
#include "environmentguard.h"
#include "environmentsettings.h"
#include "processrunner.h"
#include "processstartup.h"
#include "systemcalls.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

// The start of a suite program: its stack limit (in the helper program, under prlimit), SIGPIPE,
// the machine's name, and the signal wrapper with its debug setting.
class tst_ProcessStartup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stackLimit_data();
    void stackLimit();
    void stackRestartWithoutProc_data();
    void stackRestartWithoutProc();
    void deepStackAfterRestart();
    void sigpipe_data();
    void sigpipe();
    void machineNameOnceForAll();
    void scKill();
    void systemCallLayer();

private:
    EnvironmentGuard environment;
};

namespace {

constexpr qulonglong mib = 1024 * 1024;

QString helper()
{
    return QStringLiteral(ORVEX_PROCESS_HELPER);
}

} // namespace

void tst_ProcessStartup::stackLimit_data()
{
    QTest::addColumn<QString>("limits");
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QStringList>("lines");
    const auto soft = [](qulonglong bytes) { return QString::number(bytes); };
    QTest::newRow("8 MiB: kept")
            << QStringLiteral("%1:unlimited").arg(8 * mib) << QByteArray()
            << QStringList {QStringLiteral("run soft=%1 var=unset").arg(soft(8 * mib)),
                            QStringLiteral("after soft=%1 var=unset").arg(soft(8 * mib))};
    QTest::newRow("64 MiB: kept")
            << QStringLiteral("%1:unlimited").arg(64 * mib) << QByteArray()
            << QStringList {QStringLiteral("run soft=%1 var=unset").arg(soft(64 * mib)),
                            QStringLiteral("after soft=%1 var=unset").arg(soft(64 * mib))};
    QTest::newRow("unlimited: kept")
            << QStringLiteral("unlimited:unlimited") << QByteArray()
            << QStringList {QStringLiteral("run soft=unlimited var=unset"),
                            QStringLiteral("after soft=unlimited var=unset")};
    // A restart: the second run starts with 16 MiB and the first run's limit in the variable,
    // and removes the variable. A larger limit goes back for the programs it starts; a smaller
    // one would take the restart back from the process itself, and stays at 16 MiB.
    const auto restarted = [&](qulonglong bytes, qulonglong after) {
        return QStringList {QStringLiteral("run soft=%1 var=unset").arg(soft(bytes)),
                            QStringLiteral("run soft=%1 var=%2").arg(soft(16 * mib), soft(bytes)),
                            QStringLiteral("after soft=%1 var=unset").arg(soft(after))};
    };
    // Whole pages beside the bounds: AddressSanitizer's runtime cannot start on a stack limit
    // that is not a multiple of its granularity.
    QTest::newRow("4 MiB: restart, 16 MiB kept") << QStringLiteral("%1:unlimited").arg(4 * mib)
                                                 << QByteArray() << restarted(4 * mib, 16 * mib);
    QTest::newRow("8 MiB less a page: restart, 16 MiB kept")
            << QStringLiteral("%1:unlimited").arg(8 * mib - 4096) << QByteArray()
            << restarted(8 * mib - 4096, 16 * mib);
    QTest::newRow("64 MiB and a page: restart, put back")
            << QStringLiteral("%1:unlimited").arg(64 * mib + 4096) << QByteArray()
            << restarted(64 * mib + 4096, 64 * mib + 4096);
    QTest::newRow("100 MiB: restart, put back") << QStringLiteral("%1:unlimited").arg(100 * mib)
                                                << QByteArray() << restarted(100 * mib, 100 * mib);
    QTest::newRow("IGNORE_STACK_LIMIT")
            << QStringLiteral("%1:unlimited").arg(4 * mib)
            << QByteArray("ORVEX_IGNORE_STACK_LIMIT=yes")
            << QStringList {QStringLiteral("run soft=%1 var=unset").arg(soft(4 * mib)),
                            QStringLiteral("after soft=%1 var=unset").arg(soft(4 * mib))};
    // The hard limit forbids 16 MiB: no restart, no loop, and no variable left for the programs
    // this one starts.
    QTest::newRow("soft equals hard, cannot be raised")
            << QStringLiteral("%1:%1").arg(4 * mib) << QByteArray()
            << QStringList {QStringLiteral("run soft=%1 var=unset").arg(soft(4 * mib)),
                            QStringLiteral("after soft=%1 var=unset").arg(soft(4 * mib))};
    // The variable is believed only in a process that starts with 16 MiB, as a restart does:
    // found anywhere else it is dropped, and the limit looked at as in a first run.
    QTest::newRow("variable in a first run: dropped, restart all the same")
            << QStringLiteral("%1:unlimited").arg(4 * mib) << QByteArray("ORVEX_OLD_STACK_LIMIT=0")
            << QStringList {QStringLiteral("run soft=%1 var=0").arg(soft(4 * mib)),
                            QStringLiteral("run soft=%1 var=%2").arg(soft(16 * mib), soft(4 * mib)),
                            QStringLiteral("after soft=%1 var=unset").arg(soft(16 * mib))};
    QTest::newRow("variable of 0 with a usable limit: dropped, limit kept")
            << QStringLiteral("%1:unlimited").arg(8 * mib) << QByteArray("ORVEX_OLD_STACK_LIMIT=0")
            << QStringList {QStringLiteral("run soft=%1 var=0").arg(soft(8 * mib)),
                            QStringLiteral("after soft=%1 var=unset").arg(soft(8 * mib))};
    QTest::newRow("variable that is no number in a restart: limit kept")
            << QStringLiteral("%1:unlimited").arg(16 * mib)
            << QByteArray("ORVEX_OLD_STACK_LIMIT=lots")
            << QStringList {QStringLiteral("run soft=%1 var=lots").arg(soft(16 * mib)),
                            QStringLiteral("after soft=%1 var=unset").arg(soft(16 * mib))};
    QTest::newRow("variable of 0 in a restart: limit kept")
            << QStringLiteral("%1:unlimited").arg(16 * mib) << QByteArray("ORVEX_OLD_STACK_LIMIT=0")
            << QStringList {QStringLiteral("run soft=%1 var=0").arg(soft(16 * mib)),
                            QStringLiteral("after soft=%1 var=unset").arg(soft(16 * mib))};
    // strtoull reads "-1" as the largest number, which is no limit at all, and takes a sign:
    // only digits are a limit put back.
    const auto keptInARestart = [&](const QByteArray &value) {
        return QStringList {QStringLiteral("run soft=%1 var=%2")
                                    .arg(soft(16 * mib), QString::fromLatin1(value)),
                            QStringLiteral("after soft=%1 var=unset").arg(soft(16 * mib))};
    };
    QTest::newRow("variable of -1 in a restart: limit kept")
            << QStringLiteral("%1:unlimited").arg(16 * mib)
            << QByteArray("ORVEX_OLD_STACK_LIMIT=-1") << keptInARestart("-1");
    QTest::newRow("variable with a plus sign in a restart: limit kept")
            << QStringLiteral("%1:unlimited").arg(16 * mib)
            << QByteArray("ORVEX_OLD_STACK_LIMIT=+20000000") << keptInARestart("+20000000");
    QTest::newRow("variable beyond any number in a restart: limit kept")
            << QStringLiteral("%1:unlimited").arg(16 * mib)
            << QByteArray("ORVEX_OLD_STACK_LIMIT=99999999999999999999999")
            << keptInARestart("99999999999999999999999");
}

void tst_ProcessStartup::stackLimit()
{
    QFETCH(QString, limits);
    QFETCH(QByteArray, environment);
    QFETCH(QStringList, lines);
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const QString &prefix : {QStringLiteral("ZUV_"), QStringLiteral("HOK_"),
                                  QStringLiteral("BRESKAN_"), QStringLiteral("ORVEX_")})
        variables.remove(prefix + QStringLiteral("IGNORE_STACK_LIMIT"));
    variables.remove(QStringLiteral("ORVEX_OLD_STACK_LIMIT"));
    if (!environment.isEmpty()) {
        const QList<QByteArray> pair = environment.split('=');
        variables.insert(QString::fromLatin1(pair.at(0)), QString::fromLatin1(pair.at(1)));
    }
    // prlimit sets the soft limit alone; the shell's ulimit -s would lower the hard one too.
    const ProcessResult result = runProgram(
            QStringLiteral("prlimit"),
            {QStringLiteral("--stack=%1").arg(limits), helper(), QStringLiteral("stack")},
            variables);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(QString::fromLocal8Bit(result.standardOutput)
                     .split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             lines);
}

void tst_ProcessStartup::stackRestartWithoutProc_data()
{
    QTest::addColumn<bool>("byPath");
    QTest::addColumn<QStringList>("lines");
    const QString four = QString::number(4 * mib);
    QTest::newRow("started by its path: restarted from it")
            << true
            << QStringList {
                       QStringLiteral("run soft=%1 var=unset").arg(four),
                       QStringLiteral("run soft=%1 var=%2").arg(QString::number(16 * mib), four),
                       QStringLiteral("after soft=%1 var=unset").arg(QString::number(16 * mib))};
    // A bare name would be a file of that name in the working directory, not this program.
    QTest::newRow("started by its name alone: not restarted")
            << false
            << QStringList {
                       QStringLiteral("run soft=%1 var=unset").arg(four),
                       QStringLiteral("after soft=%1 var=unset").arg(QString::number(16 * mib))};
}

// Without /proc (hidden in a private mount namespace) the program is found by its first
// argument, and only when that holds a path.
void tst_ProcessStartup::stackRestartWithoutProc()
{
    QFETCH(bool, byPath);
    QFETCH(QStringList, lines);
    if (::getuid() != 0)
        QSKIP("Needs root for a private mount namespace");
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's runtime reads /proc/self/maps before main(): it cannot start here.
    QSKIP("AddressSanitizer cannot start without /proc");
#endif
    const QFileInfo program(helper());
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    variables.insert(QStringLiteral("PATH"),
                     program.absolutePath() + QStringLiteral(":") +
                             variables.value(QStringLiteral("PATH")));
    const QString command =
            QStringLiteral(
                    "mount -t tmpfs none /proc && exec prlimit --stack=%1:unlimited %2 stack")
                    .arg(4 * mib)
                    .arg(byPath ? program.absoluteFilePath() : program.fileName());
    // The working directory holds a file of the program's name that is not the program.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile decoy(dir.filePath(program.fileName()));
    QVERIFY(decoy.open(QIODevice::WriteOnly));
    decoy.write("#!/bin/sh\necho decoy\n");
    decoy.close();
    decoy.setPermissions(decoy.permissions() | QFile::ExeOwner);
    const ProcessResult result = runProgram(
            QStringLiteral("unshare"),
            {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
             QStringLiteral("sh"), QStringLiteral("-c"), command},
            variables, dir.path());
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(QString::fromLocal8Bit(result.standardOutput)
                     .split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             lines);
}

// What the restart is for: under a 1 MiB limit the program recurses 4 MiB deep.
void tst_ProcessStartup::deepStackAfterRestart()
{
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    variables.remove(QStringLiteral("ORVEX_OLD_STACK_LIMIT"));
    const ProcessResult result =
            runProgram(QStringLiteral("prlimit"),
                       {QStringLiteral("--stack=%1:unlimited").arg(1 * mib), helper(),
                        QStringLiteral("stack-deep"), QStringLiteral("4")},
                       variables);
    QVERIFY(result.finished);
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.standardOutput, QByteArray("deep 4 MiB\n"));
}

void tst_ProcessStartup::sigpipe_data()
{
    QTest::addColumn<bool>("ignore");
    QTest::newRow("default: the writer dies") << false;
    QTest::newRow("ignored: the write fails") << true;
}

void tst_ProcessStartup::sigpipe()
{
    QFETCH(bool, ignore);
    QProcess process;
    process.start(helper(),
                  ignore ? QStringList {QStringLiteral("sigpipe"), QStringLiteral("ignore")}
                         : QStringList {QStringLiteral("sigpipe")});
    QVERIFY(process.waitForFinished(10000));
    if (ignore) {
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.readAllStandardOutput(), QByteArray("EPIPE\n"));
    } else {
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(process.exitCode(), SIGPIPE);
    }
}

void tst_ProcessStartup::machineNameOnceForAll()
{
    QProcess uname;
    uname.start(QStringLiteral("uname"), {QStringLiteral("-m")});
    QVERIFY(uname.waitForFinished(10000));
    const QString expected = QString::fromLocal8Bit(uname.readAllStandardOutput()).trimmed();
    QVERIFY(!expected.isEmpty());
    std::vector<QString> names(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < names.size(); ++i)
        threads.emplace_back([&names, i] { names[i] = machineName(); });
    for (std::thread &thread : threads)
        thread.join();
    for (const QString &name : names)
        QCOMPARE(name, expected);
}

// Against a child of this test: an ignored signal is not sent, another one is; both are told.
void tst_ProcessStartup::scKill()
{
    environment.set("ORVEX_DEBUG_SC_KILL", "ignore{15}");
    EnvironmentCache::invalidate();
    QProcess child;
    child.start(QStringLiteral("sleep"), {QStringLiteral("1000")});
    QVERIFY(child.waitForStarted(10000));
    const pid_t pid = pid_t(child.processId());
    CapturedMessages debug(QtDebugMsg);
    QCOMPARE(sc_kill(pid, SIGTERM), 0);
    QVERIFY(!child.waitForFinished(200));
    QCOMPARE(sc_kill(pid, 0), 0);
    QCOMPARE(sc_kill(pid, SIGKILL), 0);
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(debug.texts,
             (QStringList {QStringLiteral("sc_kill(pid,signo): %1 15 ignore true").arg(pid),
                           QStringLiteral("sc_kill(pid,signo): %1 9 ignore false").arg(pid)}));
    environment.restore();
    EnvironmentCache::invalidate();
    // Without the setting the signal goes, and nothing is written.
    QProcess second;
    second.start(QStringLiteral("sleep"), {QStringLiteral("1000")});
    QVERIFY(second.waitForStarted(10000));
    QCOMPARE(sc_kill(pid_t(second.processId()), SIGTERM), 0);
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitCode(), SIGTERM);
    QCOMPARE(debug.texts.size(), 2);
}

// The file calls take text paths in the local encoding.
void tst_ProcessStartup::systemCallLayer()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString made = dir.filePath(QStringLiteral("verzeichnis-ä"));
    QCOMPARE(sc_mkdir(made, 0750), 0);
    QCOMPARE(QFileInfo(made).isDir(), true);
    QCOMPARE(sc_chmod(made, 0700), 0);
    QCOMPARE(QFileInfo(made).permissions() & QFile::ReadGroup, QFileDevice::Permissions());
    const QString moved = dir.filePath(QStringLiteral("ordner-ö"));
    QCOMPARE(sc_rename(made, moved), 0);
    QVERIFY(QFileInfo(moved).isDir());
    QFile file(dir.filePath(QStringLiteral("datei-ü")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QCOMPARE(sc_unlink(file.fileName()), 0);
    QVERIFY(!file.exists());
    QCOMPARE(sc_unlink(file.fileName()), -1);
    QCOMPARE(sc_getpid(), ::getpid());
    QCOMPARE(sc_gethostbyname(nullptr), nullptr);
    QCOMPARE(sc_usleep(1000), 0);
    QCOMPARE(sc_sleep(0), 0u);
}

QTEST_GUILESS_MAIN(tst_ProcessStartup)
#include "tst_processstartup.moc"
