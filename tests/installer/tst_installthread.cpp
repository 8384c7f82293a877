#include "installfixtures.h"
#include "installthread.h"
#include "tar.h"

#include <QDirIterator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/stat.h>

class tst_InstallThread : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void mkdirRecursiveModes_data();
    void mkdirRecursiveModes();
    void mkdirRecursiveExisting_data();
    void mkdirRecursiveExisting();
    void installs_data();
    void installs();
    void archiveWinsOverTree();
    void emptyTree();
    void crayStatusLine_data();
    void crayStatusLine();
    void missingLibraries();
    void failures_data();
    void failures();
    void extractionErrorPassedOn_data();
    void extractionErrorPassedOn();
    void treeCopyErrorIsNotFinished();
    void cancelAfterTheLastFile();
    void leftoverStepsAreRemoved_data();
    void leftoverStepsAreRemoved();
    void markerReplacesALink_data();
    void markerReplacesALink();
    void destinationMovedMeanwhile_data();
    void destinationMovedMeanwhile();
    void destinationThroughAnotherUsersLink();

private:
    // Runs a thread to its end, recording what it emits on this thread.
    // prepare, when given, sees the thread before it starts.
    // entries, when given, receives the entries the thread's copy wrote.
    void runThread(const QString &source, const QString &destination, SignalRecorder *recorder,
                   QStringList *missing = nullptr,
                   const std::function<void(InstallThread &)> &prepare = {},
                   qint64 *entries = nullptr);
    QScopedPointer<QTemporaryDir> work;
    QString path(const QString &relative) const { return work->filePath(relative); }
};

void tst_InstallThread::init()
{
    work.reset(new QTemporaryDir);
    QVERIFY(work->isValid());
    InstallThread::setCrayMarkerPath(path(QStringLiteral("no-alps")));
}

void tst_InstallThread::cleanup()
{
    InstallThread::setCrayMarkerPath(QStringLiteral("/var/log/alps"));
}

void tst_InstallThread::runThread(const QString &source, const QString &destination,
                                  SignalRecorder *recorder, QStringList *missing,
                                  const std::function<void(InstallThread &)> &prepare,
                                  qint64 *entries)
{
    InstallThread thread(source, destination);
    if (prepare)
        prepare(thread);
    connect(&thread, &InstallThread::status, recorder, &SignalRecorder::onStatus,
            Qt::QueuedConnection);
    connect(&thread, &InstallThread::error, recorder, &SignalRecorder::onError,
            Qt::QueuedConnection);
    connect(&thread, &InstallThread::progress, recorder, &SignalRecorder::onProgress,
            Qt::QueuedConnection);
    connect(&thread, &InstallThread::cancelled, recorder, &SignalRecorder::onCancelled,
            Qt::QueuedConnection);
    connect(&thread, &InstallThread::installerFinished, recorder, &SignalRecorder::onFinished,
            Qt::QueuedConnection);
    // Set by the worker as its very last step and read here: the hand-over that the toolkit's
    // own wait makes is invisible to ThreadSanitizer, which would then take the next test's use
    // of this stack for a race with the worker. (A signal spy would be written from the worker.)
    std::atomic<bool> done {false};
    connect(
            &thread, &QThread::finished, &thread, [&done] { done.store(true); },
            Qt::DirectConnection);
    thread.start();
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 60000);
    QVERIFY(thread.wait(60000));
    // Let every queued signal of the worker reach the recorder.
    QCoreApplication::processEvents();
    if (missing)
        *missing = thread.missingLibraryNames;
    if (entries)
        *entries = thread.entriesDone();
}

static QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

static mode_t modeOf(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return mode_t(-1);
    return info.st_mode & 07777;
}

void tst_InstallThread::mkdirRecursiveModes_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("parentMode");
    QTest::addColumn<int>("leafMode");

    QTest::newRow("mask 022") << 022 << 0755 << 0755;
    QTest::newRow("mask 077") << 077 << 0700 << 0700;
    QTest::newRow("mask 002") << 002 << 0775 << 0755;
}

void tst_InstallThread::mkdirRecursiveModes()
{
    QFETCH(int, mask);
    QFETCH(int, parentMode);
    QFETCH(int, leafMode);

    const mode_t previous = ::umask(mode_t(mask));
    const int result = mkdirRecursive(path(QStringLiteral("one/two")), 0755);
    const int deeper = mkdirRecursive(path(QStringLiteral("a/b/c")), 0755);
    ::umask(previous);
    QCOMPARE(result, 0);
    QCOMPARE(deeper, 0);
    QCOMPARE(int(modeOf(path(QStringLiteral("one")))), parentMode);
    QCOMPARE(int(modeOf(path(QStringLiteral("one/two")))), leafMode);
    QCOMPARE(int(modeOf(path(QStringLiteral("a")))), parentMode);
    QCOMPARE(int(modeOf(path(QStringLiteral("a/b")))), parentMode);
    QCOMPARE(int(modeOf(path(QStringLiteral("a/b/c")))), leafMode);
}

void tst_InstallThread::mkdirRecursiveExisting_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("error");

    QTest::newRow("existing directory") << QStringLiteral("dir") << 0 << 0;
    QTest::newRow("link to a directory") << QStringLiteral("dirlink") << 0 << 0;
    QTest::newRow("plain file") << QStringLiteral("file") << -1 << EEXIST;
    QTest::newRow("dangling link") << QStringLiteral("dangling") << -1 << EEXIST;
    QTest::newRow("below a plain file") << QStringLiteral("file/sub") << -1 << EEXIST;
}

void tst_InstallThread::mkdirRecursiveExisting()
{
    QFETCH(QString, target);
    QFETCH(int, result);
    QFETCH(int, error);

    QVERIFY(QDir().mkpath(path(QStringLiteral("dir"))));
    QVERIFY(QFile::link(path(QStringLiteral("dir")), path(QStringLiteral("dirlink"))));
    QVERIFY(QFile::link(path(QStringLiteral("nowhere")), path(QStringLiteral("dangling"))));
    QVERIFY(writeFile(path(QStringLiteral("file")), "x"));

    errno = 0;
    QCOMPARE(mkdirRecursive(path(target), 0755), result);
    if (result != 0)
        QCOMPARE(errno, error);
}

void tst_InstallThread::installs_data()
{
    QTest::addColumn<bool>("fromArchive");
    QTest::newRow("archive") << true;
    QTest::newRow("tree") << false;
}

void tst_InstallThread::installs()
{
    QFETCH(bool, fromArchive);

    const QString suite = path(QStringLiteral("suite"));
    QVERIFY(writeSuite(suite));
    QString source = suite;
    if (fromArchive) {
        source = path(QStringLiteral("source"));
        QVERIFY(QDir().mkpath(source));
        QVERIFY(packWithTar(suite, source + QLatin1String("/orvex.tgz")));
    }
    // Parents that do not exist yet are made.
    const QString destination = path(QStringLiteral("opt/tavrin/orvex"));

    SignalRecorder recorder;
    runThread(source, destination, &recorder);

    const QStringList own {QStringLiteral("Examining source directory \"%1\"").arg(source),
                           QStringLiteral("Creating destination directory \"%1\"").arg(destination),
                           QStringLiteral("Counting files"), QStringLiteral("Copying files")};
    const QStringList statuses = recorder.of(QStringLiteral("status"));
    QCOMPARE(statuses.mid(0, 4), own);
    QVERIFY(statuses.size() > 4); // the per-file lines of the copy
    QCOMPARE(recorder.count(QStringLiteral("error")), 0);
    QCOMPARE(recorder.count(QStringLiteral("cancelled")), 0);
    QCOMPARE(recorder.count(QStringLiteral("finished")), 1);

    const QStringList progress = recorder.of(QStringLiteral("progress"));
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last(), QStringLiteral("100"));
    for (int i = 1; i < progress.size(); ++i)
        QVERIFY(progress.at(i).toInt() >= progress.at(i - 1).toInt());

    QFile zuv(destination + QLatin1String("/bin/zuv"));
    QVERIFY(zuv.open(QIODevice::ReadOnly));
    QCOMPARE(zuv.readAll(), QByteArray("#!/bin/sh\necho zuv\n"));
    // An archive keeps the modes it stores; a tree copy makes files 0777 or 0666 by their owner's
    // execute bit, less the file-creation mask and with no more for the group and others than
    // the source gives them (bin/zuv is 0755, share/data.txt 0600).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The destination is made 0755 and its missing parents 0777, less the mask, whatever the
    // payload says of "./".
    QCOMPARE(int(modeOf(destination)), int(0755 & ~mask));
    QCOMPARE(int(modeOf(path(QStringLiteral("opt/tavrin")))), int(0777 & ~mask));
    QCOMPARE(int(modeOf(destination + QLatin1String("/bin/zuv"))),
             fromArchive ? 0755 : int(0755 & ~mask));
    QCOMPARE(int(modeOf(destination + QLatin1String("/share/data.txt"))),
             fromArchive ? 0600 : int(0600 & ~mask));
    QCOMPARE(QFileInfo(destination + QLatin1String("/share/data.txt")).size(), qint64(10000));
    QCOMPARE(QFileInfo(destination + QLatin1String("/doc/RELEASE-NOTES"))
                     .lastModified()
                     .toSecsSinceEpoch(),
             qint64(1700000003));
    const QFileInfo marker(destination + QLatin1String("/.installed"));
    QVERIFY(marker.isFile());
    QCOMPARE(marker.size(), qint64(0));
}

void tst_InstallThread::archiveWinsOverTree()
{
    const QString suite = path(QStringLiteral("suite"));
    QVERIFY(writeSuite(suite));
    QVERIFY(writeFile(suite + QLatin1String("/from-archive"), "a"));
    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeFile(source + QLatin1String("/bin/zuv"), "tree"));
    QVERIFY(writeFile(source + QLatin1String("/from-tree"), "t"));
    QVERIFY(packWithTar(suite, source + QLatin1String("/orvex.tgz")));

    SignalRecorder recorder;
    const QString destination = path(QStringLiteral("dest"));
    runThread(source, destination, &recorder);
    QCOMPARE(recorder.count(QStringLiteral("finished")), 1);
    QVERIFY(QFileInfo::exists(destination + QLatin1String("/from-archive")));
    QVERIFY(!QFileInfo::exists(destination + QLatin1String("/from-tree")));
    QVERIFY(!QFileInfo::exists(destination + QLatin1String("/orvex.tgz")));
}

void tst_InstallThread::emptyTree()
{
    // bin/zuv as a directory: the tree qualifies and holds no file at all.
    const QString source = path(QStringLiteral("source"));
    QVERIFY(QDir().mkpath(source + QLatin1String("/bin/zuv")));
    SignalRecorder recorder;
    const QString destination = path(QStringLiteral("dest"));
    runThread(source, destination, &recorder);
    QCOMPARE(recorder.count(QStringLiteral("progress")), 0);
    QCOMPARE(recorder.count(QStringLiteral("finished")), 1);
    QVERIFY(QFileInfo(destination + QLatin1String("/.installed")).isFile());
}

void tst_InstallThread::crayStatusLine_data()
{
    QTest::addColumn<bool>("cray");
    QTest::newRow("Cray XT") << true;
    QTest::newRow("other system") << false;
}

void tst_InstallThread::crayStatusLine()
{
    QFETCH(bool, cray);
    const QString alps = path(QStringLiteral("log/alps"));
    if (cray)
        QVERIFY(QDir().mkpath(alps));
    InstallThread::setCrayMarkerPath(alps);

    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source));
    SignalRecorder recorder;
    runThread(source, path(QStringLiteral("dest")), &recorder);

    const QString line = QStringLiteral("status:Copying files for Cray XT system");
    QCOMPARE(recorder.events.count(line), cray ? 1 : 0);
    QCOMPARE(recorder.events.last(), QStringLiteral("finished:"));
    if (cray) {
        // After the copy: every thread line before it is the copy's.
        const int at = recorder.events.indexOf(line);
        QVERIFY(recorder.events.indexOf(QStringLiteral("status:Copying files")) < at);
    }
}

void tst_InstallThread::missingLibraries()
{
    // The two programs the thread checks, built by the test suite: orvex.bin needs two libraries
    // that are absent, gdb one of the same two.
    const QString suite = path(QStringLiteral("suite"));
    QVERIFY(writeSuite(suite));
    QVERIFY(QDir().mkpath(suite + QLatin1String("/libexec")));
    QVERIFY(QFile::copy(QStringLiteral(ORVEX_NEEDS_TWO_PATH),
                        suite + QLatin1String("/libexec/orvex.bin")));
    QVERIFY(QFile::copy(QStringLiteral(ORVEX_NEEDS_ONE_PATH),
                        suite + QLatin1String("/libexec/gdb")));
    const QString source = path(QStringLiteral("source"));
    QVERIFY(QDir().mkpath(source));
    QVERIFY(packWithTar(suite, source + QLatin1String("/orvex.tgz")));

    SignalRecorder recorder;
    QStringList missing;
    runThread(source, path(QStringLiteral("dest")), &recorder, &missing);
    QCOMPARE(recorder.count(QStringLiteral("finished")), 1);
    QCOMPARE(missing,
             (QStringList {QStringLiteral("liborvexabsent.so"),
                           QStringLiteral("liborvexabsenttoo.so"),
                           QStringLiteral("liborvexabsenttoo.so")}));
}

void tst_InstallThread::failures_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("expected"); // %S the source, %D the destination

    QTest::newRow("missing source")
            << QStringLiteral("none") << QStringLiteral("Source directory \"%S\" does not exist.");
    QTest::newRow("only bin/hok")
            << QStringLiteral("hok")
            << QStringLiteral("Tavrin Orvex installation files not found in \"%S\".");
    QTest::newRow("destination is a file")
            << QStringLiteral("file-destination")
            << QStringLiteral("Could not create destination directory \"%D\". ") +
                    QString::fromLocal8Bit(std::strerror(EEXIST));
    QTest::newRow("marker cannot be created")
            << QStringLiteral("marker-directory")
            << QStringLiteral("Could not create \"%D/.installed\".");
    // Through a link: the distribution's own files would be lost to the copy onto itself.
    QTest::newRow("destination is the source")
            << QStringLiteral("into-source")
            << QStringLiteral("Destination directory \"%D\" is the source directory.");
    // Opening a pipe for writing would wait for a reader for ever.
    QTest::newRow("marker is a pipe") << QStringLiteral("marker-pipe")
                                      << QStringLiteral("Could not create \"%D/.installed\".");
}

void tst_InstallThread::failures()
{
    QFETCH(QString, setup);
    QFETCH(QString, expected);

    const QString source = path(QStringLiteral("source"));
    const QString destination = path(QStringLiteral("dest"));
    if (setup == QLatin1String("hok")) {
        QVERIFY(writeFile(source + QLatin1String("/bin/hok"), "hok"));
    } else if (setup == QLatin1String("file-destination")) {
        QVERIFY(writeSuite(source));
        QVERIFY(writeFile(destination, "in the way"));
    } else if (setup == QLatin1String("into-source")) {
        QVERIFY(writeSuite(source));
        QVERIFY(writeFile(source + QLatin1String("/post-install.sh"), "#!/bin/sh\n", 0755));
        QVERIFY(writeFile(source + QLatin1String("/hok-mime.xml"), "<mine/>"));
        QVERIFY(QFile::link(source, destination));
    } else if (setup.startsWith(QLatin1String("marker-"))) {
        // The payload itself brings a directory or a pipe where the marker goes.
        const QString suite = path(QStringLiteral("suite"));
        QVERIFY(writeSuite(suite));
        if (setup == QLatin1String("marker-pipe"))
            QVERIFY(::mkfifo(QFile::encodeName(suite + QLatin1String("/.installed")).constData(),
                             0644) == 0);
        else
            QVERIFY(writeFile(suite + QLatin1String("/.installed/inside"), "x"));
        QVERIFY(QDir().mkpath(source));
        QVERIFY(packWithTar(suite, source + QLatin1String("/orvex.tgz")));
    }

    SignalRecorder recorder;
    runThread(source, destination, &recorder);
    expected.replace(QLatin1String("%S"), source).replace(QLatin1String("%D"), destination);
    QCOMPARE(recorder.of(QStringLiteral("error")), QStringList {expected});
    QCOMPARE(recorder.count(QStringLiteral("finished")), 0);
    QCOMPARE(recorder.count(QStringLiteral("cancelled")), 0);
    QCOMPARE(recorder.events.last(), QStringLiteral("error:") + expected);
    if (setup == QLatin1String("into-source")) {
        QVERIFY(QFile::exists(source + QLatin1String("/post-install.sh")));
        QVERIFY(QFile::exists(source + QLatin1String("/hok-mime.xml")));
    }
}

void tst_InstallThread::extractionErrorPassedOn_data()
{
    QTest::addColumn<QStringList>("before"); // the destination's files; "-": no destination
    QTest::addColumn<QStringList>("after");
    QTest::newRow("a new destination") << QStringList {QStringLiteral("-")} << QStringList();
    // Its marker goes before the copy: the destination is empty when the copy starts.
    QTest::newRow("an earlier installation")
            << QStringList {QStringLiteral(".installed")} << QStringList();
    QTest::newRow("a destination with files of its own")
            << QStringList {QStringLiteral(".installed"), QStringLiteral("notes.txt"),
                            QStringLiteral("share/data.txt")}
            << QStringList {QStringLiteral("notes.txt"), QStringLiteral("share"),
                            QStringLiteral("share/data.txt")};
}

// An archive of anyone's cut short: its count fails, and the installation ends as if the count
// had come first, before the copy. The thread reports what the archive reader said of the count,
// and the destination is as it was before the copy (its own files untouched, the extraction that
// ran beside the count undone, no marker).
void tst_InstallThread::extractionErrorPassedOn()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    // Small files first, then mebibytes of random text, cut short at its end: the extraction
    // beside the count has written the small files long before the count fails. Packed once,
    // for every row.
    static QTemporaryDir packed;
    const QString source = packed.filePath(QStringLiteral("source"));
    const QString archive = source + QLatin1String("/orvex.tgz");
    if (!QFileInfo::exists(archive)) {
        const QString suite = packed.filePath(QStringLiteral("suite"));
        QVERIFY(writeSuite(suite, 200));
        QFile random(QStringLiteral("/dev/urandom"));
        QVERIFY(random.open(QIODevice::ReadOnly));
        QVERIFY(writeFile(suite + QLatin1String("/zz/large.txt"),
                          random.read(12 << 20).toBase64()));
        QVERIFY(QDir().mkpath(source));
        QVERIFY(packWithTar(suite, archive));
        QFile file(archive);
        QVERIFY(file.resize(file.size() - 100000));
    }

    Tar reference(nullptr);
    QSignalSpy referenceErrors(&reference, &Tar::error);
    QCOMPARE(reference.countEntries(archive), -1);
    QCOMPARE(referenceErrors.size(), 1);
    const QString countText = referenceErrors.at(0).at(0).toString();

    const QString destination = path(QStringLiteral("dest"));
    for (const QString &name : before)
        if (name != QLatin1String("-"))
            QVERIFY(writeFile(destination + QLatin1Char('/') + name, "the user's\n"));
    SignalRecorder recorder;
    qint64 entries = 0;
    runThread(source, destination, &recorder, nullptr, {}, &entries);
    // Into an empty destination the extraction ran beside the count: the test says something.
    if (after.isEmpty())
        QVERIFY2(entries > 20, qPrintable(QString::number(entries)));
    QCOMPARE(recorder.of(QStringLiteral("error")), QStringList {countText});
    QCOMPARE(recorder.count(QStringLiteral("finished")), 0);
    QCOMPARE(recorder.count(QStringLiteral("cancelled")), 0);
    // Nothing of the copy was said: it never began.
    QCOMPARE(recorder.of(QStringLiteral("status")).last(), QStringLiteral("Counting files"));
    QStringList left;
    QDirIterator it(destination,
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        left.append(it.next().mid(destination.size() + 1));
    left.sort();
    QCOMPARE(left, after);
    for (const QString &name : after)
        if (QFileInfo(destination + QLatin1Char('/') + name).isFile())
            QCOMPARE(contentsOf(destination + QLatin1Char('/') + name), QByteArray("the user's\n"));
}

void tst_InstallThread::leftoverStepsAreRemoved_data()
{
    QTest::addColumn<bool>("payloadBringsThem");
    QTest::newRow("the payload brings none") << false;
    QTest::newRow("the payload brings its own") << true;
}

// A post-install script or file-type description already in the destination is not this
// installation's: only what the payload brings is there for the steps that follow.
void tst_InstallThread::leftoverStepsAreRemoved()
{
    QFETCH(bool, payloadBringsThem);
    const QString suite = path(QStringLiteral("suite"));
    QVERIFY(writeSuite(suite));
    if (payloadBringsThem) {
        QVERIFY(writeFile(suite + QLatin1String("/post-install.sh"), "#!/bin/sh\n# new\n", 0755));
        QVERIFY(writeFile(suite + QLatin1String("/hok-mime.xml"), "<new/>"));
    }
    const QString destination = path(QStringLiteral("dest"));
    QVERIFY(writeFile(destination + QLatin1String("/post-install.sh"), "#!/bin/sh\n# old\n", 0755));
    QVERIFY(writeFile(destination + QLatin1String("/hok-mime.xml"), "<old/>"));

    SignalRecorder recorder;
    runThread(suite, destination, &recorder);
    QCOMPARE(recorder.events.last(), QStringLiteral("finished:"));
    for (const char *name : {"/post-install.sh", "/hok-mime.xml"}) {
        QFile file(destination + QLatin1String(name));
        QCOMPARE(file.exists(), payloadBringsThem);
        if (payloadBringsThem) {
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY(!file.readAll().contains("old"));
        }
    }
}

void tst_InstallThread::markerReplacesALink_data()
{
    QTest::addColumn<bool>("fromPayload");
    QTest::newRow("link brought by the payload") << true;
    QTest::newRow("link the destination already held") << false;
}

// A symbolic link at the marker's name leads anywhere, /etc/passwd say; the file it names is
// neither truncated nor touched.
void tst_InstallThread::markerReplacesALink()
{
    QFETCH(bool, fromPayload);
    const QString victim = path(QStringLiteral("victim"));
    const QByteArray precious("precious contents\n");
    QVERIFY(writeFile(victim, precious));
    const QString suite = path(QStringLiteral("suite"));
    QVERIFY(writeSuite(suite));
    const QString destination = path(QStringLiteral("dest"));
    QString source = suite;
    if (fromPayload) {
        QVERIFY(QFile::link(victim, suite + QLatin1String("/.installed")));
        source = path(QStringLiteral("source"));
        QVERIFY(QDir().mkpath(source));
        QVERIFY(packWithTar(suite, source + QLatin1String("/orvex.tgz")));
    } else {
        QVERIFY(QDir().mkpath(destination));
        QVERIFY(QFile::link(victim, destination + QLatin1String("/.installed")));
    }

    SignalRecorder recorder;
    runThread(source, destination, &recorder);
    QCOMPARE(recorder.of(QStringLiteral("error")), QStringList());
    QCOMPARE(recorder.events.last(), QStringLiteral("finished:"));
    QFile victimFile(victim);
    QVERIFY(victimFile.open(QIODevice::ReadOnly));
    QCOMPARE(victimFile.readAll(), precious);
    struct stat st;
    QCOMPARE(
            ::lstat(QFile::encodeName(destination + QLatin1String("/.installed")).constData(), &st),
            0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(qint64(st.st_size), qint64(0));
}

void tst_InstallThread::destinationMovedMeanwhile_data()
{
    QTest::addColumn<bool>("archive");
    QTest::addColumn<QString>("moment"); // the status line at which nobody moves it
    QTest::addColumn<QString>("error");
    const QString duringInstallation =
            QStringLiteral("Destination \"%1\" was moved or replaced during the installation.");
    QTest::newRow("tree, as the copy begins")
            << false << QStringLiteral("Copying files") << duringInstallation;
    // The destination's leftovers go after this line, the extraction comes after them.
    QTest::newRow("archive, as the count begins")
            << true << QStringLiteral("Counting files")
            << QStringLiteral("Destination \"%1\" was moved or replaced during the extraction.");
    QTest::newRow("archive, once the copy is done")
            << true << QStringLiteral("Copying files for Cray XT system") << duringInstallation;
    QTest::newRow("tree, once the copy is done")
            << false << QStringLiteral("Copying files for Cray XT system") << duringInstallation;
}

// The destination lies in a directory of nobody's, who renames it while it is installed into
// and puts a link to a directory of root's in its place. The installation goes on in the
// directory it made, held open, and fails before anything is marked finished: nothing is
// written, removed or marked in what the path leads to now.
void tst_InstallThread::destinationMovedMeanwhile()
{
    QFETCH(bool, archive);
    QFETCH(QString, moment);
    QFETCH(QString, error);
    if (::geteuid() != 0)
        QSKIP("another user needs root");
    QVERIFY(::chmod(QFile::encodeName(work->path()).constData(), 0755) == 0);
    const QString suite = path(QStringLiteral("suite"));
    QVERIFY(writeSuite(suite));
    QVERIFY(writeFile(suite + QLatin1String("/post-install.sh"), "#!/bin/sh\n", 0755));
    QString source = suite;
    if (archive) {
        source = path(QStringLiteral("source"));
        QVERIFY(QDir().mkpath(source));
        QVERIFY(packWithTar(suite, source + QLatin1String("/orvex.tgz")));
    }
    // Root's directory, with files of the names the installation consumes.
    const QString victim = path(QStringLiteral("victim"));
    QVERIFY(writeFile(victim + QLatin1String("/post-install.sh"), "#!/bin/sh\n# root's\n", 0755));
    QVERIFY(writeFile(victim + QLatin1String("/hok-mime.xml"), "<root-s/>\n"));
    QVERIFY(writeFile(victim + QLatin1String("/.installed"), "root's\n"));
    QVERIFY(makeTheirs(path(QStringLiteral("theirs"))));
    const QString destination = path(QStringLiteral("theirs/dest"));
    // An earlier installation's leftovers, which go before the copy.
    QVERIFY(writeFile(destination + QLatin1String("/post-install.sh"), "#!/bin/sh\n# old\n", 0755));
    QVERIFY(writeFile(destination + QLatin1String("/hok-mime.xml"), "<old/>\n"));
    QVERIFY(writeFile(path(QStringLiteral("alps")), ""));
    InstallThread::setCrayMarkerPath(path(QStringLiteral("alps")));

    std::atomic<bool> moved {false};
    SignalRecorder recorder;
    runThread(source, destination, &recorder, nullptr, [&](InstallThread &thread) {
        // On the worker, as the line is said.
        connect(
                &thread, &InstallThread::status, &thread,
                [&](const QString &text) {
                    if (text == moment && !moved.load())
                        moved.store(moveAway(destination, victim, true));
                },
                Qt::DirectConnection);
    });
    QVERIFY(moved.load());
    QCOMPARE(recorder.of(QStringLiteral("error")), QStringList {error.arg(destination)});
    QCOMPARE(recorder.count(QStringLiteral("finished")), 0);
    QCOMPARE(recorder.count(QStringLiteral("cancelled")), 0);
    QCOMPARE(contentsOf(victim + QLatin1String("/post-install.sh")),
             QByteArray("#!/bin/sh\n# root's\n"));
    QCOMPARE(contentsOf(victim + QLatin1String("/hok-mime.xml")), QByteArray("<root-s/>\n"));
    QCOMPARE(contentsOf(victim + QLatin1String("/.installed")), QByteArray("root's\n"));
    QCOMPARE(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList {QStringLiteral(".installed"), QStringLiteral("hok-mime.xml"),
                           QStringLiteral("post-install.sh")}));
    // The directory made holds what was done: no leftovers, no marker.
    const QString made = destination + QLatin1String(".moved");
    QVERIFY(!entryExists(made + QLatin1String("/.installed")));
    QVERIFY(!entryExists(made + QLatin1String("/hok-mime.xml")));
    if (moment != QLatin1String("Counting files"))
        QCOMPARE(contentsOf(made + QLatin1String("/post-install.sh")), QByteArray("#!/bin/sh\n"));
}

// The thread walks the destination's way again as it makes it: a link of another user's that
// appeared after the controller looked is refused there too, before anything is made or removed.
void tst_InstallThread::destinationThroughAnotherUsersLink()
{
    if (::geteuid() != 0)
        QSKIP("another user needs root");
    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source));
    const QString victim = path(QStringLiteral("victim"));
    QVERIFY(writeFile(victim + QLatin1String("/post-install.sh"), "#!/bin/sh\n# root's\n", 0755));
    const QString sticky = path(QStringLiteral("sticky"));
    QVERIFY(QDir().mkpath(sticky));
    QVERIFY(::chmod(QFile::encodeName(sticky).constData(), 01777) == 0);
    const QString link = sticky + QLatin1String("/way");
    QVERIFY(QFile::link(victim, link));
    QVERIFY(::lchown(QFile::encodeName(link).constData(), 65534, 65534) == 0);
    const QString destination = link + QLatin1String("/orvex");
    SignalRecorder recorder;
    runThread(source, destination, &recorder);
    QCOMPARE(recorder.of(QStringLiteral("error")),
             QStringList {QStringLiteral("Destination \"%1\" cannot be used: \"%2\" is another "
                                         "user's symbolic link.")
                                  .arg(destination, link)});
    QCOMPARE(recorder.count(QStringLiteral("finished")), 0);
    QCOMPARE(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList {QStringLiteral("post-install.sh")});
}

void tst_InstallThread::treeCopyErrorIsNotFinished()
{
    // One file cannot be written: a directory stands where it goes (this fails for root too).
    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source));
    QVERIFY(QDir().mkpath(path(QStringLiteral("dest/bin/hok"))));
    SignalRecorder recorder;
    runThread(source, path(QStringLiteral("dest")), &recorder);
    QCOMPARE(recorder.count(QStringLiteral("error")), 1);
    QCOMPARE(recorder.count(QStringLiteral("finished")), 0);
    QCOMPARE(recorder.count(QStringLiteral("cancelled")), 0);
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("dest/.installed"))));
    // The walk went on past the file that failed.
    QVERIFY(QFileInfo::exists(path(QStringLiteral("dest/bin/zuv"))));
    QVERIFY(QFileInfo::exists(path(QStringLiteral("dest/share/data.txt"))));
}

// A cancel that comes once the last file is copied, before the marker: the copy is whole, but
// the user asked to stop, so the installation is reported cancelled at once (no step after the
// copy is begun, the Cray step's line included) and not marked finished.
void tst_InstallThread::cancelAfterTheLastFile()
{
    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source));
    QVERIFY(writeFile(path(QStringLiteral("alps")), ""));
    InstallThread::setCrayMarkerPath(path(QStringLiteral("alps")));
    SignalRecorder recorder;
    runThread(source, path(QStringLiteral("dest")), &recorder, nullptr, [](InstallThread &thread) {
        Tar *tar = thread.findChild<Tar *>();
        QVERIFY(tar);
        // On the worker, as the last percentage is emitted.
        connect(
                &thread, &InstallThread::progress, tar,
                [tar](int percent) {
                    if (percent == 100)
                        tar->cancel();
                },
                Qt::DirectConnection);
    });
    QCOMPARE(recorder.count(QStringLiteral("cancelled")), 1);
    QCOMPARE(recorder.count(QStringLiteral("finished")), 0);
    QCOMPARE(recorder.count(QStringLiteral("error")), 0);
    QCOMPARE(recorder.of(QStringLiteral("progress")).last(), QStringLiteral("100"));
    QVERIFY(!recorder.of(QStringLiteral("status"))
                     .contains(QStringLiteral("Copying files for Cray XT system")));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("dest/.installed"))));
}

QTEST_GUILESS_MAIN(tst_InstallThread)
#include "tst_installthread.moc"
