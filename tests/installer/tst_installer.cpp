#include "childprocesses.h"
#include "environmentguard.h"
#include "installer.h"
#include "installfixtures.h"
#include "installthread.h"
#include "messageboxes.h"
#include "messageboxprompts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class tst_Installer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void completeInstallation();
    void everySignalInOrder_data();
    void everySignalInOrder();
    void destinationExists_data();
    void destinationExists();
    void destinationIsAFile_data();
    void destinationIsAFile();
    void destinationThroughAnotherUsersLink_data();
    void destinationThroughAnotherUsersLink();
    void cancelWhenIdle();
    void cancelWhileCopying_data();
    void cancelWhileCopying();
    void cancelAfterTheWorkerEnded_data();
    void cancelAfterTheWorkerEnded();
    void receiverActsDuringCancel_data();
    void receiverActsDuringCancel();
    void destroyWhileCopying_data();
    void destroyWhileCopying();
    void cancelWhileListingLibraries();

private:
    QScopedPointer<QTemporaryDir> work;
    QString path(const QString &relative) const { return work->filePath(relative); }
};

static void record(Installer *installer, SignalRecorder *recorder)
{
    QObject::connect(installer, &Installer::status, recorder, &SignalRecorder::onStatus);
    QObject::connect(installer, &Installer::error, recorder, &SignalRecorder::onError);
    QObject::connect(installer, &Installer::progress, recorder, &SignalRecorder::onProgress);
    QObject::connect(installer, &Installer::cancelled, recorder, &SignalRecorder::onCancelled);
    QObject::connect(installer, &Installer::finished, recorder, &SignalRecorder::onFinished);
}

void tst_Installer::init()
{
    work.reset(new QTemporaryDir);
    QVERIFY(work->isValid());
    InstallThread::setCrayMarkerPath(path(QStringLiteral("no-alps")));
}

void tst_Installer::cleanup()
{
    InstallThread::setCrayMarkerPath(QStringLiteral("/var/log/alps"));
}

void tst_Installer::completeInstallation()
{
    const QString suite = path(QStringLiteral("suite"));
    QVERIFY(writeSuite(suite, 20));
    const QString source = path(QStringLiteral("source"));
    QVERIFY(QDir().mkpath(source));
    QVERIFY(packWithTar(suite, source + QLatin1String("/orvex.tgz")));
    const QString destination = path(QStringLiteral("new/parents/orvex"));

    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    SignalRecorder recorder;
    record(&installer, &recorder);
    installer.install(source, destination);
    QCOMPARE(installer.installDirectory(), destination);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("finished")), 1, 60000);
    QTest::qWait(50);

    // Everything the thread and its archive reader said arrived in order, finished() last.
    QCOMPARE(recorder.events.last(), QStringLiteral("finished:"));
    QCOMPARE(recorder.count(QStringLiteral("error")), 0);
    QCOMPARE(recorder.count(QStringLiteral("cancelled")), 0);
    const QStringList statuses = recorder.of(QStringLiteral("status"));
    QCOMPARE(statuses.mid(0, 4),
             (QStringList {QStringLiteral("Examining source directory \"%1\"").arg(source),
                           QStringLiteral("Creating destination directory \"%1\"").arg(destination),
                           QStringLiteral("Counting files"), QStringLiteral("Copying files")}));
    QCOMPARE(statuses.at(4).left(12), QStringLiteral("Extracting \""));
    QCOMPARE(recorder.of(QStringLiteral("progress")).last(), QStringLiteral("100"));
    QVERIFY(QFileInfo(destination + QLatin1String("/.installed")).isFile());
    QVERIFY(QFileInfo(destination + QLatin1String("/share/many/file00019.txt")).isFile());
    // The suite's scripts are no dynamic programs: nothing is missing.
    QCOMPARE(installer.missingDependencies(), QStringList());

    // A cancel after the end has nothing to stop and says nothing.
    const QStringList seen = recorder.events;
    installer.cancel();
    QTest::qWait(20);
    QCOMPARE(recorder.events, seen);
}

// What an installation from a GNU tar archive says, whole: the thread's lines, then a line and a
// percentage for each entry in the archive's order, then finished().
static QStringList expectedInstallation(const QString &source, const QString &destination)
{
    QProcess lister;
    lister.start(QStringLiteral("tar"),
                 {QStringLiteral("-tzf"), source + QLatin1String("/orvex.tgz")});
    if (!lister.waitForFinished(60000) || lister.exitCode() != 0)
        return {};
    const QStringList names = QString::fromLocal8Bit(lister.readAllStandardOutput())
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList events {
            QStringLiteral("status:Examining source directory \"%1\"").arg(source),
            QStringLiteral("status:Creating destination directory \"%1\"").arg(destination),
            QStringLiteral("status:Counting files"), QStringLiteral("status:Copying files")};
    for (int i = 0; i < names.size(); ++i) {
        events.append(QStringLiteral("status:Extracting \"%1\" to \"%2/%1\"")
                              .arg(names.at(i), destination));
        events.append(QStringLiteral("progress:%1").arg((i + 1) * 100 / names.size()));
    }
    events.append(QStringLiteral("finished:"));
    return events;
}

void tst_Installer::everySignalInOrder_data()
{
    QTest::addColumn<int>("busyMs");
    QTest::addColumn<int>("nestedAt");
    QTest::addColumn<int>("installations");

    // The window keeps up: each signal may travel on its own.
    QTest::newRow("window keeps up") << 0 << -1 << 1;
    // The window is busy while the worker runs ahead: signals pile up and go out in batches.
    QTest::newRow("busy window") << 300 << -1 << 1;
    // A receiver runs an event loop of its own in the middle of a batch (a message box would):
    // the signals go on arriving inside it, still in order.
    QTest::newRow("nested event loop") << 300 << 40 << 1;
    // A second installation by the same controller, after a quiet spell.
    QTest::newRow("second installation") << 0 << -1 << 2;
}

// Every signal of the worker reaches the window, once, in the order the worker gave it, however
// the window's thread is kept busy.
void tst_Installer::everySignalInOrder()
{
    QFETCH(int, busyMs);
    QFETCH(int, nestedAt);
    QFETCH(int, installations);

    const QString suite = path(QStringLiteral("suite"));
    QVERIFY(writeSuite(suite, 400));
    const QString source = path(QStringLiteral("source"));
    QVERIFY(QDir().mkpath(source));
    QVERIFY(packWithTar(suite, source + QLatin1String("/orvex.tgz")));

    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    for (int round = 0; round < installations; ++round) {
        const QString destination = path(QStringLiteral("dest%1").arg(round));
        const QStringList expected = expectedInstallation(source, destination);
        // 404 files and 4 directories.
        QCOMPARE(expected.size(), 4 + 2 * 408 + 1);
        SignalRecorder recorder;
        record(&installer, &recorder);
        int progressSeen = 0;
        int arrivedInside = -1;
        QMetaObject::Connection slow = connect(&installer, &Installer::status, this, [&] {
            if (recorder.events.size() == 1 && busyMs > 0)
                QThread::msleep(busyMs);
        });
        QMetaObject::Connection nested = connect(&installer, &Installer::progress, this, [&] {
            if (++progressSeen != nestedAt)
                return;
            const int before = recorder.events.size();
            QTest::qWait(100);
            arrivedInside = recorder.events.size() - before;
        });
        installer.install(source, destination);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("finished")), 1, 60000);
        QTest::qWait(50);
        QCOMPARE(recorder.events, expected);
        if (nestedAt > 0)
            QVERIFY2(arrivedInside > 0, "nothing arrived inside the receiver's event loop");
        disconnect(slow);
        disconnect(nested);
        if (round + 1 < installations)
            QTest::qWait(100);
    }
}

void tst_Installer::destinationExists_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("proceeds");

    QTest::newRow("no") << int(QMessageBox::No) << false;
    QTest::newRow("box closed") << int(QMessageBox::NoButton) << false;
    QTest::newRow("yes") << int(QMessageBox::Yes) << true;
    // Nobody to ask: declined, without a box.
    QTest::newRow("no prompts") << -1 << false;
}

void tst_Installer::destinationExists()
{
    QFETCH(int, answer);
    QFETCH(bool, proceeds);

    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source));
    const QString destination = path(QStringLiteral("existing"));
    QVERIFY(QDir().mkpath(destination));

    Installer installer;
    MessageBoxPrompts boxPrompts;
    if (answer >= 0)
        installer.setPrompts(&boxPrompts);
    SignalRecorder recorder;
    record(&installer, &recorder);
    BoxAnswerer box {QMessageBox::StandardButton(qMax(answer, 0))};
    installer.install(source, destination);

    if (answer < 0) {
        QCOMPARE(box.count, 0);
    } else {
        QCOMPARE(box.count, 1);
        QCOMPARE(box.title, QStringLiteral("Destination Exists"));
        QCOMPARE(box.text,
                 QStringLiteral(
                         "Destination directory \"%1\" already exists. Do you wish to continue?")
                         .arg(destination));
        QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::No);
    }

    if (proceeds) {
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("finished")), 1, 60000);
        QCOMPARE(installer.installDirectory(), destination);
        QVERIFY(QFileInfo(destination + QLatin1String("/.installed")).isFile());
    } else {
        // cancelled() at once, and nothing else ever.
        QCOMPARE(recorder.events, QStringList {QStringLiteral("cancelled:")});
        QTest::qWait(100);
        QCOMPARE(recorder.events, QStringList {QStringLiteral("cancelled:")});
        QVERIFY(installer.installDirectory().isNull());
        QCOMPARE(installer.missingDependencies(), QStringList());
        QVERIFY(!QFileInfo::exists(destination + QLatin1String("/bin")));
    }
}

void tst_Installer::destinationIsAFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a regular file") << QStringLiteral("file");
    QTest::newRow("a link to a file") << QStringLiteral("link");
    QTest::newRow("a dangling link") << QStringLiteral("dangling");
}

// No directory can be made there, whatever the user would answer: it is said at once, without
// the question about an existing destination, and nothing is touched.
void tst_Installer::destinationIsAFile()
{
    QFETCH(QString, kind);
    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source));
    const QString file = path(QStringLiteral("plain"));
    QVERIFY(writeFile(file, "not a directory"));
    QString destination = file;
    if (kind != QLatin1String("file")) {
        destination = path(QStringLiteral("link"));
        QVERIFY(QFile::link(kind == QLatin1String("link") ? file : path(QStringLiteral("gone")),
                            destination));
    }

    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    SignalRecorder recorder;
    record(&installer, &recorder);
    BoxAnswerer box {QMessageBox::Yes};
    installer.install(source, destination);
    QCOMPARE(recorder.events,
             QStringList {QStringLiteral("error:Destination \"%1\" is not a directory.")
                                  .arg(destination)});
    QTest::qWait(100);
    QCOMPARE(box.count, 0);
    QCOMPARE(recorder.events.size(), 1);
    QVERIFY(installer.installDirectory().isNull());
    QFile plain(file);
    QVERIFY(plain.open(QIODevice::ReadOnly));
    QCOMPARE(plain.readAll(), QByteArray("not a directory"));
}

void tst_Installer::destinationThroughAnotherUsersLink_data()
{
    QTest::addColumn<QString>("link");        // made in the sticky directory, nobody's unless held
    QTest::addColumn<QString>("destination"); // below the sticky directory
    QTest::addColumn<bool>("inTheirDirectory"); // root's link, in a directory of nobody's
    QTest::newRow("at the destination")
            << QStringLiteral("orvex") << QStringLiteral("orvex") << false;
    QTest::newRow("on the way") << QStringLiteral("way") << QStringLiteral("way/orvex") << false;
    QTest::newRow("root's, in another user's directory")
            << QStringLiteral("theirs/orvex") << QStringLiteral("theirs/orvex") << true;
}

// A link on the destination's way that another user could point elsewhere at any moment (their
// own, in a sticky directory; or one of root's in their directory) is refused before anything is
// asked or done, with an error naming it: a link that leads to a directory of root's would have
// the installation replace what is there, and its files used by the steps after the copy.
void tst_Installer::destinationThroughAnotherUsersLink()
{
    QFETCH(QString, link);
    QFETCH(QString, destination);
    QFETCH(bool, inTheirDirectory);
    if (::geteuid() != 0)
        QSKIP("another user needs root");
    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source));
    const QString victim = path(QStringLiteral("victim"));
    QVERIFY(writeFile(victim + QLatin1String("/post-install.sh"), "#!/bin/sh\n# root's\n", 0755));
    const QString sticky = path(QStringLiteral("sticky"));
    QVERIFY(QDir().mkpath(sticky));
    QVERIFY(::chmod(QFile::encodeName(sticky).constData(), 01777) == 0);
    const QString linkPath = sticky + QLatin1Char('/') + link;
    if (inTheirDirectory)
        QVERIFY(makeTheirs(QFileInfo(linkPath).path()));
    QVERIFY(QFile::link(victim, linkPath));
    if (!inTheirDirectory)
        QVERIFY(::lchown(QFile::encodeName(linkPath).constData(), 65534, 65534) == 0);

    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    SignalRecorder recorder;
    record(&installer, &recorder);
    BoxAnswerer box {QMessageBox::Yes};
    const QString target = sticky + QLatin1Char('/') + destination;
    installer.install(source, target);
    const QString refusal = inTheirDirectory
            ? QStringLiteral("Destination \"%1\" cannot be used: the symbolic link \"%2\" lies in "
                             "\"%3\", which other users can change.")
                      .arg(target, linkPath, QFileInfo(linkPath).path())
            : QStringLiteral("Destination \"%1\" cannot be used: \"%2\" is another user's "
                             "symbolic link.")
                      .arg(target, linkPath);
    QCOMPARE(recorder.events, QStringList {QStringLiteral("error:") + refusal});
    QTest::qWait(100);
    QCOMPARE(box.count, 0);
    QCOMPARE(recorder.events.size(), 1);
    QVERIFY(installer.installDirectory().isNull());
    QCOMPARE(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList {QStringLiteral("post-install.sh")});
}

void tst_Installer::cancelWhenIdle()
{
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    SignalRecorder recorder;
    record(&installer, &recorder);
    installer.cancel();
    QTest::qWait(20);
    QVERIFY(recorder.events.isEmpty());
}

void tst_Installer::cancelWhileCopying_data()
{
    QTest::addColumn<bool>("insideReceiver");
    // As a user would, from the event loop, once the copy is under way.
    QTest::newRow("from the event loop") << false;
    // From a receiver of the progress, while more of the worker's signals wait to be handed on.
    QTest::newRow("inside a receiver") << true;
}

void tst_Installer::cancelWhileCopying()
{
    QFETCH(bool, insideReceiver);
    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source, 3000));

    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    SignalRecorder recorder;
    record(&installer, &recorder);
    bool requested = false;
    connect(&installer, &Installer::progress, this, [&] {
        if (requested)
            return;
        requested = true;
        if (insideReceiver)
            installer.cancel();
        else
            QTimer::singleShot(0, &installer, &Installer::cancel);
    });
    installer.install(source, path(QStringLiteral("dest")));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("cancelled")), 1, 60000);
    const int seen = recorder.events.size();
    QTest::qWait(200);
    QCOMPARE(recorder.events.size(), seen);
    QCOMPARE(recorder.events.last(), QStringLiteral("cancelled:"));
    QCOMPARE(recorder.count(QStringLiteral("finished")), 0);
    QCOMPARE(recorder.count(QStringLiteral("error")), 0);
    // Stopped part of the way: not every file is there, and no marker.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("dest/.installed"))));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("dest/share/many/file02999.txt"))));
    // A second cancel has nothing left to stop.
    installer.cancel();
    QTest::qWait(20);
    QCOMPARE(recorder.count(QStringLiteral("cancelled")), 1);
}

static int threadsOfThisProcess()
{
    return QDir(QStringLiteral("/proc/self/task"))
            .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
            .size();
}

// Waits, without processing a single event, until the process is back to the given number of
// threads: the worker has run to its end while everything it said stays queued.
static bool waitUntilThreadsAre(int threads)
{
    QDeadlineTimer deadline(60000);
    while (threadsOfThisProcess() > threads && !deadline.hasExpired())
        QThread::msleep(5);
    return threadsOfThisProcess() == threads;
}

void tst_Installer::cancelAfterTheWorkerEnded_data()
{
    QTest::addColumn<bool>("withSuite");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("installed") << true << QStringLiteral("finished:");
    QTest::newRow("failed") << false
                            << QStringLiteral("error:Source directory \"%S\" does not exist.");
}

// The user presses Cancel while the window is busy: the worker has ended, but what it said still
// waits in the queue. The installation ends with what really happened, exactly once.
void tst_Installer::cancelAfterTheWorkerEnded()
{
    QFETCH(bool, withSuite);
    QFETCH(QString, outcome);
    const QString source = path(QStringLiteral("source"));
    if (withSuite)
        QVERIFY(writeSuite(source, 20));
    outcome.replace(QLatin1String("%S"), source);
    const QString destination = path(QStringLiteral("dest"));

    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    SignalRecorder recorder;
    record(&installer, &recorder);
    const int threads = threadsOfThisProcess();
    installer.install(source, destination);
    QVERIFY2(waitUntilThreadsAre(threads), "the worker did not end");
    QVERIFY(recorder.events.isEmpty());

    installer.cancel();
    QCOMPARE(recorder.events.last(), outcome);
    QCOMPARE(recorder.count(QStringLiteral("finished")) + recorder.count(QStringLiteral("error")) +
                     recorder.count(QStringLiteral("cancelled")),
             1);
    // What came before the outcome came too, in order.
    QCOMPARE(recorder.of(QStringLiteral("status")).value(0),
             QStringLiteral("Examining source directory \"%1\"").arg(source));
    QCOMPARE(QFileInfo::exists(destination + QLatin1String("/.installed")), withSuite);

    // Nothing follows: not from the queue, not from a second cancel.
    const QStringList seen = recorder.events;
    installer.cancel();
    QTest::qWait(50);
    QCOMPARE(recorder.events, seen);
}

void tst_Installer::receiverActsDuringCancel_data()
{
    QTest::addColumn<bool>("installsAgain");
    QTest::newRow("deletes the controller") << false;
    QTest::newRow("installs again") << true;
}

// The worker has ended while the window was busy; Cancel hands on its finished(), and the
// receiver of that deletes the controller, or starts another installation. The cancel then ends
// quietly: it neither touches a deleted controller nor cancels the new installation.
void tst_Installer::receiverActsDuringCancel()
{
    QFETCH(bool, installsAgain);
    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source, 20));

    QPointer<Installer> installer = new Installer;
    SignalRecorder recorder;
    record(installer, &recorder);
    int finishedSeen = 0;
    connect(installer, &Installer::finished, this, [&] {
        if (++finishedSeen > 1)
            return;
        if (installsAgain) {
            installer->install(source, path(QStringLiteral("again")));
            // The new worker gets well under way before the cancel's delivery goes on.
            QThread::msleep(200);
        } else
            delete installer.data();
    });
    const int threads = threadsOfThisProcess();
    installer->install(source, path(QStringLiteral("dest")));
    QVERIFY2(waitUntilThreadsAre(threads), "the worker did not end");
    QVERIFY(recorder.events.isEmpty());

    installer->cancel();
    QCOMPARE(recorder.events.last(), QStringLiteral("finished:"));
    QCOMPARE(recorder.count(QStringLiteral("cancelled")), 0);
    if (!installsAgain) {
        QVERIFY(installer.isNull());
        return;
    }
    // The second installation speaks from the event loop, after the cancel has returned, and
    // runs to its end.
    QCOMPARE(recorder.count(QStringLiteral("finished")), 1);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("finished")), 2, 60000);
    QCOMPARE(recorder.count(QStringLiteral("cancelled")), 0);
    QVERIFY(QFileInfo(path(QStringLiteral("again/.installed"))).isFile());
    delete installer.data();
}

void tst_Installer::destroyWhileCopying_data()
{
    QTest::addColumn<bool>("insideReceiver");
    QTest::newRow("from the event loop") << false;
    QTest::newRow("inside a receiver") << true;
}

void tst_Installer::destroyWhileCopying()
{
    QFETCH(bool, insideReceiver);
    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source, 3000));

    QPointer<Installer> installer = new Installer;
    SignalRecorder recorder;
    record(installer, &recorder);
    bool destroyed = false;
    connect(installer, &Installer::progress, this, [&] {
        if (destroyed)
            return;
        destroyed = true;
        if (insideReceiver)
            delete installer.data();
        else
            QTimer::singleShot(0, [&] { delete installer.data(); });
    });
    installer->install(source, path(QStringLiteral("dest")));
    QTRY_VERIFY_WITH_TIMEOUT(installer.isNull(), 60000);
    const int seen = recorder.events.size();
    QTest::qWait(200);
    QCOMPARE(recorder.events.size(), seen);
    QCOMPARE(recorder.count(QStringLiteral("cancelled")), 0);
    QCOMPARE(recorder.count(QStringLiteral("finished")), 0);
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("dest/.installed"))));
}

// Cancel while the installed programs' libraries are listed (ldd waits on a library that is a
// pipe): the installation ends cancelled, and none of the steps that follow a finished
// installation runs.
void tst_Installer::cancelWhileListingLibraries()
{
    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source));
    QVERIFY(QDir().mkpath(source + QLatin1String("/libexec")));
    QVERIFY(QFile::copy(QStringLiteral(ORVEX_NEEDS_ONE_PATH),
                        source + QLatin1String("/libexec/orvex.bin")));
    const QString libraries = path(QStringLiteral("libraries"));
    QVERIFY(QDir().mkpath(libraries));
    QVERIFY(::mkfifo(QFile::encodeName(libraries + QLatin1String("/liborvexabsenttoo.so"))
                             .constData(),
                     0644) == 0);
    EnvironmentGuard environment;
    environment.set("LD_LIBRARY_PATH", QFile::encodeName(libraries));

    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    SignalRecorder recorder;
    record(&installer, &recorder);
    installer.install(source, path(QStringLiteral("dest")));
    QTRY_VERIFY_WITH_TIMEOUT(descendantWaitsOnPipe(), 30000);
    installer.cancel();
    environment.restore();
    QTest::qWait(50);
    QCOMPARE(recorder.count(QStringLiteral("cancelled")), 1);
    QCOMPARE(recorder.count(QStringLiteral("finished")), 0);
    QCOMPARE(recorder.count(QStringLiteral("error")), 0);
    QCOMPARE(recorder.events.last(), QStringLiteral("cancelled:"));
    // Cancelled is not finished: the marker written before the listing goes again.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("dest/.installed"))));
    QTRY_COMPARE_WITH_TIMEOUT(descendants(), QList<pid_t>(), 10000);
}

QTEST_MAIN(tst_Installer)
#include "tst_installer.moc"
