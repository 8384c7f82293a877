// How an installation through the controller compares with bsdtar on the same archive, and how
// long the user-interface thread's event loop is kept from running while the installation goes
// on (the lateness of a 5 ms timer on that thread). Measured twice: with the payload packed by
// tar -czf (an archive of anyone's) and by our own packer (counted from its index, inflated on
// every core), both against bsdtar -xzf of the first. Then the steps after the copy, with a
// post-install script that takes 5 s.
//
// Usage: bench-installresponsiveness [FILES | TREE]   (default 50000 small files; a directory
// given instead is installed as it is, for example the large tree of the extraction benchmark)
// ROUNDS=N in the environment sets the number of rounds (default 5).
// Run it with TMPDIR=/dev/shm: on a disk, the cost of creating and deleting 50,000 files varies
// several-fold from one round to the next and drowns the comparison.
#include "installer.h"
#include "installthread.h"
#include "tar.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVector>

#include <algorithm>

#include <cstdio>

// Removes what a measurement wrote, then lets the machine settle: the kernel frees the inodes of
// tens of thousands of deleted files for a while after the unlink calls return, on the same cores
// as the next measurement.
static void clear(const QString &directory)
{
    QDir(directory).removeRecursively();
    QThread::msleep(500);
}

static bool run(const QString &program, const QStringList &arguments, const QString &directory)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit &&
            process.exitCode() == 0;
}

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QString given = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const bool givenTree = !given.isEmpty() && QFileInfo(given).isDir();
    const int files = givenTree ? 0 : (given.isEmpty() ? 50000 : given.toInt());
    QTemporaryDir work;
    if (!work.isValid())
        return 1;
    InstallThread::setCrayMarkerPath(work.filePath(QStringLiteral("no-alps")));

    const QString tree = givenTree ? given : work.filePath(QStringLiteral("tree"));
    for (int i = 0; i < files; ++i) {
        const QString path = QStringLiteral("%1/bin/zuv").arg(tree);
        const QString file =
                i == 0 ? path : QStringLiteral("%1/d%2/f%3.txt").arg(tree).arg(i / 1000).arg(i);
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray(100 + i % 400, 'x')) < 0)
            return 1;
    }
    const QString source = work.filePath(QStringLiteral("source"));
    QDir().mkpath(source);
    const QString archive = source + QLatin1String("/orvex.tgz");
    if (!run(QStringLiteral("tar"),
             {QStringLiteral("-czf"), archive, QStringLiteral("-C"), tree, QStringLiteral(".")},
             work.path()))
        return 1;
    const QString ourSource = work.filePath(QStringLiteral("oursource"));
    QDir().mkpath(ourSource);
    const QString ourArchive = ourSource + QLatin1String("/orvex.tgz");
    {
        Tar packer(nullptr);
        if (!packer.createArchive(ourArchive, {{tree, QStringLiteral(".")}}, true, QString()))
            return 1;
    }
    std::printf("payload: %s, archive %lld bytes by tar -czf, %lld bytes by our packer\n",
                givenTree ? qPrintable(tree) : qPrintable(QStringLiteral("%1 files").arg(files)),
                QFileInfo(archive).size(), QFileInfo(ourArchive).size());

    // The measurements take turns, round by round, each into a fresh directory that is removed
    // afterwards; the medians are reported, since file creation on a shared machine varies from
    // run to run.
    const int rounds = qEnvironmentVariableIsSet("ROUNDS")
            ? std::max(1, qEnvironmentVariableIntValue("ROUNDS"))
            : 5;
    struct Payload
    {
        const char *name;
        QString source;
        QString archive;
        QVector<double> tarTimes;
        QVector<double> installTimes;
        qint64 longestStall = 0;
        int statusLines = 0;
        int progressValues = 0;
    };
    Payload payloads[] = {{"tar -czf", source, archive, {}, {}, 0, 0, 0},
                          {"our packer", ourSource, ourArchive, {}, {}, 0, 0, 0}};
    QVector<double> bsdtarTimes;
    QElapsedTimer clock;
    const QString target = work.filePath(QStringLiteral("target"));
    for (int round = 0; round < rounds; ++round) {
        QDir().mkpath(target);
        clock.start();
        if (!run(QStringLiteral("bsdtar"),
                 {QStringLiteral("-xzf"), archive, QStringLiteral("-C"), target}, work.path()))
            return 1;
        bsdtarTimes.append(clock.nsecsElapsed() / 1e9);
        clear(target);

        for (Payload &payload : payloads) {
            {
                // Tar alone on this thread, nothing connected: the installation without its
                // signals. Into an existing empty directory, as the install thread extracts.
                QDir().mkpath(target);
                Tar tar(nullptr);
                clock.restart();
                const int count = tar.countEntries(payload.archive);
                if (count < 0 || !tar.extract(payload.archive, target, count))
                    return 1;
                payload.tarTimes.append(clock.nsecsElapsed() / 1e9);
            }
            clear(target);

            Installer installer;
            QElapsedTimer sinceTick;
            QTimer ticker;
            ticker.setTimerType(Qt::PreciseTimer);
            QObject::connect(&ticker, &QTimer::timeout, [&] {
                payload.longestStall = std::max(payload.longestStall, sinceTick.elapsed() - 5);
                sinceTick.restart();
            });
            payload.statusLines = payload.progressValues = 0;
            QObject::connect(&installer, &Installer::status, [&] { ++payload.statusLines; });
            QObject::connect(&installer, &Installer::progress, [&] { ++payload.progressValues; });
            bool ok = false;
            QObject::connect(&installer, &Installer::finished, [&] {
                ok = true;
                QTimer::singleShot(0, &application, &QCoreApplication::quit);
            });
            QObject::connect(&installer, &Installer::error, [&](const QString &message) {
                std::fprintf(stderr, "error: %s\n", qPrintable(message));
                QCoreApplication::quit();
            });
            clock.restart();
            sinceTick.start();
            ticker.start(5);
            installer.install(payload.source, target);
            application.exec();
            payload.installTimes.append(clock.nsecsElapsed() / 1e9);
            if (!ok)
                return 1;
            clear(target);
        }
    }
    const auto median = [](QVector<double> values) {
        std::sort(values.begin(), values.end());
        return values.at(values.size() / 2);
    };
    const double bsdtarSeconds = median(bsdtarTimes);
    std::printf("bsdtar -xzf (tar -czf's archive): %.3f s\n", bsdtarSeconds);
    for (const Payload &payload : payloads) {
        const double tarSeconds = median(payload.tarTimes);
        const double installSeconds = median(payload.installTimes);
        std::printf("payload by %s:\n", payload.name);
        std::printf("  Tar count and extract:  %.3f s  (ratio %.2f)\n", tarSeconds,
                    tarSeconds / bsdtarSeconds);
        std::printf("  installation:           %.3f s  (ratio %.2f)\n", installSeconds,
                    installSeconds / bsdtarSeconds);
        std::printf("  longest event-loop stall: %lld ms (goal <= 100)\n", payload.longestStall);
        std::printf("  signals delivered: %d status lines, %d progress values\n",
                    payload.statusLines, payload.progressValues);
    }
    std::printf("goals: installation at most 1.20 for anyone's archive; for our own at most 1.00 "
                "on the 50,000-file tree, 0.80 on the large tree of the extraction benchmark\n");

    // What follows the copy, as the wizard runs it: the missing-library list, desktop
    // integration, the file association and a post-install script that takes 5 s. The window's
    // thread must go on running its loop through all of it.
    const QString suite = work.filePath(QStringLiteral("suite"));
    QDir().mkpath(suite + QLatin1String("/bin"));
    QFile zuv(suite + QLatin1String("/bin/zuv"));
    QFile script(suite + QLatin1String("/post-install.sh"));
    if (!zuv.open(QIODevice::WriteOnly) || !script.open(QIODevice::WriteOnly) ||
        script.write("#!/bin/sh\nsleep 5\n") < 0 ||
        !script.setPermissions(script.permissions() | QFileDevice::ExeOwner))
        return 1;
    zuv.close();
    script.close();
    Installer installer;
    qint64 longestStall = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestStall = std::max(longestStall, sinceTick.elapsed() - 5);
        sinceTick.restart();
    });
    bool finished = false;
    QObject::connect(&installer, &Installer::finished, [&] {
        finished = true;
        installer.missingDependencies();
        installer.installMenuIcons(target);
        installer.installMimeTypes();
        installer.runPostInstallScript();
        QTimer::singleShot(0, &application, &QCoreApplication::quit);
    });
    QObject::connect(&installer, &Installer::error, &application, &QCoreApplication::quit);
    sinceTick.start();
    ticker.start(5);
    clock.restart();
    installer.install(suite, target);
    application.exec();
    if (!finished || QFileInfo::exists(target + QLatin1String("/post-install.sh")))
        return 1;
    std::printf("installation and the steps after it, with a post-install script of 5 s: %.1f s, "
                "longest event-loop stall %lld ms (goal <= 50)\n",
                clock.nsecsElapsed() / 1e9, longestStall);
    return 0;
}
