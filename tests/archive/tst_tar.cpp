#include "filedescriptor.h"
#include "tar.h"
#include "treefixtures.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// An archive with exactly the entries given, for entries GNU tar refuses to write (it strips
// "/" and ".." from hard-link targets). Each entry is "F name [size [octal mode [owner[:group]]]]"
// (a file of "planted\n", or of size bytes of a pattern), "D name [octal mode [mtime [owner and
// group]]]", "L name target" (symbolic link), "H name target" (hard link), "P name" (a named
// pipe), or "C name" and "B name" (a character or block device node, /dev/null's numbers).
bool writeCraftedArchive(const QString &path, const QStringList &entries)
{
    struct WriterFree
    {
        void operator()(archive *a) const { archive_write_free(a); }
    };
    struct EntryFree
    {
        void operator()(archive_entry *e) const { archive_entry_free(e); }
    };
    std::unique_ptr<archive, WriterFree> writer(archive_write_new());
    archive_write_set_format_gnutar(writer.get());
    if (archive_write_open_filename(writer.get(), encoded(path).constData()) != ARCHIVE_OK)
        return false;
    for (const QString &description : entries) {
        const QStringList parts = description.split(QLatin1Char(' '));
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), encoded(parts.at(1)).constData());
        archive_entry_set_mtime(entry.get(), 1500000000, 123456789);
        QByteArray data = "planted\n";
        const QChar kind = parts.at(0).at(0);
        if (kind == QLatin1Char('F')) {
            if (parts.size() > 2) {
                data.resize(parts.at(2).toInt());
                for (int i = 0; i < data.size(); ++i)
                    data[i] = char('a' + (i * 7 + i / 4096) % 26);
            }
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(),
                                   parts.size() > 3 ? parts.at(3).toUInt(nullptr, 8) : 0644);
            archive_entry_set_size(entry.get(), data.size());
            if (parts.size() > 4) {
                const QStringList ids = parts.at(4).split(QLatin1Char(':'));
                archive_entry_set_uid(entry.get(), ids.at(0).toLongLong());
                archive_entry_set_gid(entry.get(), ids.value(1, ids.at(0)).toLongLong());
            }
        } else if (kind == QLatin1Char('D')) {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(),
                                   parts.size() > 2 ? parts.at(2).toUInt(nullptr, 8) : 0755);
            if (parts.size() > 3)
                archive_entry_set_mtime(entry.get(), parts.at(3).toLongLong(), 0);
            if (parts.size() > 4) {
                archive_entry_set_uid(entry.get(), parts.at(4).toLongLong());
                archive_entry_set_gid(entry.get(), parts.at(4).toLongLong());
            }
        } else if (kind == QLatin1Char('C') || kind == QLatin1Char('B')) {
            archive_entry_set_filetype(entry.get(), kind == QLatin1Char('C') ? AE_IFCHR : AE_IFBLK);
            archive_entry_set_perm(entry.get(), 0666);
            archive_entry_set_rdev(entry.get(), makedev(1, 3));
        } else if (kind == QLatin1Char('P')) {
            archive_entry_set_filetype(entry.get(), AE_IFIFO);
            archive_entry_set_perm(entry.get(), 0640);
        } else if (kind == QLatin1Char('L')) {
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_perm(entry.get(), 0777);
            archive_entry_set_symlink(entry.get(), encoded(parts.at(2)).constData());
        } else {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_hardlink(entry.get(), encoded(parts.at(2)).constData());
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
            return false;
        if (kind == QLatin1Char('F') &&
            archive_write_data(writer.get(), data.constData(), size_t(data.size())) != data.size())
            return false;
    }
    return archive_write_close(writer.get()) == ARCHIVE_OK;
}

int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System).size();
}

} // namespace

class tst_Tar : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void extractMatchesGnuTar_data();
    void extractMatchesGnuTar();
    void extractTargetsAndProgress_data();
    void extractTargetsAndProgress();
    void emptyArchive();
    void hardLinksLandInsideDestination();
    void refusesEscapes_data();
    void refusesEscapes();
    void extractKeepsDestinationAttributes();
    void freshDestinationWritesAlike_data();
    void freshDestinationWritesAlike();
    void freshDestinationUnderADefaultAccessList();
    void freshDestinationAsAnotherUser_data();
    void freshDestinationAsAnotherUser();
    void unwritableDestinationAsAnotherUser();
    void deepNameCostsLittleMemory();
    void truncatedArchiveLeavesNoHalfEntry();
    void badArchives_data();
    void badArchives();
    void unwritableDestination();

    void cancelBeforeStart_data();
    void cancelBeforeStart();
    void cancelDuringExtract();
    void cancelInFreshDestination_data();
    void cancelInFreshDestination();
    void fullDiskInFreshDestination_data();
    void fullDiskInFreshDestination();
    void fullDiskEndsAtTheFailedFile_data();
    void fullDiskEndsAtTheFailedFile();
    void fullDiskStopsTheNextEntry_data();
    void fullDiskStopsTheNextEntry();
    void countAndExtractSaysTheSame_data();
    void countAndExtractSaysTheSame();
    void countAndExtractCancelled();
    void failedCountUndoesExtraction();
    void cancelledCountUndoesExtraction();
    void undoKeepsToTheDestination_data();
    void undoKeepsToTheDestination();
    void undoChangesNoModeThroughALink();
    void undoAsTheOwner();
    void cancelDuringCopyTree();
    void cancelFromAnotherThread();
    void cancelDuringFileCopy();
    void copyTreeRefusesSpecialFiles();
    void copyTreeKeepsLinksOut();

    void countAndCopyTree();
    void copyTreeProgress_data();
    void copyTreeProgress();
    void treeWalkEnds();
    void copyIntoItself();
    void copyTreeReplacesLinksInDestination();
    void copyTreeUnreadableDirectory();
    void copyTreeIntoPlainFile();
    void copyTreeGoesOnAfterUnreadableFile_data();
    void copyTreeGoesOnAfterUnreadableFile();
    void copyFileAttributes_data();
    void copyFileAttributes();
    void copyFileErrors_data();
    void copyFileErrors();
    void makePathCases_data();
    void makePathCases();

private:
    QString path(const QString &relative) const { return dir->filePath(relative); }
    bool buildRichTree(const QString &root) const;
    bool buildSmallTree(const QString &root) const;
    void cancelAtFirstStatus(Tar &tar, const std::function<bool()> &work, bool *result);
    void escapeAttempt(QStringList entries, QString refusedName, QString reason,
                       const QStringList &extractedBefore, bool destinationExists);

    std::unique_ptr<QTemporaryDir> dir;
    mode_t savedUmask = 022;
    QString savedWorkingDirectory;
};

void tst_Tar::initTestCase()
{
    savedUmask = ::umask(022);
    savedWorkingDirectory = QDir::currentPath();
}

void tst_Tar::init()
{
    QDir::setCurrent(savedWorkingDirectory);
    ::umask(022);
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void tst_Tar::cleanupTestCase()
{
    QDir::setCurrent(savedWorkingDirectory);
    ::umask(savedUmask);
}

// Everything GNU tar writes from a tree that an installation carries.
bool tst_Tar::buildRichTree(const QString &root) const
{
    const QByteArray r = encoded(root);
    const QByteArray longDirectory = r + '/' + QByteArray(60, 'd');
    const QByteArray longName = longDirectory + '/' + QByteArray(70, 'n') + ".txt";
    const QByteArray nonAscii = r +
            "/Gr\xc3\xbc\xc3\x9f"
            "e";
    bool ok = QDir().mkpath(root + QLatin1String("/nested/deeper")) &&
            QDir().mkpath(root + QLatin1String("/emptydir")) &&
            QDir().mkpath(root + QLatin1String("/closed")) &&
            QDir().mkpath(root + QLatin1String("/links")) &&
            QDir().mkpath(root + QLatin1String("/data")) &&
            ::mkdir(longDirectory.constData(), 0755) == 0 &&
            ::mkdir(nonAscii.constData(), 0755) == 0;
    ok = ok && writeFile(r + "/plain.txt", "hello\n", 0644) &&
            writeFile(r + "/tool", "#!/bin/sh\n", 0755) &&
            writeFile(r + "/private", "secret\n", 0600) &&
            writeFile(r + "/group", "shared\n", 0750) &&
            writeFile(r + "/empty", QByteArray(), 0644) &&
            writeFile(r + "/closed/inner", "inner\n", 0644) &&
            writeFile(r + "/nested/deeper/file.txt", QByteArray(10000, 'x'), 0644) &&
            writeFile(r + "/data/original", "linked\n", 0644) &&
            ::link((r + "/data/original").constData(), (r + "/data/twin").constData()) == 0 &&
            writeFile(longName, "long\n") &&
            writeFile(nonAscii + "/\xe6\x97\xa5\xe6\x9c\xac.txt", "nihon\n") &&
            ::symlink("../plain.txt", (r + "/links/tofile").constData()) == 0 &&
            ::symlink("../nested", (r + "/links/todir").constData()) == 0 &&
            ::symlink("nowhere", (r + "/links/dangling").constData()) == 0 &&
            ::symlink(
                    ("../" + QByteArray(60, 'd') + '/' + QByteArray(70, 'n') + ".txt").constData(),
                    (r + "/links/long").constData()) == 0;
    // A file with a hole of a megabyte between two short runs of data.
    const QByteArray sparse = r + "/sparse.bin";
    const int fd = ::open(sparse.constData(), O_WRONLY | O_CREAT, 0644);
    ok = ok && fd >= 0 && ::pwrite(fd, "start", 5, 0) == 5 && ::pwrite(fd, "end", 3, 1 << 20) == 3;
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    ok = ok && ::chmod((r + "/closed").constData(), 0700) == 0;
    if (!ok)
        return false;

    // Distinct times for everything, directories last so that filling them does not move theirs.
    QStringList all;
    QDirIterator it(root, QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        all.append(it.next());
    std::sort(all.begin(), all.end(), [](const QString &a, const QString &b) {
        return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/'));
    });
    time_t when = 1400000000;
    for (const QString &entry : qAsConst(all))
        ok = ok && setTimes(encoded(entry), when += 3600);
    return ok;
}

// Three entries: "a/", "a/b" and "c".
bool tst_Tar::buildSmallTree(const QString &root) const
{
    return QDir().mkpath(root + QLatin1String("/a")) &&
            writeFile(root + QLatin1String("/a/b"), "b\n") &&
            writeFile(root + QLatin1String("/c"), "c\n");
}

void tst_Tar::extractMatchesGnuTar_data()
{
    QTest::addColumn<QString>("createOption");
    QTest::addColumn<int>("mask");
    QTest::addColumn<bool>("destinationExists");
    QTest::newRow("plain tar") << QStringLiteral("-cSf") << 022 << false;
    QTest::newRow("gzip-compressed tar") << QStringLiteral("-czSf") << 022 << false;
    // As the install thread extracts: into the empty directory it has just made, and for all
    // users whatever the installing user's own mask.
    QTest::newRow("into an empty directory under umask 077")
            << QStringLiteral("-czSf") << 077 << true;
}

void tst_Tar::extractMatchesGnuTar()
{
    QFETCH(QString, createOption);
    QFETCH(int, mask);
    QFETCH(bool, destinationExists);
    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(buildRichTree(tree));
    const QString archive = path(QStringLiteral("suite.tar"));
    QVERIFY(run(QStringLiteral("tar"),
                {createOption, archive, QStringLiteral("-C"), tree, QStringLiteral(".")}));
    const QString reference = path(QStringLiteral("reference"));
    QVERIFY(QDir().mkpath(reference));
    QVERIFY(run(QStringLiteral("tar"),
                {QStringLiteral("-xpf"), archive, QStringLiteral("-C"), reference}));

    Tar tar(nullptr);
    Spies spies(&tar);
    const int count = tar.countEntries(archive);
    QProcess list;
    list.start(QStringLiteral("tar"), {QStringLiteral("-tf"), archive});
    QVERIFY(list.waitForFinished());
    QCOMPARE(count, list.readAllStandardOutput().count('\n'));

    const QString destination = path(QStringLiteral("destination"));
    if (destinationExists)
        QVERIFY(QDir().mkpath(destination));
    ::umask(mode_t(mask));
    QVERIFY(tar.extract(archive, destination, count));
    ::umask(022);
    QCOMPARE(texts(spies.error), QStringList());
    QCOMPARE(spies.cancelled.size(), 0);
    QCOMPARE(spies.status.size(), count);
    QCOMPARE(spies.progress.size(), count);
    QCOMPARE(spies.progress.last().at(0).toInt(), 100);

    const QStringList extracted = describeTree(destination);
    QCOMPARE(extracted, describeTree(reference));
    // Nothing was lost on the way: the tree is the one that was packed, holes included.
    QCOMPARE(extracted, describeTree(tree));
    QVERIFY(extracted.filter(QStringLiteral("sparse.bin"))
                    .value(0)
                    .contains(QLatin1String("holes=yes")));
}

void tst_Tar::extractTargetsAndProgress_data()
{
    QTest::addColumn<QString>("workingDirectory");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("writtenTo");
    QTest::addColumn<QString>("targetPrefix");
    QTest::addColumn<int>("total");
    QTest::addColumn<QVariantList>("progress");

    const QVariantList thirds = percentages({33, 66, 100});
    QTest::newRow("absolute destination") << ""
                                          << "%T/inst"
                                          << "inst"
                                          << "%T/inst/" << 3 << thirds;
    QTest::newRow("relative destination") << "%T"
                                          << "inst"
                                          << "inst"
                                          << "inst/" << 3 << thirds;
    QTest::newRow("empty destination: the working directory") << "%T/here"
                                                              << ""
                                                              << "here"
                                                              << "" << 3 << thirds;
    QTest::newRow("destination through a symbolic link") << ""
                                                         << "%T/alias/inst"
                                                         << "real/inst"
                                                         << "%T/alias/inst/" << 3 << thirds;
    QTest::newRow("total 0: no progress") << ""
                                          << "%T/inst"
                                          << "inst"
                                          << "%T/inst/" << 0 << QVariantList();
    QTest::newRow("negative total: no progress") << ""
                                                 << "%T/inst"
                                                 << "inst"
                                                 << "%T/inst/" << -1 << QVariantList();
    QTest::newRow("total larger than the archive") << ""
                                                   << "%T/inst"
                                                   << "inst"
                                                   << "%T/inst/" << 6 << percentages({16, 33, 50});
}

void tst_Tar::extractTargetsAndProgress()
{
    QFETCH(QString, workingDirectory);
    QFETCH(QString, destination);
    QFETCH(QString, writtenTo);
    QFETCH(QString, targetPrefix);
    QFETCH(int, total);
    QFETCH(QVariantList, progress);
    const QString temporary = dir->path();
    workingDirectory.replace(QLatin1String("%T"), temporary);
    destination.replace(QLatin1String("%T"), temporary);
    targetPrefix.replace(QLatin1String("%T"), temporary);

    QVERIFY(buildSmallTree(path(QStringLiteral("src"))));
    const QString archive = path(QStringLiteral("small.tar"));
    QVERIFY(run(QStringLiteral("tar"),
                {QStringLiteral("-cf"), archive, QStringLiteral("-C"), path(QStringLiteral("src")),
                 QStringLiteral("a"), QStringLiteral("c")}));
    QVERIFY(QDir().mkpath(path(QStringLiteral("real"))) &&
            QDir().mkpath(path(QStringLiteral("here"))));
    QVERIFY(QFile::link(path(QStringLiteral("real")), path(QStringLiteral("alias"))));
    if (!workingDirectory.isEmpty())
        QVERIFY(QDir::setCurrent(workingDirectory));

    Tar tar(nullptr);
    Spies spies(&tar);
    QVERIFY(tar.extract(archive, destination, total));
    QCOMPARE(texts(spies.error), QStringList());
    const QStringList expectedStatus {
            QStringLiteral("Extracting \"a/\" to \"%1a/\"").arg(targetPrefix),
            QStringLiteral("Extracting \"a/b\" to \"%1a/b\"").arg(targetPrefix),
            QStringLiteral("Extracting \"c\" to \"%1c\"").arg(targetPrefix),
    };
    QCOMPARE(texts(spies.status), expectedStatus);
    QCOMPARE(progressValues(spies.progress), progress);
    QCOMPARE(contents(path(writtenTo + QLatin1String("/a/b"))), QByteArray("b\n"));
    QCOMPARE(contents(path(writtenTo + QLatin1String("/c"))), QByteArray("c\n"));
}

void tst_Tar::emptyArchive()
{
    const QString archive = path(QStringLiteral("empty.tar"));
    QVERIFY(run(
            QStringLiteral("tar"),
            {QStringLiteral("-cf"), archive, QStringLiteral("-T"), QStringLiteral("/dev/null")}));
    Tar tar(nullptr);
    Spies spies(&tar);
    QCOMPARE(tar.countEntries(archive), 0);
    QVERIFY(tar.extract(archive, path(QStringLiteral("inst")), 0));
    QCOMPARE(spies.error.size() + spies.status.size() + spies.progress.size() +
                     spies.cancelled.size(),
             0);
}

void tst_Tar::hardLinksLandInsideDestination()
{
    // A file named like the link's target in the working directory must not be what the link
    // is made to.
    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree));
    QVERIFY(writeFile(tree + QLatin1String("/first"), "inside\n"));
    QVERIFY(::link(encoded(tree + QLatin1String("/first")).constData(),
                   encoded(tree + QLatin1String("/second")).constData()) == 0);
    const QString archive = path(QStringLiteral("links.tgz"));
    QVERIFY(run(QStringLiteral("tar"),
                {QStringLiteral("-czf"), archive, QStringLiteral("-C"), tree,
                 QStringLiteral("first"), QStringLiteral("second")}));
    const QString elsewhere = path(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(writeFile(elsewhere + QLatin1String("/first"), "decoy\n"));
    QVERIFY(QDir::setCurrent(elsewhere));

    Tar tar(nullptr);
    QSignalSpy errors(&tar, &Tar::error);
    const QString destination = path(QStringLiteral("inst"));
    QVERIFY(tar.extract(archive, destination, 2));
    QCOMPARE(texts(errors), QStringList());
    struct stat first, second, decoy;
    QCOMPARE(::lstat(encoded(destination + QLatin1String("/first")).constData(), &first), 0);
    QCOMPARE(::lstat(encoded(destination + QLatin1String("/second")).constData(), &second), 0);
    QCOMPARE(::lstat(encoded(elsewhere + QLatin1String("/first")).constData(), &decoy), 0);
    QCOMPARE(second.st_ino, first.st_ino);
    QCOMPARE(first.st_nlink, nlink_t(2));
    QCOMPARE(decoy.st_nlink, nlink_t(1));
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             QStringList {QStringLiteral("first")});
}

void tst_Tar::refusesEscapes_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("refusedName");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("extractedBefore");

    // %S stands for the sandbox, which holds the destination "inst" and the directory "outside"
    // with its file "victim".
    QTest::newRow("absolute name")
            << QStringList {QStringLiteral("F ok"), QStringLiteral("F %S/outside/planted")}
            << "%S/outside/planted"
            << "Path is absolute" << QStringList {QStringLiteral("ok")};
    QTest::newRow("name with a .. component")
            << QStringList {QStringLiteral("F ../outside/planted")} << "../outside/planted"
            << "Path contains '..'" << QStringList();
    QTest::newRow(".. in the middle of a name")
            << QStringList {QStringLiteral("D a"), QStringLiteral("F a/../../outside/planted")}
            << "a/../../outside/planted"
            << "Path contains '..'" << QStringList {QStringLiteral("a")};
    QTest::newRow("through a relative symbolic link made by an earlier entry")
            << QStringList {QStringLiteral("L link ../outside"), QStringLiteral("F link/planted")}
            << "link/planted"
            << "Cannot extract through symlink %B/link/planted"
            << QStringList {QStringLiteral("link")};
    QTest::newRow("through an absolute symbolic link made by an earlier entry")
            << QStringList {QStringLiteral("L link %S/outside"), QStringLiteral("F link/planted")}
            << "link/planted"
            << "Cannot extract through symlink %B/link/planted"
            << QStringList {QStringLiteral("link")};
    QTest::newRow("through a link named differently by the earlier entry")
            << QStringList {QStringLiteral("L ./link ../outside"),
                            QStringLiteral("F link//planted")}
            << "link//planted"
            << "Cannot extract through symlink %B/link/planted"
            << QStringList {QStringLiteral("link")};
    QTest::newRow("through a link the destination already held")
            << QStringList {QStringLiteral("F ok"), QStringLiteral("F held/planted")}
            << "held/planted"
            << "Cannot extract through symlink %B/held/planted"
            << QStringList {QStringLiteral("held"), QStringLiteral("ok")};
    QTest::newRow("file named like the destination")
            << QStringList {QStringLiteral("F ok"), QStringLiteral("F .")} << "."
            << "Path names the destination itself" << QStringList {QStringLiteral("ok")};
    QTest::newRow("symbolic link named like the destination")
            << QStringList {QStringLiteral("L ./ %S/outside")} << "./"
            << "Path names the destination itself" << QStringList();
    QTest::newRow("hard link to an absolute path")
            << QStringList {QStringLiteral("H grab %S/outside/victim")} << "grab"
            << "Hard link target is absolute" << QStringList();
    QTest::newRow("hard link with a .. component")
            << QStringList {QStringLiteral("H grab ../outside/victim")} << "grab"
            << "Path contains '..'" << QStringList();
    // A hard link to a symbolic link would be a second name of the link itself, and the writer
    // would give the link's target the entry's mode and times.
    QTest::newRow("hard link to a symbolic link to a file outside")
            << QStringList {QStringLiteral("L link ../outside/victim"),
                            QStringLiteral("H twin link")}
            << "twin"
            << "Hard link target is a symbolic link" << QStringList {QStringLiteral("link")};
    QTest::newRow("hard link to a symbolic link to a directory, then a file below it")
            << QStringList {QStringLiteral("L link %S/outside"), QStringLiteral("H twin ./link"),
                            QStringLiteral("F twin/planted")}
            << "twin"
            << "Hard link target is a symbolic link" << QStringList {QStringLiteral("link")};
    QTest::newRow("character device node")
            << QStringList {QStringLiteral("F ok"), QStringLiteral("C null")} << "null"
            << "Entry is a device node" << QStringList {QStringLiteral("ok")};
    QTest::newRow("block device node") << QStringList {QStringLiteral("B disk")} << "disk"
                                       << "Entry is a device node" << QStringList();
    QTest::newRow("hard link through a symbolic link")
            << QStringList {QStringLiteral("L link ../outside"),
                            QStringLiteral("H grab link/victim")}
            << "grab"
            << "Cannot extract through symlink %B/link/victim"
            << QStringList {QStringLiteral("link")};
}

void tst_Tar::refusesEscapes()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, refusedName);
    QFETCH(QString, reason);
    QFETCH(QStringList, extractedBefore);

    // Once into a destination the extraction makes, once into an empty one that exists (as the
    // install thread extracts), where the guard has less to look at.
    for (const bool destinationExists : {false, true}) {
        escapeAttempt(entries, refusedName, reason, extractedBefore, destinationExists);
        if (QTest::currentTestFailed())
            return;
    }
}

void tst_Tar::escapeAttempt(QStringList entries, QString refusedName, QString reason,
                            const QStringList &extractedBefore, bool destinationExists)
{
    const QString sandbox = path(destinationExists ? QStringLiteral("sandbox-existing")
                                                   : QStringLiteral("sandbox-made"));
    const QString destination = sandbox + QLatin1String("/inst");
    QVERIFY(QDir().mkpath(sandbox + QLatin1String("/outside")));
    if (destinationExists)
        QVERIFY(QDir().mkpath(destination));
    QVERIFY(writeFile(sandbox + QLatin1String("/outside/victim"), "victim\n"));
    for (QString &entry : entries)
        entry.replace(QLatin1String("%S"), sandbox);
    refusedName.replace(QLatin1String("%S"), sandbox);
    reason.replace(QLatin1String("%B"),
                   QFileInfo(sandbox).canonicalFilePath() + QLatin1String("/inst"));
    const QString archive = path(QStringLiteral("crafted.tar"));
    QVERIFY(writeCraftedArchive(archive, entries));
    if (refusedName.startsWith(QLatin1String("held/"))) {
        QVERIFY(QDir().mkpath(destination));
        QVERIFY(QFile::link(QStringLiteral("../outside"), destination + QLatin1String("/held")));
    }
    const QStringList outsideBefore = describeTree(sandbox + QLatin1String("/outside"));

    Tar tar(nullptr);
    Spies spies(&tar);
    QVERIFY(!tar.extract(archive, destination, entries.size()));
    const QString target = refusedName.startsWith(QLatin1Char('/'))
            ? refusedName
            : destination + QLatin1Char('/') + refusedName;
    QCOMPARE(texts(spies.error),
             QStringList {QStringLiteral("Error extracting \"%1\" to \"%2\": %3")
                                  .arg(refusedName, target, reason)});
    QCOMPARE(spies.cancelled.size(), 0);
    QCOMPARE(describeTree(sandbox + QLatin1String("/outside")), outsideBefore);
    QStringList present =
            QDir(destination).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    QCOMPARE(present, extractedBefore);
}

void tst_Tar::freshDestinationWritesAlike_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("mask");

    QTest::newRow("a name given twice: the later entry wins")
            << QStringList {QStringLiteral("F a 100"), QStringLiteral("F a")} << true << 022;
    QTest::newRow("a file, then a directory of its name")
            << QStringList {QStringLiteral("F a"), QStringLiteral("D a"), QStringLiteral("F a/b")}
            << true << 022;
    QTest::newRow("a file, then a path through it")
            << QStringList {QStringLiteral("F a"), QStringLiteral("F a/b")} << false << 022;
    // The directory is the general writer's (it replaces the file): unknown to the fast one.
    QTest::newRow("a file, a directory and a file again of one name")
            << QStringList {QStringLiteral("F a"), QStringLiteral("D a"), QStringLiteral("F a")}
            << true << 022;
    QTest::newRow("an empty directory, then a file of its name")
            << QStringList {QStringLiteral("D d"), QStringLiteral("F d")} << true << 022;
    QTest::newRow("a directory that holds something, then a file of its name")
            << QStringList {QStringLiteral("F d/x"), QStringLiteral("F d")} << false << 022;
    QTest::newRow("a read-only directory after its contents")
            << QStringList {QStringLiteral("F d/x"), QStringLiteral("F d/e/y"),
                            QStringLiteral("D d/e 0500"), QStringLiteral("D d 0555")}
            << true << 022;
    QTest::newRow("directories the archive does not list")
            << QStringList {QStringLiteral("F x/y/z"), QStringLiteral("F x/w")} << true << 022;
    QTest::newRow("a symbolic link, then a file of its name")
            << QStringList {QStringLiteral("L l nowhere"), QStringLiteral("F l")} << true << 022;
    QTest::newRow("a file, then a symbolic link of its name")
            << QStringList {QStringLiteral("F l"), QStringLiteral("L l nowhere")} << true << 022;
    QTest::newRow("a symbolic link to a directory, then a file below it")
            << QStringList {QStringLiteral("D d"), QStringLiteral("L l d"), QStringLiteral("F l/x")}
            << false << 022;
    QTest::newRow("a hard link to an earlier file, both then replaced")
            << QStringList {QStringLiteral("F a 10"), QStringLiteral("H b a"),
                            QStringLiteral("F a 20")}
            << true << 022;
    QTest::newRow("a named pipe among files")
            << QStringList {QStringLiteral("F a"), QStringLiteral("P p"), QStringLiteral("F b")}
            << true << 022;
    QTest::newRow("set-user, set-group and sticky bits")
            << QStringList {QStringLiteral("F s 10 4755"), QStringLiteral("F g 10 2750"),
                            QStringLiteral("D t 1777"), QStringLiteral("F t/f 10 0400")}
            << true << 022;
    QTest::newRow("large files between small ones")
            << QStringList {QStringLiteral("F a"), QStringLiteral("F big 3000000"),
                            QStringLiteral("F b 1048576"), QStringLiteral("F c 1048577 0700"),
                            QStringLiteral("F big 2000000")}
            << true << 022;
    QTest::newRow("an empty file and an empty directory")
            << QStringList {QStringLiteral("F e 0"), QStringLiteral("D empty 0700")} << true << 022;
    // A hard link's target is looked at before the link is made: the file that replaced a
    // symbolic link of its name must be there by then.
    QTest::newRow("a hard link to a file that replaced a symbolic link")
            << QStringList {QStringLiteral("L t nowhere"), QStringLiteral("F t"),
                            QStringLiteral("H h t")}
            << true << 022;
    // Refused where the general writer refuses it, before anything after it is written.
    QTest::newRow("a name longer than the file system takes")
            << QStringList {QStringLiteral("F ok1"),
                            QStringLiteral("F ") + QString(300, QLatin1Char('n')),
                            QStringLiteral("F ok2")}
            << false << 022;
    // Kept only where the file's owner or group is the entry's: here root's, which is not.
    QTest::newRow("set-user and set-group files of another owner")
            << QStringList {QStringLiteral("F s 10 4755 1000"), QStringLiteral("F g 10 2750 1000"),
                            QStringLiteral("F sg 10 6755 0:1000"),
                            QStringLiteral("F big 2000000 6755 1000:0")}
            << true << 022;
    QTest::newRow("set-user and set-group directories of another owner")
            << QStringList {QStringLiteral("D u 4755 1500000000 1000"),
                            QStringLiteral("D g 2775 1500000000 1000"), QStringLiteral("F g/f")}
            << true << 022;
    // The first listing of a directory gives it its attributes at the end; one that finds it
    // there already gives them at once, and what is written into it later moves its time.
    QTest::newRow("a directory listed twice")
            << QStringList {QStringLiteral("D d 0700 1000"), QStringLiteral("D d 0755 2000"),
                            QStringLiteral("F d/f")}
            << true << 022;
    QTest::newRow("a directory listed after a file in it, before another")
            << QStringList {QStringLiteral("F d/x"), QStringLiteral("D d 0750 1000"),
                            QStringLiteral("F d/y")}
            << true << 022;
    QTest::newRow("directories the archive does not list, with no mask")
            << QStringList {QStringLiteral("F x/y/z"), QStringLiteral("F w 10 0666")} << true << 0;
    QTest::newRow("a path deeper than the fast writer walks")
            << QStringList {QStringLiteral("F ") + QStringLiteral("d/").repeated(200) +
                                    QStringLiteral("f"),
                            QStringLiteral("F d/d/g")}
            << true << 022;
    QTest::newRow("a mask that takes the owner's write permission")
            << QStringList {QStringLiteral("F a 10 0600"), QStringLiteral("F b 2000000 0600"),
                            QStringLiteral("F x/c 10 0644")}
            << true << 0222;
    // More files than a batch holds and more directories than are kept open, in an order that
    // goes back to directories written before.
    QStringList many;
    for (int i = 0; i < 700; ++i)
        many.append(QStringLiteral("F dir%1/sub%2/f%3 %4")
                            .arg(i % 7)
                            .arg(i % 80)
                            .arg(i)
                            .arg(i % 50 == 0 ? 1100000 : i * 13));
    many.append(QStringLiteral("F dir3/sub3/f3 5"));
    many.append(QStringLiteral("D dir1 0500"));
    QTest::newRow("many files in many directories") << many << true << 022;
}

// The writer of a fresh destination writes what the general writer writes, and fails where it
// fails, with the same sentence: the first of the two extractions goes into a destination that
// it has to make, which the fast writer never sees.
void tst_Tar::freshDestinationWritesAlike()
{
    QFETCH(QStringList, entries);
    QFETCH(bool, succeeds);
    QFETCH(int, mask);
    const QString archive = path(QStringLiteral("crafted.tar"));
    QVERIFY(writeCraftedArchive(archive, entries));

    QStringList trees;
    QStringList outcomes;
    const qint64 began = QDateTime::currentSecsSinceEpoch();
    for (const bool exists : {false, true}) {
        const QString destination = path(exists ? QStringLiteral("fresh") : QStringLiteral("made"));
        if (exists)
            QVERIFY(QDir().mkpath(destination));
        Tar tar(nullptr);
        Spies spies(&tar);
        const mode_t previousMask = ::umask(mode_t(mask));
        const bool extracted = tar.extract(archive, destination, entries.size());
        ::umask(previousMask);
        QVERIFY2(extracted == succeeds, qPrintable(texts(spies.error).join(QLatin1Char('|'))));
        QCOMPARE(spies.cancelled.size(), 0);
        QCOMPARE(spies.error.size(), succeeds ? 0 : 1);
        outcomes.append(
                texts(spies.error)
                        .join(QLatin1Char('|'))
                        .replace(QFileInfo(destination).canonicalFilePath(), QLatin1String("%D"))
                        .replace(destination, QLatin1String("%D")) +
                QStringLiteral(" status=%1 progress=%2")
                        .arg(spies.status.size())
                        .arg(spies.progress.size()));
        // A directory the archive does not list has the time of the last write into it: now,
        // give or take a second between the two extractions.
        QStringList lines = describeTree(destination);
        const QRegularExpression directoryTime(QStringLiteral("^(\\S+) mtime=(\\d+)( .* dir)$"));
        for (QString &line : lines) {
            const QRegularExpressionMatch match = directoryTime.match(line);
            if (match.hasMatch() && match.captured(2).toLongLong() >= began - 1)
                line = match.captured(1) + QLatin1String(" mtime=now") + match.captured(3);
        }
        trees.append(lines.join(QLatin1Char('\n')));
        // Nothing is left writable that the archive closed: modes are compared above, but a
        // directory opened up for writing and never closed again would show only here.
        QVERIFY(!trees.last().isEmpty());
    }
    QCOMPARE(trees.at(1), trees.at(0));
    QCOMPARE(outcomes.at(1), outcomes.at(0));
}

void tst_Tar::freshDestinationAsAnotherUser_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("closed");  // directories to open again for the cleanup
    QTest::addColumn<QString>("deepest"); // a line the trees must hold: the deepest directory's
    // The general writer replaces a file with a directory inside one that the fast writer
    // closes at the end.
    QTest::newRow("a directory of the general writer's inside one closed at the end")
            << QStringList {QStringLiteral("D p 0400"), QStringLiteral("F p/x"),
                            QStringLiteral("D p/x 0555"), QStringLiteral("F p/x/y")}
            << QStringLiteral("p p/x") << QStringLiteral("^p/x .*mode=0555 dir$");
    // Both the fast writer's: the one below gets its attributes before the one above closes.
    QTest::newRow("a directory closed to its owner above one of its own")
            << QStringList {QStringLiteral("D a 0600"), QStringLiteral("D a/b 0750 1400000000"),
                            QStringLiteral("F a/b/f")}
            << QStringLiteral("a a/b") << QStringLiteral("^a/b mtime=1400000000 mode=0750 dir$");
}

// For anyone but the superuser, a directory closed to its owner cannot be entered to give what is
// below it its attributes: the two writers' directories must be given theirs in an order that
// reaches them all, and the fast writer's tree is the general writer's.
void tst_Tar::freshDestinationAsAnotherUser()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, closed);
    QFETCH(QString, deepest);
    if (::getuid() != 0)
        QSKIP("needs root to extract as another user");
    const QString root = dir->path();
    QVERIFY(::chmod(encoded(root).constData(), 0777) == 0);
    const QString archive = path(QStringLiteral("crafted.tar"));
    QVERIFY(writeCraftedArchive(archive, entries));
    // In a process of its own (setpriv), rather than in a fork of this one: the extraction
    // starts threads, which a fork of a process with threads of its own may not.
    QVERIFY(QDir().mkpath(root + QLatin1String("/fresh")));
    QVERIFY(::chown(encoded(root + QLatin1String("/fresh")).constData(), 65534, 65534) == 0);
    for (const QString &name : {QStringLiteral("made"), QStringLiteral("fresh")}) {
        QProcess helper;
        helper.start(QStringLiteral("setpriv"),
                     {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                      QStringLiteral("--clear-groups"), QStringLiteral(ORVEX_PAYLOAD_HELPER),
                      archive, root + QLatin1Char('/') + name});
        QVERIFY(helper.waitForFinished(60000));
        QCOMPARE(helper.exitCode(), 0);
        QCOMPARE(helper.readAllStandardOutput(),
                 QByteArray::number(entries.size()) + QByteArray("\nok\n"));
    }
    QStringList fresh = describeTree(root + QLatin1String("/fresh"));
    QCOMPARE(fresh, describeTree(root + QLatin1String("/made")));
    QVERIFY2(fresh.filter(QRegularExpression(deepest)).size() == 1,
             qPrintable(fresh.join(QLatin1Char('\n'))));
    // Open again, so that the temporary directory can go.
    for (const QString &name : {QStringLiteral("made"), QStringLiteral("fresh")})
        for (const QString &directory : closed.split(QLatin1Char(' ')))
            ::chmod(encoded(root + QLatin1Char('/') + name + QLatin1Char('/') + directory)
                            .constData(),
                    0755);
}

// A destination the user may not write into fails at its first entry, with the general writer's
// sentence, whether it is empty or not: the fast writer is not used where it would find out
// only later, on a writing thread, and name another entry.
void tst_Tar::unwritableDestinationAsAnotherUser()
{
    if (::getuid() != 0)
        QSKIP("needs root to extract as another user");
    QVERIFY(::chmod(encoded(dir->path()).constData(), 0755) == 0);
    const QString archive = path(QStringLiteral("crafted.tar"));
    QVERIFY(writeCraftedArchive(
            archive, {QStringLiteral("F a 10"), QStringLiteral("D d"), QStringLiteral("F d/x")}));
    QVERIFY(QDir().mkpath(path(QStringLiteral("empty"))));
    QVERIFY(QDir().mkpath(path(QStringLiteral("kept"))));
    QVERIFY(writeFile(path(QStringLiteral("kept/keep")), "root's\n"));
    QStringList said;
    for (const QString &name : {QStringLiteral("kept"), QStringLiteral("empty")}) {
        QProcess helper;
        helper.start(QStringLiteral("setpriv"),
                     {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                      QStringLiteral("--clear-groups"), QStringLiteral(ORVEX_PAYLOAD_HELPER),
                      archive, path(name)});
        QVERIFY(helper.waitForFinished(60000));
        QCOMPARE(helper.exitCode(), 0);
        said.append(QString::fromLocal8Bit(helper.readAllStandardOutput())
                            .replace(path(name), QStringLiteral("%D")));
    }
    QCOMPARE(said.at(1), said.at(0));
    QVERIFY2(said.at(0).startsWith(
                     QStringLiteral("3\nError extracting \"a\" to \"%D/a\": Can't create")),
             qPrintable(said.at(0)));
    QCOMPARE(QDir(path(QStringLiteral("empty")))
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

// A name of many levels is walked once, not remembered level by level: a small archive must not
// make the extraction hold the square of its depth (12,000 levels would be about 170 MB).
void tst_Tar::deepNameCostsLittleMemory()
{
    const QString archive = path(QStringLiteral("deep.tar"));
    QVERIFY(writeCraftedArchive(
            archive,
            {QStringLiteral("F ") + QStringLiteral("a/").repeated(12000) + QStringLiteral("f"),
             QStringLiteral("F z")}));
    const QString destination = path(QStringLiteral("fresh"));
    QVERIFY(QDir().mkpath(destination));
    const QByteArray program = QByteArrayLiteral(ORVEX_PAYLOAD_HELPER);
    const QByteArray archiveArgument = encoded(archive);
    const QByteArray destinationArgument = encoded(destination);
    char *arguments[] = {const_cast<char *>(program.constData()),
                         const_cast<char *>(archiveArgument.constData()),
                         const_cast<char *>(destinationArgument.constData()), nullptr};
    pid_t child = -1;
    QCOMPARE(::posix_spawn(&child, program.constData(), nullptr, nullptr, arguments, environ), 0);
    int status = 0;
    struct rusage usage;
    QCOMPARE(::wait4(child, &status, 0, &usage), child);
    // The deep tree goes with a tool that walks it by descriptors; the toolkit's removal works
    // with whole paths, which this one exceeds.
    QVERIFY(run(QStringLiteral("rm"), {QStringLiteral("-rf"), destination}));
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QVERIFY2(usage.ru_maxrss < 64 * 1024, qPrintable(QString::number(usage.ru_maxrss)));
}

// An archive that ends inside an entry leaves the entries before it, and not the one it cut: the
// writer would fill it up with zeros to its stored size, and it would look whole.
void tst_Tar::truncatedArchiveLeavesNoHalfEntry()
{
    const QString archive = path(QStringLiteral("crafted.tar"));
    QVERIFY(writeCraftedArchive(
            archive,
            {QStringLiteral("F a"), QStringLiteral("F big 3000000"), QStringLiteral("F c")}));
    QVERIFY(QFile::resize(archive, 2 * 1024 * 1024));
    for (const bool exists : {false, true}) {
        const QString destination = path(exists ? QStringLiteral("fresh") : QStringLiteral("made"));
        if (exists)
            QVERIFY(QDir().mkpath(destination));
        Tar tar(nullptr);
        Spies spies(&tar);
        QVERIFY(!tar.extract(archive, destination, 3));
        QCOMPARE(spies.error.size(), 1);
        QVERIFY2(
                texts(spies.error)
                        .at(0)
                        .startsWith(
                                QStringLiteral("Error reading \"big\" from \"%1\": ").arg(archive)),
                qPrintable(texts(spies.error).at(0)));
        QCOMPARE(QDir(destination).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList {QStringLiteral("a")});
    }
}

// A default access list takes the place of the file-creation mask for what is made below it:
// modes are set after creation there, whatever the mask would have left.
void tst_Tar::freshDestinationUnderADefaultAccessList()
{
    const QString parent = path(QStringLiteral("listed"));
    QVERIFY(QDir().mkpath(parent));
    // Version 2; the owner rwx, the group r-x, others nothing; no named entries, so no mask.
    QByteArray list;
    const auto add = [&list](quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            list.append(char((value >> (8 * i)) & 0xff));
    };
    add(2, 4);
    for (const auto &entry : {std::pair<int, int> {0x01, 7}, {0x04, 5}, {0x20, 0}}) {
        add(quint32(entry.first), 2);
        add(quint32(entry.second), 2);
        add(0xffffffffu, 4);
    }
    if (::setxattr(encoded(parent).constData(), "system.posix_acl_default", list.constData(),
                   size_t(list.size()), 0) != 0)
        QSKIP("The file system of the temporary directory keeps no access lists.");
    const QString destination = parent + QLatin1String("/inst");
    QVERIFY(::mkdir(encoded(destination).constData(), 0755) == 0);
    const QString archive = path(QStringLiteral("crafted.tar"));
    QVERIFY(writeCraftedArchive(archive,
                                {QStringLiteral("F a 10 0644"), QStringLiteral("F b 10 0707"),
                                 QStringLiteral("F c 2000000 0604")}));
    Tar tar(nullptr);
    Spies spies(&tar);
    QVERIFY(tar.extract(archive, destination, 3));
    QCOMPARE(texts(spies.error), QStringList());
    for (const auto &expected :
         {std::pair<const char *, mode_t> {"a", 0644}, {"b", 0707}, {"c", 0604}}) {
        struct stat status;
        QVERIFY(::stat(encoded(destination + QLatin1Char('/') + QLatin1String(expected.first))
                               .constData(),
                       &status) == 0);
        QCOMPARE(status.st_mode & 07777, expected.second);
    }
}

// An archive packed with "tar -C tree ." starts with "./", which carries the mode and time of the
// packer's directory; the destination keeps its own.
void tst_Tar::extractKeepsDestinationAttributes()
{
    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(buildSmallTree(tree));
    QVERIFY(::chmod(encoded(tree).constData(), 0777) == 0);
    QVERIFY(setTimes(encoded(tree), 1300000000));
    const QString archive = path(QStringLiteral("suite.tgz"));
    QVERIFY(run(
            QStringLiteral("tar"),
            {QStringLiteral("-czf"), archive, QStringLiteral("-C"), tree, QStringLiteral(".")}));
    const QString crafted = path(QStringLiteral("crafted.tar"));
    QVERIFY(writeCraftedArchive(
            crafted,
            {QStringLiteral("D . 0777"), QStringLiteral("D ./ 0700"), QStringLiteral("F ok")}));

    for (const QString &source : {archive, crafted}) {
        const QString destination = path(QFileInfo(source).fileName() + QLatin1String("-inst"));
        QVERIFY(::mkdir(encoded(destination).constData(), 0750) == 0);
        QVERIFY(setTimes(encoded(destination), 1200000000));
        struct stat before;
        QVERIFY(::stat(encoded(destination).constData(), &before) == 0);

        Tar tar(nullptr);
        Spies spies(&tar);
        const int count = tar.countEntries(source);
        QVERIFY(tar.extract(source, destination, count));
        QCOMPARE(texts(spies.error), QStringList());
        // The skipped entry still counts as done.
        QCOMPARE(spies.progress.size(), count);
        QCOMPARE(spies.progress.last().at(0).toInt(), 100);

        struct stat after;
        QVERIFY(::stat(encoded(destination).constData(), &after) == 0);
        QCOMPARE(after.st_mode & 07777, mode_t(0750));
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
        // Neither the archive's time for "." nor the one it gives its files.
        QVERIFY(after.st_mtime != 1300000000 && after.st_mtime != 1500000000);
        QVERIFY(entryExists(destination + QLatin1String(source == archive ? "/a/b" : "/ok")));
    }
}

void tst_Tar::badArchives_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("countError");
    QTest::addColumn<QString>("extractError");

    // %A stands for the archive's path.
    QTest::newRow("truncated gzip stream")
            << "truncated gzip" << -1
            << "Error reading \"%A\": Truncated input file (needed 100352 bytes, only 0 available)."
            << "Error reading \"c\" from \"%A\": truncated gzip input";
    QTest::newRow("damaged tar header")
            << "damaged header" << -1 << "Error reading \"%A\": Damaged tar archive."
            << "Error reading \"%A\": Damaged tar archive.";
    QTest::newRow("no archive at all")
            << "no archive" << -1 << "Can't open \"%A\" for reading: Unrecognized archive format."
            << "Can't open \"%A\" for reading: Unrecognized archive format.";
    QTest::newRow("gzip-compressed text")
            << "gzip text" << -1 << "Can't open \"%A\" for reading: Unrecognized archive format."
            << "Can't open \"%A\" for reading: Unrecognized archive format.";
    QTest::newRow("ends in the middle of an entry")
            << "cut in entry" << -1
            << "Error reading \"%A\": Truncated input file (needed 100352 bytes, only 50000 "
               "available)."
            << "Error reading \"a/b\" from \"%A\": Truncated tar archive";
    // Opening a pipe would wait for a writer that never comes.
    QTest::newRow("a pipe") << "fifo" << -1 << "Can't open \"%A\" for reading: Not a regular file."
                            << "Can't open \"%A\" for reading: Not a regular file.";
    QTest::newRow("a directory") << "directory" << -1
                                 << "Can't open \"%A\" for reading: Not a regular file."
                                 << "Can't open \"%A\" for reading: Not a regular file.";
    QTest::newRow("no such file") << "missing" << -1
                                  << "Can't open \"%A\" for reading: Failed to open '%A'."
                                  << "Can't open \"%A\" for reading: Failed to open '%A'.";
}

void tst_Tar::badArchives()
{
    QFETCH(QString, damage);
    QFETCH(int, count);
    QFETCH(QString, countError);
    QFETCH(QString, extractError);

    // Three files of 100,000 bytes, "a/b", "c" and "d": more than the reader inflates ahead
    // while it opens the archive, so that a cut stream fails later, in an entry.
    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree + QLatin1String("/a")));
    // Letters in no simple order, so that the compressed archive is large enough to be cut.
    QByteArray noise;
    quint32 state = 12345;
    for (int i = 0; i < 100000; ++i) {
        state = state * 1103515245u + 12345u;
        noise.append(char('a' + (state >> 16) % 26));
    }
    for (const char *name : {"a/b", "c", "d"})
        QVERIFY(writeFile(tree + QLatin1Char('/') + QLatin1String(name), noise));
    const bool gzip = damage == QLatin1String("truncated gzip");
    const QString archive = path(QStringLiteral("bad.archive"));
    QVERIFY(run(QStringLiteral("tar"),
                {gzip ? QStringLiteral("-czf") : QStringLiteral("-cf"), archive,
                 QStringLiteral("-C"), tree, QStringLiteral("a/b"), QStringLiteral("c"),
                 QStringLiteral("d")}));
    QFile file(archive);
    if (damage == QLatin1String("truncated gzip")) {
        QVERIFY(file.resize(file.size() * 2 / 3));
    } else if (damage == QLatin1String("damaged header")) {
        // The name field of the second header: its checksum no longer matches.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(512 + 100352));
        QVERIFY(file.write("X") == 1);
        file.close();
    } else if (damage == QLatin1String("no archive")) {
        QVERIFY(writeFile(archive, QByteArray("This is a text, not an archive.\n").repeated(100)));
    } else if (damage == QLatin1String("gzip text")) {
        QVERIFY(writeFile(path(QStringLiteral("text")), QByteArray("Only words.\n").repeated(100)));
        QVERIFY(QFile::remove(archive));
        QVERIFY(run(QStringLiteral("gzip"), {path(QStringLiteral("text"))}));
        QVERIFY(QFile::rename(path(QStringLiteral("text.gz")), archive));
    } else if (damage == QLatin1String("cut in entry")) {
        QVERIFY(file.resize(512 + 50000));
    } else if (damage == QLatin1String("missing")) {
        QVERIFY(QFile::remove(archive));
    } else if (damage == QLatin1String("fifo")) {
        QVERIFY(QFile::remove(archive));
        QVERIFY(::mkfifo(encoded(archive).constData(), 0644) == 0);
    } else if (damage == QLatin1String("directory")) {
        QVERIFY(QFile::remove(archive));
        QVERIFY(QDir().mkpath(archive));
    }
    countError.replace(QLatin1String("%A"), archive);
    extractError.replace(QLatin1String("%A"), archive);

    const QString sandbox = path(QStringLiteral("sandbox"));
    QVERIFY(QDir().mkpath(sandbox + QLatin1String("/neighbour")));
    QVERIFY(writeFile(sandbox + QLatin1String("/neighbour/file"), "untouched\n"));
    const QStringList sandboxBefore = describeTree(sandbox);

    Tar counting(nullptr);
    Spies countSpies(&counting);
    QCOMPARE(counting.countEntries(archive), count);
    QCOMPARE(texts(countSpies.error), QStringList {countError});

    Tar extracting(nullptr);
    Spies extractSpies(&extracting);
    const QString destination = sandbox + QLatin1String("/inst");
    QVERIFY(!extracting.extract(archive, destination, 3));
    QCOMPARE(texts(extractSpies.error), QStringList {extractError});
    QCOMPARE(extractSpies.cancelled.size() + countSpies.cancelled.size(), 0);
    QStringList outsideDestination;
    for (const QString &line : describeTree(sandbox))
        if (!line.startsWith(QLatin1String("inst")))
            outsideDestination.append(line);
    QCOMPARE(outsideDestination, sandboxBefore);
}

void tst_Tar::unwritableDestination()
{
    QVERIFY(buildSmallTree(path(QStringLiteral("src"))));
    const QString archive = path(QStringLiteral("small.tgz"));
    QVERIFY(run(QStringLiteral("tar"),
                {QStringLiteral("-czf"), archive, QStringLiteral("-C"), path(QStringLiteral("src")),
                 QStringLiteral("c")}));
    // A plain file stands where a directory of the destination's path would have to be.
    QVERIFY(writeFile(path(QStringLiteral("blocker")), "plain\n"));
    const QString destination = path(QStringLiteral("blocker/inst"));
    Tar tar(nullptr);
    Spies spies(&tar);
    QVERIFY(!tar.extract(archive, destination, 1));
    QCOMPARE(spies.error.size(), 1);
    const QString prefix = QStringLiteral("Error extracting \"c\" to \"%1/c\": ").arg(destination);
    QVERIFY2(spies.error.at(0).at(0).toString().startsWith(prefix),
             qPrintable(spies.error.at(0).at(0).toString()));
    QVERIFY(spies.error.at(0).at(0).toString().size() > prefix.size());
    QCOMPARE(contents(path(QStringLiteral("blocker"))), QByteArray("plain\n"));
}

void tst_Tar::cancelBeforeStart_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("countEntries") << "countEntries";
    QTest::newRow("extract") << "extract";
    QTest::newRow("countFiles") << "countFiles";
    QTest::newRow("copyTree") << "copyTree";
}

void tst_Tar::cancelBeforeStart()
{
    QFETCH(QString, operation);
    const QString source = path(QStringLiteral("src"));
    QVERIFY(buildSmallTree(source));
    const QString archive = path(QStringLiteral("small.tar"));
    QVERIFY(run(
            QStringLiteral("tar"),
            {QStringLiteral("-cf"), archive, QStringLiteral("-C"), source, QStringLiteral(".")}));
    const QString destination = path(QStringLiteral("inst"));

    Tar tar(nullptr);
    Spies spies(&tar);
    tar.cancel();
    // Once cancelled, every later call stops at its first check too.
    for (int call = 1; call <= 2; ++call) {
        if (operation == QLatin1String("countEntries"))
            QCOMPARE(tar.countEntries(archive), -1);
        else if (operation == QLatin1String("extract"))
            QVERIFY(!tar.extract(archive, destination, 4));
        else if (operation == QLatin1String("countFiles"))
            QCOMPARE(tar.countFiles(source), -1);
        else
            QVERIFY(!tar.copyTree(source, destination, 2, nullptr));
        QCOMPARE(spies.cancelled.size(), call);
    }
    QCOMPARE(spies.error.size() + spies.status.size() + spies.progress.size(), 0);
    QVERIFY(!QFileInfo::exists(destination));
}

void tst_Tar::cancelDuringExtract()
{
    QVERIFY(buildSmallTree(path(QStringLiteral("src"))));
    const QString archive = path(QStringLiteral("small.tar"));
    QVERIFY(run(QStringLiteral("tar"),
                {QStringLiteral("-cf"), archive, QStringLiteral("-C"), path(QStringLiteral("src")),
                 QStringLiteral("c"), QStringLiteral("a")}));
    Tar tar(nullptr);
    Spies spies(&tar);
    connect(&tar, &Tar::status, &tar, &Tar::cancel);
    const QString destination = path(QStringLiteral("inst"));
    QVERIFY(!tar.extract(archive, destination, 3));
    // Within a block: the entry under way is cut before its first block is written (a large
    // file would otherwise keep a cancelled installation waiting) and goes, rather than stay
    // filled up with zeros; the rest is not begun.
    QCOMPARE(spies.cancelled.size(), 1);
    QCOMPARE(spies.status.size(), 1);
    QCOMPARE(progressValues(spies.progress), percentages({}));
    QCOMPARE(spies.error.size(), 0);
    QVERIFY(!entryExists(destination + QLatin1String("/c")));
    QVERIFY(!QFileInfo::exists(destination + QLatin1String("/a")));
}

void tst_Tar::cancelInFreshDestination_data()
{
    QTest::addColumn<QString>("cancelAt");
    QTest::addColumn<int>("entriesDone");
    // The files reported done are still on their way to the disk when the cancel comes.
    QTest::newRow("after 50 small files") << QStringLiteral("progress 50") << 50;
    QTest::newRow("after the last small file") << QStringLiteral("progress 100") << 100;
    // Written as it comes: cut within a block, and removed.
    QTest::newRow("within a large file") << QStringLiteral("status big") << 100;
    QTest::newRow("within a small file") << QStringLiteral("status dir1/f7") << 7;
}

// Everything reported done is on the disk once a cancelled extraction has ended, and nothing else.
void tst_Tar::cancelInFreshDestination()
{
    QFETCH(QString, cancelAt);
    QFETCH(int, entriesDone);
    QStringList entries;
    for (int i = 0; i < 100; ++i)
        entries.append(QStringLiteral("F dir%1/f%2 %3").arg(i % 3).arg(i).arg(1000 + i));
    entries.append(QStringLiteral("F big 5000000"));
    entries.append(QStringLiteral("F last"));
    const QString archive = path(QStringLiteral("crafted.tar"));
    QVERIFY(writeCraftedArchive(archive, entries));
    const QString destination = path(QStringLiteral("inst"));
    QVERIFY(QDir().mkpath(destination));

    Tar tar(nullptr);
    Spies spies(&tar);
    int reported = 0;
    connect(&tar, &Tar::progress, &tar, [&] {
        if (cancelAt == QStringLiteral("progress %1").arg(++reported))
            tar.cancel();
    });
    connect(&tar, &Tar::status, &tar, [&](const QString &text) {
        if (cancelAt.startsWith(QLatin1String("status ")) &&
            text.startsWith(QStringLiteral("Extracting \"%1").arg(cancelAt.mid(7))))
            tar.cancel();
    });
    QVERIFY(!tar.extract(archive, destination, entries.size()));
    QCOMPARE(spies.cancelled.size(), 1);
    QCOMPARE(spies.error.size(), 0);
    QCOMPARE(spies.progress.size(), entriesDone);
    QStringList expected;
    for (int i = 0; i < entriesDone; ++i)
        expected.append(QStringLiteral("dir%1/f%2 %3").arg(i % 3).arg(i).arg(1000 + i));
    expected.sort();
    QStringList found;
    QDirIterator it(destination, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        found.append(file.mid(destination.size() + 1) + QLatin1Char(' ') +
                     QString::number(QFileInfo(file).size()));
    }
    found.sort();
    QCOMPARE(found, expected);
}

void tst_Tar::fullDiskInFreshDestination_data()
{
    QTest::addColumn<bool>("fresh");
    QTest::addColumn<QString>("cancelAt");
    QTest::newRow("to the end") << true << QString();
    // Files reported done that never reached the disk (the sixth fills it up, and the first
    // batch holds six): the failure is the outcome, not the
    // cancel that came after them.
    QTest::newRow("cancelled after 6 files") << true << QStringLiteral("6");
    // A file already in the destination: every entry goes through the general writer.
    QTest::newRow("not fresh") << false << QString();
}

// Extracts archive into a 1 MiB file system of its own, in a mount namespace of its own,
// through the payload helper (with a file already in the destination unless fresh); gives
// what the helper printed, then the checksum and name of every file left in the destination.
// Alone, the helper runs as nobody (who must be able to read the archive and reach the disk),
// with a limit that refuses it any thread: the fast writer's batches are then written as they
// are given, and a failure among them is known at once.
// Exit code 99: no such file system could be made.
static int extractOnSmallDisk(const QString &archive, const QString &disk, bool fresh,
                              const QString &cancelAt, QStringList *lines, bool alone = false)
{
    if (!QDir().mkpath(disk))
        return -1;
    QProcess helper;
    QStringList arguments {
            QStringLiteral("--mount"),
            QStringLiteral("--"),
            QStringLiteral("sh"),
            QStringLiteral("-c"),
            QStringLiteral("mount -t tmpfs -o size=1m tmpfs \"$0\" || exit 99; "
                           "mkdir \"$0/out\" || exit 98; "
                           "[ -z \"$KEEP\" ] || echo kept > \"$0/out/keep\"; "
                           "if [ -n \"$ALONE\" ]; then "
                           "chown 65534:65534 \"$0/out\" || exit 98; "
                           "set -- setpriv --reuid=65534 --regid=65534 --clear-groups "
                           "prlimit --nproc=1 \"$@\"; "
                           "fi; "
                           "\"$@\"; status=$?; cd \"$0/out\" || exit 98; "
                           "for f in f* s*; do [ ! -f \"$f\" ] || md5sum \"$f\"; "
                           "done; exit $status"),
            disk,
            QStringLiteral(ORVEX_PAYLOAD_HELPER),
            archive,
            disk + QLatin1String("/out")};
    if (!cancelAt.isEmpty())
        arguments.append(cancelAt);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!fresh)
        environment.insert(QStringLiteral("KEEP"), QStringLiteral("1"));
    if (alone) {
        environment.insert(QStringLiteral("ALONE"), QStringLiteral("1"));
        // Under AddressSanitizer the leak check at exit needs a thread of its own, which the
        // limit refuses; the leak check is not what these tests are about.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) +
                                   QStringLiteral(":detect_leaks=0"));
    }
    helper.setProcessEnvironment(environment);
    helper.start(QStringLiteral("unshare"), arguments);
    if (!helper.waitForFinished(60000))
        return -1;
    *lines = QString::fromLocal8Bit(helper.readAllStandardOutput())
                     .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
}

// The checksum of a file of size bytes of the crafted archives' pattern.
static QString patternSum(int size)
{
    QByteArray whole(size, '\0');
    for (int i = 0; i < whole.size(); ++i)
        whole[i] = char('a' + (i * 7 + i / 4096) % 26);
    return QString::fromLatin1(QCryptographicHash::hash(whole, QCryptographicHash::Md5).toHex());
}

// Files written on other threads fail there; the extraction still ends in one error that says
// why, also when a cancel comes first. Whatever is left on the disk is whole: the file that
// did not fit, and any after it, are not left behind empty, cut short or filled up with zeros.
void tst_Tar::fullDiskInFreshDestination()
{
    QFETCH(bool, fresh);
    QFETCH(QString, cancelAt);
    if (::geteuid() != 0)
        QSKIP("needs root for a small file system in a mount namespace of its own");
    QStringList entries;
    for (int i = 0; i < 60; ++i)
        entries.append(QStringLiteral("F f%1 200000").arg(i, 2, 10, QLatin1Char('0')));
    const QString archive = path(QStringLiteral("crafted.tar"));
    QVERIFY(writeCraftedArchive(archive, entries));
    QStringList lines;
    const int status =
            extractOnSmallDisk(archive, path(QStringLiteral("disk")), fresh, cancelAt, &lines);
    if (status == 99)
        QSKIP("no tmpfs could be mounted here");
    QCOMPARE(status, 0);
    QVERIFY2(lines.size() >= 2, qPrintable(lines.join(QLatin1Char('\n'))));
    QCOMPARE(lines.at(0), QStringLiteral("60"));
    const QRegularExpression failure(
            QStringLiteral("Error (writing|extracting|closing) \"%1/out/f[0-9]+\"(: | to "
                           "\"[^\"]*\": ).*No space left on device")
                    .arg(QRegularExpression::escape(path(QStringLiteral("disk")))));
    QVERIFY2(failure.match(lines.at(1)).hasMatch(), qPrintable(lines.at(1)));
    const QStringList left = lines.mid(2);
    // Some files fitted, the last did not.
    QVERIFY2(!left.isEmpty() && left.size() < 6, qPrintable(left.join(QLatin1Char('\n'))));
    const QString wholeSum = patternSum(200000);
    for (const QString &sum : left)
        QVERIFY2(sum.startsWith(wholeSum + QLatin1Char(' ')), qPrintable(sum));
}

void tst_Tar::fullDiskEndsAtTheFailedFile_data()
{
    QTest::addColumn<bool>("fresh");
    QTest::newRow("fresh destination") << true;
    QTest::newRow("not fresh") << false;
}

// The extraction ends at the file the disk could not take: small files after it, which would
// fit into what its removal gives back, are not written (they are in the same batch of the
// fast writer, which must not go on past the failure).
void tst_Tar::fullDiskEndsAtTheFailedFile()
{
    QFETCH(bool, fresh);
    if (::geteuid() != 0)
        QSKIP("needs root for a small file system in a mount namespace of its own");
    // 900,000 bytes fill 220 of the 256 pages; 148,000 more do not fit; all of it and the five
    // small files make less than one batch of the fast writer.
    const QStringList entries {QStringLiteral("F f0 900000"), QStringLiteral("F f1 148000"),
                               QStringLiteral("F s0 100"),    QStringLiteral("F s1 100"),
                               QStringLiteral("F s2 100"),    QStringLiteral("F s3 100"),
                               QStringLiteral("F s4 100")};
    const QString archive = path(QStringLiteral("crafted.tar"));
    QVERIFY(writeCraftedArchive(archive, entries));
    QStringList lines;
    const int status =
            extractOnSmallDisk(archive, path(QStringLiteral("disk")), fresh, QString(), &lines);
    if (status == 99)
        QSKIP("no tmpfs could be mounted here");
    QCOMPARE(status, 0);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(0), QStringLiteral("7"));
    QVERIFY2(lines.at(1).contains(QLatin1String("/out/f1\"")) &&
                     lines.at(1).contains(QLatin1String("No space left on device")),
             qPrintable(lines.at(1)));
    QCOMPARE(lines.at(2), patternSum(900000) + QLatin1String("  f0"));
}

void tst_Tar::fullDiskStopsTheNextEntry_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("alone");
    // 900,000 bytes fill 220 of the 256 pages; 148,000 more do not fit, in the first batch.
    const QString f0 = QStringLiteral("F f0 900000");
    const QString f1 = QStringLiteral("F f1 148000");
    // The fast writer declines a file at a directory's name, and waits for what it was given:
    // the failure is known before the general writer would write the file.
    QTest::newRow("a declined entry after the batch")
            << QStringList {QStringLiteral("D s5"), f0, f1, QStringLiteral("F s5 100"),
                            QStringLiteral("F s6 100")}
            << false;
    // Without threads the batch is written as it is sent (at the third file, past a mebibyte),
    // and its failure is known at once: the entry after it, whose link begin() would make at
    // once, is not begun.
    QTest::newRow("an entry after the batch was written, without threads")
            << QStringList {f0, f1, QStringLiteral("F f2 600"), QStringLiteral("L s-link f0"),
                            QStringLiteral("F s7 100")}
            << true;
}

// The extraction ends at the file that failed on a writing thread, once the failure is known:
// no entry after that point is written, by either writer.
void tst_Tar::fullDiskStopsTheNextEntry()
{
    QFETCH(QStringList, entries);
    QFETCH(bool, alone);
    if (::geteuid() != 0)
        QSKIP("needs root for a small file system in a mount namespace of its own");
    const QString archive = path(QStringLiteral("crafted.tar"));
    QVERIFY(writeCraftedArchive(archive, entries));
    // The way to the small disk, for nobody.
    QVERIFY(::chmod(encoded(dir->path()).constData(), 0755) == 0);
    QStringList lines;
    const int status = extractOnSmallDisk(archive, path(QStringLiteral("disk")), true, QString(),
                                          &lines, alone);
    if (status == 99)
        QSKIP("no tmpfs could be mounted here");
    QCOMPARE(status, 0);
    QVERIFY2(lines.size() == 3, qPrintable(lines.join(QLatin1Char('\n'))));
    QCOMPARE(lines.at(0), QString::number(entries.size()));
    QVERIFY2(lines.at(1).contains(QLatin1String("/out/f1\"")) &&
                     lines.at(1).contains(QLatin1String("No space left on device")),
             qPrintable(lines.at(1)));
    QCOMPARE(lines.at(2), patternSum(900000) + QLatin1String("  f0"));
}

// 3,000 small files in 30 directories: 3,031 entries once packed with "tar -C tree .".
static bool writeWideTree(const QString &tree)
{
    for (int i = 0; i < 3000; ++i) {
        if (i % 100 == 0 && !QDir().mkpath(QStringLiteral("%1/d%2").arg(tree).arg(i / 100)))
            return false;
        if (!writeFile(QStringLiteral("%1/d%2/f%3").arg(tree).arg(i / 100).arg(i),
                       QByteArray(200 + i % 300, char('a' + i % 26))))
            return false;
    }
    return true;
}

// Everything a Tar says, in order, as one list; the destination's path is written as %D.
static QStringList recordSignals(Tar *tar, const QString &destination, QStringList *events)
{
    const auto clean = [destination](QString text) {
        return text.replace(destination, QStringLiteral("%D"));
    };
    QObject::connect(tar, &Tar::status, tar, [=](const QString &text) {
        events->append(QStringLiteral("status:") + clean(text));
    });
    QObject::connect(tar, &Tar::progress, tar,
                     [=](int value) { events->append(QStringLiteral("progress:%1").arg(value)); });
    QObject::connect(tar, &Tar::error, tar, [=](const QString &text) {
        events->append(QStringLiteral("error:") + clean(text));
    });
    QObject::connect(tar, &Tar::cancelled, tar,
                     [=] { events->append(QStringLiteral("cancelled")); });
    return *events;
}

void tst_Tar::countAndExtractSaysTheSame_data()
{
    QTest::addColumn<QString>("kind");
    // Large enough that the extraction is under way long before the count ends.
    QTest::newRow("anyone's archive") << QStringLiteral("gnu");
    QTest::newRow("our own payload") << QStringLiteral("payload");
    QTest::newRow("cut short") << QStringLiteral("truncated");
    QTest::newRow("not an archive") << QStringLiteral("garbage");
    QTest::newRow("an entry refused on the way") << QStringLiteral("absolute");
    QTest::newRow("missing") << QStringLiteral("missing");
}

// Counting while extracting says exactly what counting and then extracting says: the same lines
// and percentages in the same order, the same outcome, the count handed over before the first
// entry's line.
void tst_Tar::countAndExtractSaysTheSame()
{
    QFETCH(QString, kind);
    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(writeWideTree(tree));
    const QString archive = path(QStringLiteral("suite.tgz"));
    if (kind == QLatin1String("payload")) {
        Tar packer(nullptr);
        QVERIFY(packer.createArchive(archive, {{tree, QStringLiteral(".")}}, true, QString()));
    } else if (kind == QLatin1String("absolute")) {
        QVERIFY(run(QStringLiteral("tar"),
                    {QStringLiteral("-czf"), archive, QStringLiteral("-C"), tree,
                     QStringLiteral("d0"), QStringLiteral("--absolute-names"),
                     tree + QLatin1String("/d1/f100"), QStringLiteral("d2")}));
    } else if (kind != QLatin1String("missing")) {
        QVERIFY(run(QStringLiteral("tar"),
                    {QStringLiteral("-czf"), archive, QStringLiteral("-C"), tree,
                     QStringLiteral(".")}));
    }
    if (kind == QLatin1String("truncated")) {
        QFile file(archive);
        QVERIFY(file.resize(file.size() * 2 / 3));
    } else if (kind == QLatin1String("garbage")) {
        QFile file(archive);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("\x1f\x8b") + QByteArray(5000, 'x'));
    }

    QStringList sequential;
    const QString first = path(QStringLiteral("first"));
    QVERIFY(QDir().mkpath(first));
    bool firstResult = false;
    {
        Tar tar(nullptr);
        recordSignals(&tar, first, &sequential);
        const int count = tar.countEntries(archive);
        if (count >= 0) {
            sequential.append(QStringLiteral("counted:%1").arg(count));
            firstResult = tar.extract(archive, first, count);
        }
    }
    QStringList overlapped;
    const QString second = path(QStringLiteral("second"));
    QVERIFY(QDir().mkpath(second));
    bool secondResult = false;
    {
        Tar tar(nullptr);
        recordSignals(&tar, second, &overlapped);
        secondResult = tar.countAndExtract(archive, second, [&overlapped](int count) {
            overlapped.append(QStringLiteral("counted:%1").arg(count));
        });
    }
    QCOMPARE(secondResult, firstResult);
    QCOMPARE(overlapped.size(), sequential.size());
    QCOMPARE(overlapped, sequential);
    QCOMPARE(firstResult, kind == QLatin1String("gnu") || kind == QLatin1String("payload"));
    if (firstResult)
        QVERIFY(run(QStringLiteral("diff"), {QStringLiteral("-r"), first, second}));
}

// A receiver that cancels at the first entry's line, as a user may, hears of no other entry and
// gets one cancellation, however far the extraction had gone while the count was held back.
void tst_Tar::countAndExtractCancelled()
{
    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(writeWideTree(tree));
    const QString archive = path(QStringLiteral("suite.tgz"));
    QVERIFY(run(
            QStringLiteral("tar"),
            {QStringLiteral("-czf"), archive, QStringLiteral("-C"), tree, QStringLiteral(".")}));
    Tar tar(nullptr);
    Spies spies(&tar);
    connect(&tar, &Tar::status, &tar, &Tar::cancel);
    int counted = -1;
    QVERIFY(!tar.countAndExtract(archive, path(QStringLiteral("dest")),
                                 [&counted](int count) { counted = count; }));
    QCOMPARE(counted, 3031);
    QCOMPARE(spies.status.size(), 1);
    QCOMPARE(spies.cancelled.size(), 1);
    QCOMPARE(spies.error.size(), 0);
}

// Everything in a directory, hidden names included.
static QStringList entriesOf(const QString &directory)
{
    return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                     QDir::NoDotAndDotDot);
}

// Random text: compressed, it takes its time to be inflated, by the count as by the extraction
// (random bytes would be stored as they are, and inflated at the speed of a copy).
static QByteArray randomText(int size)
{
    QFile random(QStringLiteral("/dev/urandom"));
    return random.open(QIODevice::ReadOnly) ? random.read(size / 4 * 3).toBase64() : QByteArray();
}

// A count that fails ends the installation before anything is written: counted while the
// archive is extracted into an empty destination, what the extraction wrote goes again, through
// no link it made (one leads out of the destination, one to its parent) and into directories it
// closed to their owner. The extraction has written its first entries long before the count
// meets the damage behind tens of mebibytes of random text.
void tst_Tar::failedCountUndoesExtraction()
{
    const QString tree = path(QStringLiteral("tree"));
    const QString outside = path(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(writeFile(outside + QLatin1String("/kept"), "kept\n"));
    QVERIFY(QDir().mkpath(tree + QLatin1String("/c-locked/inner")));
    QVERIFY(QFile::link(outside, tree + QLatin1String("/a-out")));
    QVERIFY(QFile::link(QStringLiteral(".."), tree + QLatin1String("/b-up")));
    QVERIFY(writeFile(tree + QLatin1String("/c-locked/inner/f"), "f\n"));
    QVERIFY(::chmod(encoded(tree + QLatin1String("/c-locked/inner")).constData(), 0500) == 0);
    QVERIFY(::chmod(encoded(tree + QLatin1String("/c-locked")).constData(), 0000) == 0);
    QVERIFY(QDir().mkpath(tree + QLatin1String("/d-data")));
    for (int i = 0; i < 8; ++i)
        QVERIFY(writeFile(tree + QStringLiteral("/d-data/%1").arg(i), randomText(2 << 20)));
    const QString archive = path(QStringLiteral("suite.tgz"));
    QVERIFY(run(QStringLiteral("tar"),
                {QStringLiteral("-czf"), archive, QStringLiteral("-C"), tree,
                 QStringLiteral("--sort=name"), QStringLiteral(".")}));
    QVERIFY(::chmod(encoded(tree + QLatin1String("/c-locked")).constData(), 0700) == 0);
    {
        QFile file(archive);
        QVERIFY(file.resize(file.size() - 100000));
    }
    Tar reference(nullptr);
    QSignalSpy referenceErrors(&reference, &Tar::error);
    QCOMPARE(reference.countEntries(archive), -1);
    QCOMPARE(referenceErrors.size(), 1);

    const QString destination = path(QStringLiteral("dest"));
    QVERIFY(QDir().mkpath(destination));
    Tar tar(nullptr);
    Spies spies(&tar);
    bool counted = false;
    QVERIFY(!tar.countAndExtract(archive, destination, [&counted](int) { counted = true; }));
    QVERIFY2(tar.entriesDone() >= 6, qPrintable(QString::number(tar.entriesDone())));
    QVERIFY(!counted);
    QCOMPARE(spies.error.size(), 1);
    QCOMPARE(spies.error.at(0).at(0), referenceErrors.at(0).at(0));
    QCOMPARE(spies.status.size(), 0);
    QCOMPARE(spies.progress.size(), 0);
    QCOMPARE(spies.cancelled.size(), 0);
    QCOMPARE(entriesOf(destination), QStringList());
    QCOMPARE(contents(outside + QLatin1String("/kept")), QByteArray("kept\n"));
    QCOMPARE(entriesOf(path(QString())),
             (QStringList {QStringLiteral("dest"), QStringLiteral("outside"),
                           QStringLiteral("suite.tgz"), QStringLiteral("tree")}));
}

// The same for a count cancelled while the extraction goes on: the cancel comes once the first
// entries are on the disk, with a large file to inflate still ahead of the count.
void tst_Tar::cancelledCountUndoesExtraction()
{
    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree));
    for (int i = 0; i < 40; ++i)
        QVERIFY(writeFile(tree + QStringLiteral("/a%1").arg(i, 2, 10, QLatin1Char('0')), "a\n"));
    QVERIFY(writeFile(tree + QLatin1String("/z-large"), randomText(16 << 20)));
    const QString archive = path(QStringLiteral("suite.tgz"));
    QVERIFY(run(QStringLiteral("tar"),
                {QStringLiteral("-czf"), archive, QStringLiteral("-C"), tree,
                 QStringLiteral("--sort=name"), QStringLiteral(".")}));
    const QString destination = path(QStringLiteral("dest"));
    QVERIFY(QDir().mkpath(destination));

    Tar tar(nullptr);
    Spies spies(&tar);
    std::atomic<bool> over {false};
    std::thread canceller([&tar, &over] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!over.load() && tar.entriesDone() < 10 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tar.cancel();
    });
    bool counted = false;
    const bool extracted =
            tar.countAndExtract(archive, destination, [&counted](int) { counted = true; });
    over.store(true);
    canceller.join();
    QVERIFY(!extracted);
    QVERIFY2(tar.entriesDone() >= 10, qPrintable(QString::number(tar.entriesDone())));
    QVERIFY(!counted);
    QCOMPARE(spies.cancelled.size(), 1);
    QCOMPARE(spies.error.size(), 0);
    QCOMPARE(spies.status.size(), 0);
    QCOMPARE(entriesOf(destination), QStringList());
}

void tst_Tar::undoKeepsToTheDestination_data()
{
    // What changes just before the undo: "moved", the destination renamed by nobody, who owns
    // the directory that holds it, and a link to a directory of root's put in its place, one
    // that holds names the archive has too; "mounted", a file system mounted over a directory
    // the extraction made.
    QTest::addColumn<QString>("change");
    QTest::newRow("destination moved, a link in its place") << QStringLiteral("moved");
    QTest::newRow("a file system mounted below") << QStringLiteral("mounted");
}

// The undo of a failed count works in the directory the extraction wrote into, held open from
// before the extraction, never in what the path leads to by then: moved away (another user may
// rename what lies in their directory), nothing is removed, and the error says why; a file
// system mounted below it is not entered.
void tst_Tar::undoKeepsToTheDestination()
{
    QFETCH(QString, change);
    if (::geteuid() != 0)
        QSKIP("another user and a mount need root");
    if (change == QLatin1String("mounted") && qEnvironmentVariableIsEmpty("ORVEX_ISOLATED"))
        QSKIP("the mount is made in the namespaces of tests/isolated.sh");
    const passwd *nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    // nobody reaches their directory through the test's.
    QCOMPARE(::chmod(encoded(dir->path()).constData(), 0755), 0);
    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree + QLatin1String("/a-dir")));
    QVERIFY(writeFile(tree + QLatin1String("/a-dir/one"), "one\n"));
    QVERIFY(writeFile(tree + QLatin1String("/b-file"), "b\n"));
    QVERIFY(writeFile(tree + QLatin1String("/z-large"), randomText(8 << 20)));
    const QString archive = path(QStringLiteral("suite.tgz"));
    QVERIFY(run(QStringLiteral("tar"),
                {QStringLiteral("-czf"), archive, QStringLiteral("-C"), tree,
                 QStringLiteral("--sort=name"), QStringLiteral(".")}));
    {
        QFile file(archive);
        QVERIFY(file.resize(file.size() - 100000));
    }
    Tar reference(nullptr);
    QSignalSpy referenceErrors(&reference, &Tar::error);
    QCOMPARE(reference.countEntries(archive), -1);
    QCOMPARE(referenceErrors.size(), 1);
    const QString countError = referenceErrors.at(0).at(0).toString();

    const QString victim = path(QStringLiteral("victim"));
    QVERIFY(QDir().mkpath(victim + QLatin1String("/a-dir")));
    QVERIFY(writeFile(victim + QLatin1String("/a-dir/important"), "important\n"));
    QVERIFY(writeFile(victim + QLatin1String("/b-file"), "root's own\n"));
    const QString theirs = path(QStringLiteral("theirs"));
    QVERIFY(QDir().mkpath(theirs));
    QCOMPARE(::chown(encoded(theirs).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    const QString destination = theirs + QLatin1String("/dest");
    QVERIFY(QDir().mkpath(destination));
    const QString mountPoint = destination + QLatin1String("/a-dir");
    bool mounted = false;
    const auto unmount = qScopeGuard([&] {
        if (mounted)
            ::umount2(encoded(mountPoint).constData(), MNT_DETACH);
    });

    Tar tar(nullptr);
    Spies spies(&tar);
    bool changed = false;
    tar.setUndoHook([&] {
        if (change == QLatin1String("moved")) {
            runUnprivileged(
                    [&] {
                        if (::rename(encoded(destination).constData(),
                                     encoded(destination + QLatin1String(".moved")).constData()) ==
                                    0 &&
                            ::symlink(encoded(victim).constData(),
                                      encoded(destination).constData()) == 0)
                            return QStringList();
                        ::_exit(1);
                    },
                    &changed);
        } else {
            mounted = ::mount("tmpfs", encoded(mountPoint).constData(), "tmpfs", 0, "size=1m") == 0;
            changed = mounted && writeFile(mountPoint + QLatin1String("/theirs"), "theirs\n");
        }
    });
    QVERIFY(!tar.countAndExtract(archive, destination, {}));
    QVERIFY(changed);
    QCOMPARE(spies.cancelled.size(), 0);
    QCOMPARE(spies.status.size(), 0);
    // What the path leads to now is untouched.
    QCOMPARE(contents(victim + QLatin1String("/a-dir/important")), QByteArray("important\n"));
    QCOMPARE(contents(victim + QLatin1String("/b-file")), QByteArray("root's own\n"));
    if (change == QLatin1String("moved")) {
        QCOMPARE(texts(spies.error),
                 QStringList {countError +
                              QStringLiteral(" The files extracted meanwhile were not removed: "
                                             "the destination \"%1\" was moved or replaced "
                                             "during the extraction.")
                                      .arg(destination)});
        // Nothing was removed, there either.
        QCOMPARE(contents(destination + QLatin1String(".moved/a-dir/one")), QByteArray("one\n"));
        QCOMPARE(entriesOf(victim),
                 (QStringList {QStringLiteral("a-dir"), QStringLiteral("b-file")}));
    } else {
        QCOMPARE(texts(spies.error), QStringList {countError});
        // The mounted file system keeps its file; everything else of the extraction went.
        QCOMPARE(contents(mountPoint + QLatin1String("/theirs")), QByteArray("theirs\n"));
        QCOMPARE(entriesOf(destination), QStringList {QStringLiteral("a-dir")});
    }
}

// Before it empties a directory, the undo opens it up to its owner (an archive may have closed
// it). In a destination another user may write to, that user can put a link in the directory's
// place at any moment: the mode goes to the directory that is emptied, never to what its name
// leads to when it is looked up again. The extraction runs in the payload helper, held at the
// change of mode while nobody puts a link to a file of root's in the directory's place.
void tst_Tar::undoChangesNoModeThroughALink()
{
    if (::geteuid() != 0)
        QSKIP("another user needs root");
    const passwd *nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    QCOMPARE(::chmod(encoded(dir->path()).constData(), 0755), 0);
    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree + QLatin1String("/x")));
    QVERIFY(writeFile(tree + QLatin1String("/x/f"), "f\n"));
    QVERIFY(writeFile(tree + QLatin1String("/z-large"), randomText(8 << 20)));
    const QString archive = path(QStringLiteral("suite.tgz"));
    QVERIFY(run(QStringLiteral("tar"),
                {QStringLiteral("-czf"), archive, QStringLiteral("-C"), tree,
                 QStringLiteral("--sort=name"), QStringLiteral(".")}));
    {
        QFile file(archive);
        QVERIFY(file.resize(file.size() - 100000));
    }
    // An empty directory of nobody's that root installs into.
    const QString destination = path(QStringLiteral("dest"));
    QVERIFY(QDir().mkpath(destination));
    QCOMPARE(::chown(encoded(destination).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    const QString victim = path(QStringLiteral("victim"));
    QVERIFY(writeFile(victim, "root's\n", 0644));
    const QString said = path(QStringLiteral("said"));
    const QString go = path(QStringLiteral("go"));
    QCOMPARE(::mkfifo(encoded(said).constData(), 0600), 0);
    QCOMPARE(::mkfifo(encoded(go).constData(), 0600), 0);
    // Both ends held here: the helper's opens do not wait, and no end sees the other go.
    const FileDescriptor saidEnd(::open(encoded(said).constData(), O_RDWR | O_CLOEXEC));
    const FileDescriptor goEnd(::open(encoded(go).constData(), O_RDWR | O_CLOEXEC));
    QVERIFY(saidEnd.isOpen() && goEnd.isOpen());

    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(ORVEX_PAUSING_CHMOD));
    // The undo's change of mode, not the extraction's own at its end (0755, the entry's).
    environment.insert(QStringLiteral("ORVEX_PAUSE_NAME"), QStringLiteral("x"));
    environment.insert(QStringLiteral("ORVEX_PAUSE_MODE"), QStringLiteral("700"));
    environment.insert(QStringLiteral("ORVEX_PAUSE_SAID"), said);
    environment.insert(QStringLiteral("ORVEX_PAUSE_GO"), go);
    // Under AddressSanitizer its runtime would want to come first.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) +
                               QStringLiteral(":verify_asan_link_order=0"));
    helper.setProcessEnvironment(environment);
    helper.start(QStringLiteral(ORVEX_PAYLOAD_HELPER),
                 {QStringLiteral("--beside"), archive, destination});
    const auto stopHelper = qScopeGuard([&helper] {
        helper.kill();
        helper.waitForFinished(10000);
    });
    pollfd waiting {saidEnd.get(), POLLIN, 0};
    QVERIFY2(::poll(&waiting, 1, 60000) == 1, "the helper never changed the directory's mode");
    bool swapped = false;
    runUnprivileged(
            [&] {
                const QByteArray name = encoded(destination + QLatin1String("/x"));
                if (::rename(name.constData(), (name + ".root").constData()) != 0 ||
                    ::symlink(encoded(victim).constData(), name.constData()) != 0)
                    ::_exit(1);
                return QStringList();
            },
            &swapped);
    QVERIFY(swapped);
    QCOMPARE(::write(goEnd.get(), "g", 1), ssize_t(1));
    QVERIFY(helper.waitForFinished(60000));
    QCOMPARE(helper.exitCode(), 0);
    QVERIFY2(helper.readAllStandardOutput().contains("Truncated"),
             "the count failed, and the extraction was undone");
    struct stat status;
    QCOMPARE(::stat(encoded(victim).constData(), &status), 0);
    QCOMPARE(status.st_mode & 07777, mode_t(0644));
    QCOMPARE(contents(victim), QByteArray("root's\n"));
}

// As the owner rather than root, a directory the archive closed to its owner (0000) cannot be
// opened to be emptied: it is held by its name alone and opened up through that first. The
// extraction runs as nobody, in a process of its own (it starts threads, which a fork of this
// process may not).
void tst_Tar::undoAsTheOwner()
{
    if (::geteuid() != 0)
        QSKIP("needs root to extract as another user");
    QCOMPARE(::chmod(encoded(dir->path()).constData(), 0755), 0);
    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree + QLatin1String("/c-locked/inner")));
    QVERIFY(writeFile(tree + QLatin1String("/c-locked/inner/f"), "f\n"));
    QVERIFY(writeFile(tree + QLatin1String("/z-large"), randomText(8 << 20)));
    QCOMPARE(::chmod(encoded(tree + QLatin1String("/c-locked/inner")).constData(), 0500), 0);
    QCOMPARE(::chmod(encoded(tree + QLatin1String("/c-locked")).constData(), 0000), 0);
    const QString archive = path(QStringLiteral("suite.tgz"));
    QVERIFY(run(QStringLiteral("tar"),
                {QStringLiteral("-czf"), archive, QStringLiteral("-C"), tree,
                 QStringLiteral("--sort=name"), QStringLiteral(".")}));
    QCOMPARE(::chmod(encoded(tree + QLatin1String("/c-locked")).constData(), 0700), 0);
    {
        QFile file(archive);
        QVERIFY(file.resize(file.size() - 100000));
    }
    const QString destination = path(QStringLiteral("dest"));
    QVERIFY(QDir().mkpath(destination));
    QCOMPARE(::chown(encoded(destination).constData(), 65534, 65534), 0);
    QProcess helper;
    helper.start(QStringLiteral("setpriv"),
                 {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                  QStringLiteral("--clear-groups"), QStringLiteral(ORVEX_PAYLOAD_HELPER),
                  QStringLiteral("--beside"), archive, destination});
    QVERIFY(helper.waitForFinished(60000));
    QCOMPARE(helper.exitCode(), 0);
    QVERIFY(helper.readAllStandardOutput().contains("Truncated"));
    QCOMPARE(entriesOf(destination), QStringList());
}

void tst_Tar::cancelDuringCopyTree()
{
    const QString source = path(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(source + QLatin1String("/a/b/c")));
    QVERIFY(writeFile(source + QLatin1String("/a/b/c/one"), "1\n"));
    QVERIFY(writeFile(source + QLatin1String("/a/b/c/two"), "2\n"));
    QVERIFY(writeFile(source + QLatin1String("/z"), "z\n"));
    Tar tar(nullptr);
    Spies spies(&tar);
    connect(&tar, &Tar::status, &tar, [&tar](const QString &text) {
        if (text.startsWith(QLatin1String("Copying \"one\"")))
            tar.cancel();
    });
    const QString destination = path(QStringLiteral("inst"));
    QVERIFY(!tar.copyTree(source, destination, 3, nullptr));
    // The copy of "one" and four nested walks stop, and the cancellation is reported once;
    // the file begun is not left half-written.
    QCOMPARE(spies.cancelled.size(), 1);
    QCOMPARE(spies.error.size(), 0);
    QCOMPARE(progressValues(spies.progress), QVariantList());
    QVERIFY(QFileInfo::exists(destination + QLatin1String("/a/b/c")));
    QVERIFY(!entryExists(destination + QLatin1String("/a/b/c/one")));
    QVERIFY(!QFileInfo::exists(destination + QLatin1String("/a/b/c/two")));
    QVERIFY(!QFileInfo::exists(destination + QLatin1String("/z")));
}

// Runs work on a thread of its own, as the install thread runs tar, and cancels from this one
// while the worker is held at tar's first status line; later lines pass at once.
void tst_Tar::cancelAtFirstStatus(Tar &tar, const std::function<bool()> &work, bool *result)
{
    QSemaphore reached;
    QSemaphore resume;
    const QMetaObject::Connection hold = connect(
            &tar, &Tar::status, &tar,
            [&] {
                reached.release();
                resume.acquire();
            },
            Qt::DirectConnection);
    std::unique_ptr<QThread> worker(QThread::create([&] { *result = work(); }));
    worker->start();
    reached.acquire();
    tar.cancel();
    resume.release(1 << 20);
    QVERIFY(worker->wait(60000));
    disconnect(hold);
}

void tst_Tar::cancelFromAnotherThread()
{
    // The install thread's owner cancels from the user-interface thread while the worker
    // extracts; the worker is held inside its first entry until the flag is set.
    QVERIFY(buildSmallTree(path(QStringLiteral("src"))));
    const QString archive = path(QStringLiteral("small.tgz"));
    QVERIFY(run(QStringLiteral("tar"),
                {QStringLiteral("-czf"), archive, QStringLiteral("-C"), path(QStringLiteral("src")),
                 QStringLiteral("c"), QStringLiteral("a")}));
    Tar tar(nullptr);
    Spies spies(&tar);
    const QString destination = path(QStringLiteral("inst"));
    bool result = true;
    cancelAtFirstStatus(
            tar, [&] { return tar.extract(archive, destination, 3); }, &result);
    QVERIFY(!result);
    QCOMPARE(spies.cancelled.size(), 1);
    QCOMPARE(spies.status.size(), 1);
    QCOMPARE(spies.error.size(), 0);
}

void tst_Tar::cancelDuringFileCopy()
{
    // A gibibyte that takes no room: long enough to copy that only a cancel inside the file
    // ends it early.
    const QString source = path(QStringLiteral("large"));
    QVERIFY(writeSparseFile(source, qint64(1) << 30));
    Tar tar(nullptr);
    Spies spies(&tar);
    const QString destination = path(QStringLiteral("copy"));
    bool result = true;
    cancelAtFirstStatus(
            tar, [&] { return tar.copyFile(source, destination); }, &result);
    QVERIFY(!result);
    QCOMPARE(spies.cancelled.size(), 1);
    QCOMPARE(spies.error.size(), 0);
    QVERIFY(!entryExists(destination));
}

void tst_Tar::copyTreeRefusesSpecialFiles()
{
    // A link in the source tree to a pipe there that nobody writes to: it has no contents to
    // copy, and reading it would never end. A link out of the tree to an endless device is not
    // read either: it is copied as a link.
    const QString source = path(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(source));
    QVERIFY(::mkfifo(encoded(source + QLatin1String("/fifo")).constData(), 0644) == 0);
    QVERIFY(QFile::link(QStringLiteral("fifo"), source + QLatin1String("/apipe")));
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), source + QLatin1String("/bzero")));
    QVERIFY(writeFile(source + QLatin1String("/cfile"), "c\n"));
    const QString destination = path(QStringLiteral("inst"));

    Tar tar(nullptr);
    Spies spies(&tar);
    const int count = tar.countFiles(source);
    QCOMPARE(count, 3);
    QVERIFY(tar.copyTree(source, destination, count, nullptr));
    QCOMPARE(texts(spies.error),
             QStringList({QStringLiteral("Can't copy \"%1/apipe\": it is not a regular file.")
                                  .arg(source)}));
    QCOMPARE(progressValues(spies.progress), percentages({33, 66, 100}));
    QCOMPARE(QDir(destination).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
             (QStringList {QStringLiteral("bzero"), QStringLiteral("cfile")}));
    QCOMPARE(QFileInfo(destination + QLatin1String("/bzero")).symLinkTarget(),
             QStringLiteral("/dev/zero"));
    QCOMPARE(contents(destination + QLatin1String("/cfile")), QByteArray("c\n"));
}

// Links are followed inside the tree, and one that leads out of it is copied as a link to where
// it leads: what lies outside is not read into the installation, where a file only its owner may
// read would become one that anyone may (and the steps after the copy would take it for the
// installation's own). Whether a link leads out is decided by where it ends, every link on the
// way resolved. A file of the tree keeps its group's and others' permissions at most.
void tst_Tar::copyTreeKeepsLinksOut()
{
    const QString outside = path(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(outside + QLatin1String("/dir")));
    QVERIFY(writeFile(outside + QLatin1String("/secret.xml"), "root only\n", 0600));
    QVERIFY(writeFile(outside + QLatin1String("/dir/f"), "f\n"));
    const QString source = path(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(source + QLatin1String("/sub")));
    QVERIFY(writeFile(source + QLatin1String("/inside.txt"), "in\n"));
    QVERIFY(writeFile(source + QLatin1String("/private"), "mine\n", 0600));
    QVERIFY(QFile::link(QStringLiteral("inside.txt"), source + QLatin1String("/link-in")));
    QVERIFY(QFile::link(QStringLiteral("link-in"), source + QLatin1String("/chain")));
    QVERIFY(QFile::link(QStringLiteral("../inside.txt"), source + QLatin1String("/sub/up")));
    QVERIFY(QFile::link(outside + QLatin1String("/secret.xml"), source + QLatin1String("/secret")));
    QVERIFY(QFile::link(QStringLiteral("../outside/dir"), source + QLatin1String("/dir-out")));
    // Out and back in: it ends in the tree.
    QVERIFY(QFile::link(source + QLatin1String("/inside.txt"), outside + QLatin1String("/back")));
    QVERIFY(QFile::link(outside + QLatin1String("/back"), source + QLatin1String("/round")));
    const QString destination = path(QStringLiteral("inst"));

    Tar tar(nullptr);
    Spies spies(&tar);
    const int count = tar.countFiles(source);
    QCOMPARE(count, 8);
    QVERIFY(tar.copyTree(source, destination, count, nullptr));
    QCOMPARE(texts(spies.error), QStringList());
    QCOMPARE(progressValues(spies.progress).size(), 8);
    QCOMPARE(progressValues(spies.progress).constLast(), QVariant(100));
    QCOMPARE(QFileInfo(destination + QLatin1String("/secret")).symLinkTarget(),
             outside + QLatin1String("/secret.xml"));
    QCOMPARE(QFileInfo(destination + QLatin1String("/dir-out")).symLinkTarget(),
             outside + QLatin1String("/dir"));
    for (const char *name : {"/inside.txt", "/link-in", "/chain", "/sub/up", "/round"}) {
        const QFileInfo copy(destination + QLatin1String(name));
        QVERIFY2(!copy.isSymLink() && copy.isFile(), name);
        QCOMPARE(contents(copy.filePath()), QByteArray("in\n"));
    }
    struct stat status;
    QCOMPARE(::stat(encoded(destination + QLatin1String("/private")).constData(), &status), 0);
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    // Copied again over an earlier copy, the links stay links.
    QVERIFY(tar.copyTree(source, destination, count, nullptr));
    QCOMPARE(texts(spies.error), QStringList());
    QCOMPARE(QFileInfo(destination + QLatin1String("/secret")).symLinkTarget(),
             outside + QLatin1String("/secret.xml"));
    QCOMPARE(contents(outside + QLatin1String("/secret.xml")), QByteArray("root only\n"));
}

void tst_Tar::countAndCopyTree()
{
    const QString source = path(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(source + QLatin1String("/sub")));
    QVERIFY(writeFile(source + QLatin1String("/.hidden"), "hidden\n"));
    QVERIFY(writeFile(source + QLatin1String("/b.txt"), "b\n"));
    QVERIFY(writeFile(source + QLatin1String("/A.txt"), "A\n"));
    QVERIFY(writeFile(source + QLatin1String("/sub/c.txt"), "c\n"));
    QVERIFY(QFile::link(QStringLiteral("b.txt"), source + QLatin1String("/filelink")));
    QVERIFY(QFile::link(QStringLiteral("sub"), source + QLatin1String("/dirlink")));
    QVERIFY(QFile::link(QStringLiteral("nowhere"), source + QLatin1String("/broken")));
    QCOMPARE(::mkfifo(encoded(source + QLatin1String("/fifo")).constData(), 0644), 0);

    Tar tar(nullptr);
    Spies spies(&tar);
    QCOMPARE(tar.countFiles(source), 5);
    const QString destination = path(QStringLiteral("inst"));
    QVERIFY(tar.copyTree(source, destination, 5, nullptr));
    QCOMPARE(texts(spies.error), QStringList());
    const QString d = destination;
    const QStringList expectedStatus {
            QStringLiteral("Creating directory \"%1\"").arg(d),
            QStringLiteral("Copying \"A.txt\" to \"%1\"").arg(d),
            QStringLiteral("Copying \"b.txt\" to \"%1\"").arg(d),
            QStringLiteral("Creating directory \"%1/dirlink\"").arg(d),
            QStringLiteral("Copying \"c.txt\" to \"%1/dirlink\"").arg(d),
            QStringLiteral("Copying \"filelink\" to \"%1\"").arg(d),
            QStringLiteral("Creating directory \"%1/sub\"").arg(d),
            QStringLiteral("Copying \"c.txt\" to \"%1/sub\"").arg(d),
    };
    QCOMPARE(texts(spies.status), expectedStatus);
    QCOMPARE(progressValues(spies.progress), percentages({20, 40, 60, 80, 100}));

    // Links are followed: the copy holds plain files and directories only.
    QStringList copied;
    QDirIterator it(destination,
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        QVERIFY(!info.isSymLink());
        copied.append(info.filePath().mid(destination.size() + 1) +
                      (info.isDir() ? QLatin1String("/") : QLatin1String("")));
    }
    copied.sort();
    QCOMPARE(copied,
             (QStringList {QStringLiteral("A.txt"), QStringLiteral("b.txt"),
                           QStringLiteral("dirlink/"), QStringLiteral("dirlink/c.txt"),
                           QStringLiteral("filelink"), QStringLiteral("sub/"),
                           QStringLiteral("sub/c.txt")}));
    QCOMPARE(contents(destination + QLatin1String("/filelink")), QByteArray("b\n"));
    QCOMPARE(contents(destination + QLatin1String("/dirlink/c.txt")), QByteArray("c\n"));
}

void tst_Tar::copyTreeProgress_data()
{
    QTest::addColumn<int>("counterStart");
    QTest::addColumn<int>("total");
    QTest::addColumn<QVariantList>("progress");
    QTest::newRow("own counter") << -1 << 3 << percentages({33, 66, 100});
    QTest::newRow("shared counter, already at 2") << 2 << 5 << percentages({60, 80, 100});
    QTest::newRow("total 0: no progress") << -1 << 0 << QVariantList();
}

void tst_Tar::copyTreeProgress()
{
    QFETCH(int, counterStart);
    QFETCH(int, total);
    QFETCH(QVariantList, progress);
    const QString source = path(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(source + QLatin1String("/x/y")));
    for (const char *name : {"one", "x/two", "x/y/three"})
        QVERIFY(writeFile(source + QLatin1Char('/') + QLatin1String(name), name));
    Tar tar(nullptr);
    QSignalSpy spy(&tar, &Tar::progress);
    int counter = counterStart;
    QVERIFY(tar.copyTree(source, path(QStringLiteral("inst")), total,
                         counterStart < 0 ? nullptr : &counter));
    QCOMPARE(progressValues(spy), progress);
    if (counterStart >= 0)
        QCOMPARE(counter, counterStart + 3);
}

void tst_Tar::treeWalkEnds()
{
    // Links back to the directory itself, to its parent and to the top are not followed; a link
    // to a directory that is no ancestor is.
    const QString source = path(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(source + QLatin1String("/sub")));
    QVERIFY(writeFile(source + QLatin1String("/f.txt"), "f\n"));
    QVERIFY(writeFile(source + QLatin1String("/sub/g.txt"), "g\n"));
    QVERIFY(QFile::link(QStringLiteral(".."), source + QLatin1String("/sub/up")));
    QVERIFY(QFile::link(QStringLiteral("."), source + QLatin1String("/sub/self")));
    QVERIFY(QFile::link(source, source + QLatin1String("/sub/top")));
    QVERIFY(QFile::link(QStringLiteral("sub"), source + QLatin1String("/other")));

    Tar tar(nullptr);
    Spies spies(&tar);
    QCOMPARE(tar.countFiles(source), 3);
    const QString destination = path(QStringLiteral("inst"));
    QVERIFY(tar.copyTree(source, destination, 3, nullptr));
    QCOMPARE(spies.error.size(), 0);
    QCOMPARE(progressValues(spies.progress), percentages({33, 66, 100}));
    QCOMPARE(tar.countFiles(destination), 3);
    QVERIFY(QFileInfo::exists(destination + QLatin1String("/other/g.txt")));
    QVERIFY(!QFileInfo::exists(destination + QLatin1String("/sub/up")));
    QVERIFY(!QFileInfo::exists(destination + QLatin1String("/sub/self")));
    QVERIFY(!QFileInfo::exists(destination + QLatin1String("/sub/top")));
}

void tst_Tar::copyIntoItself()
{
    const QString source = path(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(source + QLatin1String("/sub")));
    QVERIFY(writeFile(source + QLatin1String("/a.txt"), "a\n"));
    QVERIFY(writeFile(source + QLatin1String("/sub/b.txt"), "b\n"));
    Tar tar(nullptr);
    QSignalSpy errors(&tar, &Tar::error);
    QVERIFY(tar.copyTree(source, source + QLatin1String("/copy"), 2, nullptr));
    QCOMPARE(errors.size(), 0);
    QCOMPARE(contents(source + QLatin1String("/copy/sub/b.txt")), QByteArray("b\n"));
    QVERIFY(!QFileInfo::exists(source + QLatin1String("/copy/copy")));
    QCOMPARE(tar.countFiles(source), 4);
}

// An earlier installation into the same destination left links that lead out of it; copying
// the tree over it writes below the destination all the same.
void tst_Tar::copyTreeReplacesLinksInDestination()
{
    const QString source = path(QStringLiteral("src"));
    QVERIFY(buildSmallTree(source));
    const QString outside = path(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(writeFile(outside + QLatin1String("/c"), "precious\n"));
    const QString destination = path(QStringLiteral("inst"));
    QVERIFY(QDir().mkpath(destination));
    QVERIFY(QFile::link(outside, destination + QLatin1String("/a")));
    QVERIFY(QFile::link(outside + QLatin1String("/c"), destination + QLatin1String("/c")));
    const QStringList outsideBefore = describeTree(outside);

    Tar tar(nullptr);
    Spies spies(&tar);
    QVERIFY(tar.copyTree(source, destination, 2, nullptr));
    QCOMPARE(texts(spies.error), QStringList());
    QCOMPARE(describeTree(outside), outsideBefore);
    QVERIFY(!QFileInfo(destination + QLatin1String("/a")).isSymLink());
    QVERIFY(!QFileInfo(destination + QLatin1String("/c")).isSymLink());
    QCOMPARE(contents(destination + QLatin1String("/a/b")), QByteArray("b\n"));
    QCOMPARE(contents(destination + QLatin1String("/c")), QByteArray("c\n"));
}

// A directory of the tree that cannot be read is reported like a file that cannot be, not
// taken for empty; the rest of the tree is still copied.
void tst_Tar::copyTreeUnreadableDirectory()
{
    const QString root = dir->path();
    QVERIFY(::chmod(encoded(root).constData(), 0755) == 0);
    const QString source = root + QLatin1String("/src");
    QVERIFY(QDir().mkpath(source + QLatin1String("/locked")));
    QVERIFY(writeFile(source + QLatin1String("/locked/library"), "l"));
    QVERIFY(writeFile(source + QLatin1String("/z"), "z"));
    QVERIFY(lockDirectory(source + QLatin1String("/locked")));
    const QString destination = root + QLatin1String("/inst");
    QVERIFY(QDir().mkpath(destination));
    QVERIFY(::chmod(encoded(destination).constData(), 0777) == 0);
    bool ran = false;
    const QStringList result = runUnprivilegedTar(
            [&](Tar &tar, QStringList &lines) {
                const bool copied = tar.copyTree(source, destination, 2, nullptr);
                lines << (copied ? QStringLiteral("true") : QStringLiteral("false"));
            },
            &ran);
    QVERIFY(::chmod(encoded(source + QLatin1String("/locked")).constData(), 0755) == 0);
    QVERIFY(ran);
    QCOMPARE(result,
             QStringList({QStringLiteral("Can't read directory \"%1/locked\".").arg(source),
                          QStringLiteral("true")}));
    QCOMPARE(contents(destination + QLatin1String("/z")), QByteArray("z"));
}

void tst_Tar::copyTreeIntoPlainFile()
{
    const QString source = path(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(source + QLatin1String("/sub")));
    for (const char *name : {"a.txt", "b.txt", "sub/c.txt", "z.txt"})
        QVERIFY(writeFile(source + QLatin1Char('/') + QLatin1String(name), name));
    const QString plain = path(QStringLiteral("plain"));
    QVERIFY(writeFile(plain, "plain\n"));
    QVERIFY(makePath(plain));

    Tar tar(nullptr);
    Spies spies(&tar);
    QVERIFY(!tar.copyTree(source, plain, 4, nullptr));
    QCOMPARE(texts(spies.error),
             (QStringList {
                     QStringLiteral("Can't open \"%1/a.txt\" for writing.").arg(plain),
                     QStringLiteral("Can't open \"%1/b.txt\" for writing.").arg(plain),
                     QStringLiteral("Could not create directory \"%1/sub\".").arg(plain),
             }));
    QCOMPARE(progressValues(spies.progress), percentages({25, 50}));
    QCOMPARE(contents(plain), QByteArray("plain\n"));
}

void tst_Tar::copyTreeGoesOnAfterUnreadableFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::newRow("cannot be opened") << "mode 000"
                                      << "Can't open \"%1\" for reading.";
    // A file of the tree whose reading fails: the process's memory, mounted there.
    QTest::newRow("reading fails") << "/proc/self/mem mounted"
                                   << "Error reading from \"%1\".";
    // A link out of the tree is made a link again: what it leads to is not read.
    QTest::newRow("a link out of the tree") << "link to /proc/self/mem" << QString();
}

void tst_Tar::copyTreeGoesOnAfterUnreadableFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);
    if (kind == QLatin1String("mode 000") && ::geteuid() == 0)
        QSKIP("Permissions do not keep the superuser from reading a file.");
    const QString source = path(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(source));
    QVERIFY(writeFile(source + QLatin1String("/a.txt"), "a\n"));
    QVERIFY(writeFile(source + QLatin1String("/c.txt"), "c\n"));
    const QString bad = source + QLatin1String("/b");
    bool mounted = false;
    const auto unmount = qScopeGuard([&] {
        if (mounted)
            ::umount2(encoded(bad).constData(), MNT_DETACH);
    });
    if (kind == QLatin1String("mode 000")) {
        QVERIFY(writeFile(bad, "b\n", 0));
    } else if (kind == QLatin1String("link to /proc/self/mem")) {
        QVERIFY(QFile::link(QStringLiteral("/proc/self/mem"), bad));
    } else {
        if (::geteuid() != 0 || qEnvironmentVariableIsEmpty("ORVEX_ISOLATED"))
            QSKIP("the mount is made as root, in the namespaces of tests/isolated.sh");
        QVERIFY(writeFile(bad, "b\n"));
        mounted =
                ::mount("/proc/self/mem", encoded(bad).constData(), nullptr, MS_BIND, nullptr) == 0;
        QVERIFY(mounted);
    }

    Tar tar(nullptr);
    Spies spies(&tar);
    const QString destination = path(QStringLiteral("inst"));
    QVERIFY(tar.copyTree(source, destination, 3, nullptr));
    QCOMPARE(texts(spies.error), error.isNull() ? QStringList() : QStringList {error.arg(bad)});
    // To where it leads, with every link on the way resolved ("self" too).
    if (error.isNull())
        QCOMPARE(QFileInfo(destination + QLatin1String("/b")).symLinkTarget(),
                 QFileInfo(QStringLiteral("/proc/self/mem")).canonicalFilePath());
    QCOMPARE(progressValues(spies.progress), percentages({33, 66, 100}));
    QCOMPARE(contents(destination + QLatin1String("/a.txt")), QByteArray("a\n"));
    QCOMPARE(contents(destination + QLatin1String("/c.txt")), QByteArray("c\n"));
}

void tst_Tar::copyFileAttributes_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("sourceMode");
    QTest::addColumn<int>("expectedMode");
    // rw, or rwx with the owner's x, less the mask; the group and others never get more than
    // the source gives them (a file only its owner may read stays so).
    QTest::newRow("0750 under 022") << 022 << 0750 << 0750;
    QTest::newRow("0640 under 022") << 022 << 0640 << 0640;
    QTest::newRow("0100 under 022") << 022 << 0100 << 0700;
    QTest::newRow("0604 under 022") << 022 << 0604 << 0604;
    QTest::newRow("0600 under 022") << 022 << 0600 << 0600;
    QTest::newRow("0444 under 022") << 022 << 0444 << 0644;
    QTest::newRow("set-user-id 04755 under 022") << 022 << 04755 << 0755;
    QTest::newRow("sticky 01666 under 022") << 022 << 01666 << 0644;
    QTest::newRow("0750 under 077") << 077 << 0750 << 0700;
    QTest::newRow("0644 under 0") << 0 << 0644 << 0644;
    QTest::newRow("0666 under 0") << 0 << 0666 << 0666;
}

void tst_Tar::copyFileAttributes()
{
    QFETCH(int, mask);
    QFETCH(int, sourceMode);
    QFETCH(int, expectedMode);
    const QString source = path(QStringLiteral("source"));
    const QString destination = path(QStringLiteral("destination"));
    QByteArray data;
    for (int i = 0; i < 3 * 4096 + 17; ++i)
        data.append(char(i * 31));
    QVERIFY(writeFile(source, data, mode_t(sourceMode)));
    // Different access and modification times, so that the two cannot change places unseen.
    const timespec sourceTimes[2] = {{1111111111, 250000000}, {1234567890, 750000000}};
    QCOMPARE(::utimensat(AT_FDCWD, encoded(source).constData(), sourceTimes, 0), 0);
    // An older, longer file at the destination is replaced, not partly overwritten.
    QVERIFY(writeFile(destination, QByteArray(5 * 4096, 'o')));
    ::umask(mode_t(mask));

    Tar tar(nullptr);
    Spies spies(&tar);
    QVERIFY(tar.copyFile(source, destination));
    QCOMPARE(texts(spies.status),
             QStringList {QStringLiteral("Copying \"source\" to \"%1\"").arg(dir->path())});
    QCOMPARE(spies.error.size(), 0);
    // Read the times before the contents: reading moves the access time.
    struct stat st;
    QCOMPARE(::stat(encoded(destination).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 07777), expectedMode);
    QCOMPARE(qint64(st.st_mtime), qint64(1234567890));
    QCOMPARE(qint64(st.st_atime), qint64(1111111111));
    QCOMPARE(contents(destination), data);
}

void tst_Tar::copyFileErrors_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("error");

    // %T stands for the temporary directory, which holds the file "file".
    QTest::newRow("source missing") << "%T/missing"
                                    << "%T/out"
                                    << "Can't open \"%T/missing\" for reading.";
    QTest::newRow("destination directory missing") << "%T/file"
                                                   << "%T/nodir/out"
                                                   << "Can't open \"%T/nodir/out\" for writing.";
    QTest::newRow("destination is a directory") << "%T/file"
                                                << "%T"
                                                << "Can't open \"%T\" for writing.";
    QTest::newRow("copy onto itself") << "%T/file"
                                      << "%T/file"
                                      << "Can't open \"%T/file\" for writing.";
    QTest::newRow("copy onto itself through a link") << "%T/file"
                                                     << "%T/alias"
                                                     << "Can't open \"%T/alias\" for writing.";
    QTest::newRow("read fails") << "/proc/self/mem"
                                << "%T/out"
                                << "Error reading from \"/proc/self/mem\".";
    QTest::newRow("write fails: device full") << "%T/file"
                                              << "/dev/full"
                                              << "Error writing to \"/dev/full\".";
}

void tst_Tar::copyFileErrors()
{
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(QString, error);
    const QString temporary = dir->path();
    source.replace(QLatin1String("%T"), temporary);
    destination.replace(QLatin1String("%T"), temporary);
    error.replace(QLatin1String("%T"), temporary);
    const QByteArray original = QByteArray("original contents\n").repeated(1000);
    QVERIFY(writeFile(path(QStringLiteral("file")), original));
    QVERIFY(QFile::link(path(QStringLiteral("file")), path(QStringLiteral("alias"))));
    const int descriptors = openDescriptors();

    Tar tar(nullptr);
    Spies spies(&tar);
    QVERIFY(!tar.copyFile(source, destination));
    QCOMPARE(texts(spies.error), QStringList {error});
    QCOMPARE(openDescriptors(), descriptors);
    QCOMPARE(contents(path(QStringLiteral("file"))), original);
}

void tst_Tar::makePathCases_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("directoryAfterwards");
    QTest::newRow("existing directory") << "existing" << true << true;
    QTest::newRow("existing plain file") << "plain" << true << false;
    QTest::newRow("three missing levels") << "existing/one/two/three" << true << true;
    QTest::newRow("trailing slash") << "existing/new/" << true << true;
    QTest::newRow("below a plain file") << "plain/below" << false << false;
}

void tst_Tar::makePathCases()
{
    QFETCH(QString, relative);
    QFETCH(bool, result);
    QFETCH(bool, directoryAfterwards);
    QVERIFY(QDir().mkpath(path(QStringLiteral("existing"))));
    QVERIFY(writeFile(path(QStringLiteral("plain")), "plain\n"));
    const QString target = path(relative);
    QCOMPARE(makePath(target), result);
    QCOMPARE(QFileInfo(target).isDir(), directoryAfterwards);
    if (directoryAfterwards) {
        struct stat st;
        QCOMPARE(::stat(encoded(target).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0755);
    }
    QCOMPARE(contents(path(QStringLiteral("plain"))), QByteArray("plain\n"));
}

QTEST_GUILESS_MAIN(tst_Tar)
#include "tst_tar.moc"
