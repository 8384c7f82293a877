/*
 * Tests, with Qt Test, how Tar writes archives through createArchive and lists trees through
 * listFiles. Each test gets a fresh temporary directory from init() and builds its inputs there
 * with shared fixture helpers such as writeFile, describeTree, run and Spies, the last of which
 * records Tar's progress, status, error and cancelled signals. Archives are read back with
 * libarchive, with the tar, bsdtar and gzip programs and with Tar::extract, and the results are
 * compared with listings of the original tree. Other tests check the record patched into a
 * self-extracting stub, progress and counters, cancelling at several points, and the exact error
 * text of each failure.
 */
#include "tar.h"
#include "treefixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The marker that a stub's record starts with. The tests place it at multiples of 16 and expect
// the 8 bytes after it to be filled with the stub's size as a little-endian number.
const QByteArray magic("MAGICx_P");

// Gives the permission bits of path itself, including the setuid, setgid and sticky bits kept by
// the 07777 mask; links are not followed because lstat is used. When lstat fails it gives
// mode_t(-1), which no masked mode can equal.
mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::lstat(encoded(path).constData(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// The entries of an archive file from offset on, as "name kind [-> target]" lines read by
// libarchive, or one line with the reader's complaint.
QStringList archiveEntries(const QString &path, qint64 offset = 0)
{
    QFile file(path);
    // A file that cannot be opened, or an offset that cannot be reached, yields one placeholder
    // line, so a comparison fails on that line.
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return {QStringLiteral("<unreadable>")};
    // The whole rest of the file is read into memory, which suits archives of a few mebibytes; the
    // offset lets a stub in front of the archive be skipped.
    const QByteArray bytes = file.readAll();
    // The reader is freed through archive_read_free on every return path.
    std::unique_ptr<archive, int (*)(archive *)> reader(archive_read_new(), &archive_read_free);
    // All formats and all filters are enabled, so a gzip-compressed archive is listed the same way
    // as a plain one, and the caller need not say which it is.
    archive_read_support_format_all(reader.get());
    archive_read_support_filter_all(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.constData(), size_t(bytes.size())) !=
        ARCHIVE_OK)
        return {QString::fromLocal8Bit(archive_error_string(reader.get()))};
    QStringList entries;
    archive_entry *entry = nullptr;
    int result;
    // Each header becomes one line; the loop stops at the end of the archive or at the first
    // header that cannot be read.
    while ((result = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        QString line = QFile::decodeName(archive_entry_pathname(entry));
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            line += QLatin1String(" dir");
            break;
        case AE_IFLNK:
            line += QLatin1String(" link -> ") + QFile::decodeName(archive_entry_symlink(entry));
            break;
        default:
            // The entry is neither a directory nor a symbolic link. A hard link names its earlier
            // entry, and anything else shows its stored size, e.g. "a file 5000".
            if (const char *target = archive_entry_hardlink(entry))
                line += QLatin1String(" hardlink -> ") + QFile::decodeName(target);
            else
                line += QStringLiteral(" file %1").arg(archive_entry_size(entry));
        }
        entries.append(line);
    }
    // A stop other than a clean end, such as a truncated archive, adds an error line after the
    // entries read so far, so a partial archive never compares equal to a full listing.
    if (result != ARCHIVE_EOF)
        entries.append(QLatin1String("<error> ") +
                       QString::fromLocal8Bit(archive_error_string(reader.get())));
    return entries;
}

// The lines of describeTree() for files and links only: directories are not stored by a packing
// of listFiles(), so their times and modes are the extracting program's.
QStringList describeFiles(const QString &root)
{
    // Drops every line ending in " dir" and keeps the order that describeTree gives.
    QStringList lines;
    for (const QString &line : describeTree(root))
        if (!line.endsWith(QLatin1String(" dir")))
            lines.append(line);
    return lines;
}

ArchiveSources sourcesBelow(const QString &root, const QStringList &files)
{
    // Each file's name in the archive is its path with root and the slash after it cut off. For
    // example, root "/t/tree" and file "/t/tree/bin/tool" give "bin/tool". Every file is expected
    // to lie below root.
    ArchiveSources sources;
    for (const QString &file : files)
        sources.append({file, file.mid(root.size() + 1)});
    return sources;
}

// Gives the 8 bytes of value with the least significant first, so 5000 (0x1388) gives 88 13 00 00
// 00 00 00 00. The tests use it to predict the offset and size fields that are filled into a
// stub's record.
QByteArray littleEndian(quint64 value)
{
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xff);
    return bytes;
}

} // namespace

// Each *_data slot feeds rows to the test slot of the same name. The dir member is replaced before
// every test, so no test sees another test's files.
class tst_TarWriter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void roundTrip_data();
    void roundTrip();
    void largeCompressedRoundTrip();
    void hardLinksStoredOnce();
    void modes_data();
    void modes();
    void replacesLongerFile();
    void selfExtractingStub();
    void markerRecords_data();
    void markerRecords();
    void digestRecords_data();
    void digestRecords();
    void names_data();
    void names();
    void progressAndStatus();
    void sharedCounter();
    void failureLeavesLaterPairsUnwritten();
    void cancelBeforeStart();
    void cancelBetweenPairs();
    void cancelDuringLargeFile();
    void failures_data();
    void failures();
    void headerWriteFailure();
    void unwritableArchiveKeepsItsContents();
    void unreadableSource();
    void sourceShorterThanItsSize();
    void completionFailures_data();
    void completionFailures();
    void finalFlushFailure();
    void unusableStubLeavesArchiveAlone_data();
    void unusableStubLeavesArchiveAlone();
    void listFilesOrderAndExclusions();
    void listFilesCancelled();
    void listFilesUnreadableDirectory();
    void listFilesCancelledInsideWalk();
    void containsSourceCases_data();
    void containsSourceCases();

private:
    // Gives the absolute path of relative inside the current test's temporary directory.
    QString path(const QString &relative) const { return dir->filePath(relative); }
    bool buildTree(const QString &root) const;

    // Owns the current test's temporary directory. Replacing it in init() destroys the previous
    // QTemporaryDir, which removes that test's directory.
    std::unique_ptr<QTemporaryDir> dir;
};

// Runs before every test. It restores a file-creation mask of 022, because modes() lowers the mask
// to 077, and it gives the test a new, empty temporary directory.
void tst_TarWriter::init()
{
    ::umask(022);
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

// What an installation tree holds, in the forms a packing keeps: files of several modes, an
// empty one, links to a file and to a directory, long and non-ASCII names, whole-second times.
bool tst_TarWriter::buildTree(const QString &root) const
{
    // Paths are built as encoded bytes so that the non-ASCII directory and file names reach mkdir
    // and the file writes unchanged.
    const QByteArray r = encoded(root);
    // A directory name of 80 characters holds a file name of 124 characters (120 plus ".txt"). The
    // file name alone is longer than the 100-byte name field of a ustar header.
    const QByteArray longDirectory = r + '/' + QByteArray(80, 'd');
    const QByteArray nonAscii = r +
            "/Gr\xc3\xbc\xc3\x9f"
            "e";
    // The steps are chained with &&, so the first step that fails skips the rest and makes the
    // result false.
    bool ok = QDir().mkpath(root + QLatin1String("/bin")) &&
            QDir().mkpath(root + QLatin1String("/lib/nested")) &&
            ::mkdir(longDirectory.constData(), 0755) == 0 &&
            ::mkdir(nonAscii.constData(), 0755) == 0 &&
            writeFile(r + "/bin/tool", "#!/bin/sh\nexit 0\n", 0755) &&
            writeFile(r + "/bin/private", "secret\n", 0600) &&
            writeFile(r + "/bin/group", "shared\n", 0750) &&
            writeFile(r + "/empty", QByteArray(), 0644) &&
            writeFile(r + "/lib/nested/big.bin", QByteArray(100000, 'q') + "end", 0644) &&
            writeFile(longDirectory + '/' + QByteArray(120, 'n') + ".txt", "long\n") &&
            writeFile(nonAscii + "/\xe6\x97\xa5\xe6\x9c\xac.txt", "nihon\n") &&
            ::symlink("../bin/tool", (r + "/lib/tool-link").constData()) == 0 &&
            ::symlink("nested", (r + "/lib/dir-link").constData()) == 0;
    // Each path that listFiles returns gets its own whole-second time, an hour apart. Because when
    // is raised before each use, the first path gets 1400003600, the second 1400007200, and so on.
    // The links are in the listing too, so they are given times as well.
    time_t when = 1400000000;
    for (const QString &file : Tar(nullptr).listFiles(root))
        ok = ok && setTimes(encoded(file), when += 3600);
    return ok;
}

void tst_TarWriter::roundTrip_data()
{
    QTest::addColumn<bool>("gzip");
    QTest::addColumn<QString>("reader");
    for (const bool gzip : {false, true}) {
        const char *kind = gzip ? "gzip" : "plain";
        QTest::addRow("%s, GNU tar", kind) << gzip << QStringLiteral("tar");
        QTest::addRow("%s, bsdtar", kind) << gzip << QStringLiteral("bsdtar");
        QTest::addRow("%s, Tar::extract", kind) << gzip << QString();
    }
}

// Whatever reads the archive gets the tree back: contents, modes, times, links as links.
void tst_TarWriter::roundTrip()
{
    QFETCH(bool, gzip);
    QFETCH(QString, reader);
    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(buildTree(tree));
    const QString archive = path(QStringLiteral("suite.tar"));
    Tar tar(nullptr);
    Spies spies(&tar);
    const QStringList files = tar.listFiles(tree);
    // The nine are the three files in bin, the empty file, big.bin, the two files under the long
    // and the non-ASCII names, and the two links. Directories are not listed.
    QCOMPARE(files.size(), 9);
    // Names are relative to tree, so extracting into destination rebuilds the same layout.
    QVERIFY(tar.createArchive(archive, sourcesBelow(tree, files), gzip, QString()));
    QCOMPARE(texts(spies.error), QStringList());

    const QString destination = path(QStringLiteral("destination"));
    QVERIFY(QDir().mkpath(destination));
    // An empty reader stands for Tar's own extraction, which is given the entry count that
    // countEntries reads from the same archive.
    if (reader.isEmpty()) {
        Tar extractor(nullptr);
        QVERIFY(extractor.extract(archive, destination, extractor.countEntries(archive)));
    } else {
        // The -p option makes the external tar restore the stored modes, which describeFiles then
        // compares.
        QVERIFY(run(reader, {QStringLiteral("-xpf"), archive, QStringLiteral("-C"), destination}));
    }
    // Only files and links are compared, because directory lines would carry the extracting
    // program's own times and modes.
    const QStringList extracted = describeFiles(destination);
    QCOMPARE(extracted, describeFiles(tree));
    // The link to a directory stayed a link.
    QVERIFY(extracted.filter(QStringLiteral("lib/dir-link "))
                    .value(0)
                    .contains(QLatin1String("readlink=")));
}

// A compressed archive of several mebibytes is deflated in blocks on several threads: GNU tar,
// gzip and our own extraction read it back whole, across every cut, with repeats that reach
// back over the cuts and data that does not compress.
void tst_TarWriter::largeCompressedRoundTrip()
{
    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree));
    // A fixed seed makes the noise identical on every run, which the byte-for-byte repeat check at
    // the end relies on.
    quint64 state = 0x2545F4914F6CDD1Dull;
    QByteArray noise(3 << 20, Qt::Uninitialized);
    // Each byte is the top byte of a linear congruential generator's next state, giving 3 MiB of
    // data that barely compresses.
    for (char &byte : noise) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        byte = char(state >> 56);
    }
    QByteArray text;
    // The same sentence is repeated with a number that cycles through 977 values until the text
    // reaches 5 MiB, so equal lines recur throughout the text and across any cut between blocks.
    for (int i = 0; text.size() < (5 << 20); ++i)
        text += QByteArray::number(i % 977) + " the quick brown fox jumps over the lazy dog\n";
    QVERIFY(writeFile(tree + QLatin1String("/noise.bin"), noise));
    QVERIFY(writeFile(tree + QLatin1String("/text.txt"), text));
    QVERIFY(writeFile(tree + QLatin1String("/small"), "small\n"));
    const QString archive = path(QStringLiteral("large.tgz"));
    Tar tar(nullptr);
    Spies spies(&tar);
    QVERIFY(tar.createArchive(archive, sourcesBelow(tree, tar.listFiles(tree)), true, QString()));
    QCOMPARE(texts(spies.error), QStringList());
    QVERIFY(run(QStringLiteral("gzip"), {QStringLiteral("-t"), archive}));
    // The text compresses, so the repeats were found, the ones across cuts included.
    QVERIFY(QFileInfo(archive).size() < noise.size() + text.size() / 10);
    // The archive is read back once by GNU tar and once by Tar::extract (the empty reader), into
    // "out-tar" and "out-" respectively.
    for (const QString &reader : {QStringLiteral("tar"), QString()}) {
        const QString destination = path(QStringLiteral("out-%1").arg(reader));
        QVERIFY(QDir().mkpath(destination));
        if (reader.isEmpty()) {
            Tar extractor(nullptr);
            QVERIFY(extractor.extract(archive, destination, extractor.countEntries(archive)));
        } else {
            QVERIFY(run(reader,
                        {QStringLiteral("-xpzf"), archive, QStringLiteral("-C"), destination}));
        }
        QCOMPARE(describeFiles(destination), describeFiles(tree));
    }
    // The same input packs to the same bytes, whatever the threads' timing.
    QVERIFY(tar.createArchive(path(QStringLiteral("again.tgz")),
                              sourcesBelow(tree, tar.listFiles(tree)), true, QString()));
    QVERIFY(contents(path(QStringLiteral("again.tgz"))) == contents(archive));
}

// Two names share one inode. The archive holds the data once, under a, and stores b as a hard-link
// entry that points at a; GNU tar must then rebuild both with the same contents and modes.
void tst_TarWriter::hardLinksStoredOnce()
{
    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree));
    QVERIFY(writeFile(tree + QLatin1String("/a"), QByteArray(5000, 'a')));
    QVERIFY(::link(encoded(tree + QLatin1String("/a")).constData(),
                   encoded(tree + QLatin1String("/b")).constData()) == 0);
    const QString archive = path(QStringLiteral("links.tar"));
    Tar tar(nullptr);
    QVERIFY(tar.createArchive(archive, sourcesBelow(tree, tar.listFiles(tree)), false, QString()));
    QCOMPARE(archiveEntries(archive),
             QStringList({QStringLiteral("a file 5000"), QStringLiteral("b hardlink -> a")}));
    const QString destination = path(QStringLiteral("destination"));
    QVERIFY(QDir().mkpath(destination));
    QVERIFY(run(QStringLiteral("tar"),
                {QStringLiteral("-xpf"), archive, QStringLiteral("-C"), destination}));
    QCOMPARE(describeFiles(destination), describeFiles(tree));
}

// The columns are the compression, whether a stub is used, whether a 0600 file already sits at the
// output path, and the expected mode. That mode is 0644 for a plain archive and 0755 for an output
// with a stub, whatever was at the path before.
void tst_TarWriter::modes_data()
{
    QTest::addColumn<bool>("gzip");
    QTest::addColumn<bool>("withStub");
    QTest::addColumn<bool>("existing");
    QTest::addColumn<int>("mode");
    QTest::newRow("plain") << false << false << false << 0644;
    QTest::newRow("gzip") << true << false << false << 0644;
    QTest::newRow("existing private file") << false << false << true << 0644;
    QTest::newRow("stub") << false << true << false << 0755;
    QTest::newRow("stub over existing file") << true << true << true << 0755;
}

// The mode is exact, whatever the file-creation mask or the mode of a file that was there; the
// payload of a file without stub starts at offset 0.
void tst_TarWriter::modes()
{
    QFETCH(bool, gzip);
    QFETCH(bool, withStub);
    QFETCH(bool, existing);
    QFETCH(int, mode);
    const QString archive = path(QStringLiteral("out"));
    // An existing file of mode 0600 shows that the output's mode is set rather than inherited from
    // what was at the path.
    if (existing)
        QVERIFY(writeFile(archive, "old", 0600));
    const QString stub = path(QStringLiteral("stub"));
    // A 64-byte stub: 32 filler bytes, the marker at offset 32 (a multiple of 16), its 8-byte
    // offset field, and 16 more bytes. The payload therefore starts right after the stub, at
    // offset 64.
    QVERIFY(writeFile(stub, QByteArray(32, 's') + magic + QByteArray(24, '\0')));
    QVERIFY(writeFile(path(QStringLiteral("file")), "data\n"));
    ::umask(077);
    // With the mask at 077, a newly made file would lose all its group and other bits, so getting
    // 0644 or 0755 shows that the mode is set explicitly.
    Tar tar(nullptr);
    QVERIFY(tar.createArchive(archive, {{path(QStringLiteral("file")), QStringLiteral("file")}},
                              gzip, withStub ? stub : QString()));
    QCOMPARE(int(modeOf(archive)), mode);
    const QByteArray bytes = contents(archive);
    // The payload starts at 64 when there is a stub and at 0 without one.
    const int payload = withStub ? 64 : 0;
    // A gzip stream starts with the bytes 1f 8b, and a ustar header holds "ustar" followed by a
    // NUL at offset 257 of its first 512-byte block.
    if (gzip)
        QCOMPARE(bytes.mid(payload, 2), QByteArray("\x1f\x8b"));
    else
        QCOMPARE(bytes.mid(payload + 257, 6), QByteArray("ustar\0", 6));
    // Reading from the payload offset must give the single 5-byte entry, which shows that nothing
    // but the stub lies before the payload.
    QCOMPARE(archiveEntries(archive, payload), QStringList {QStringLiteral("file file 5")});
}

// An older, longer file at the archive's path leaves nothing behind the new archive: the result
// is byte for byte what a fresh file gets.
void tst_TarWriter::replacesLongerFile()
{
    QVERIFY(writeFile(path(QStringLiteral("file")), "data\n"));
    const ArchiveSources sources {{path(QStringLiteral("file")), QStringLiteral("file")}};
    Tar tar(nullptr);
    QVERIFY(tar.createArchive(path(QStringLiteral("fresh.tgz")), sources, true, QString()));
    const QString archive = path(QStringLiteral("old.tgz"));
    // The older file holds 1 MiB, far more than the new archive. If the file were not cut to the
    // new length, its tail would remain after the archive's end.
    QVERIFY(writeFile(archive, QByteArray(1 << 20, 'x')));
    QVERIFY(tar.createArchive(archive, sources, true, QString()));
    QCOMPARE(contents(archive), contents(path(QStringLiteral("fresh.tgz"))));
    // gzip -t checks the integrity of the rewritten stream as well.
    QVERIFY(run(QStringLiteral("gzip"), {QStringLiteral("-t"), archive}));
}

// A stub program built for the tests, with its record beyond the first block: the output is the
// stub with its offset field filled in, then a complete archive, and the stub, run, finds its
// payload through the record.
void tst_TarWriter::selfExtractingStub()
{
    // The stub program's path is fixed when the test is built.
    const QString stub = QStringLiteral(ORVEX_STUB_PROGRAM);
    const QByteArray stubBytes = contents(stub);
    // The record must lie past the first 4096 bytes, at a multiple of 16, and be the only marker
    // in the file, so the expected bytes below can be predicted from that one position.
    const int record = stubBytes.indexOf(magic);
    QVERIFY2(record > 4096, "the stub's record should lie beyond the first block");
    QCOMPARE(record % 16, 0);
    QCOMPARE(stubBytes.indexOf(magic, record + 1), -1);

    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(buildTree(tree));
    const QString output = path(QStringLiteral("installer.run"));
    Tar tar(nullptr);
    Spies spies(&tar);
    QVERIFY(tar.createArchive(output, sourcesBelow(tree, tar.listFiles(tree)), true, stub));
    QCOMPARE(texts(spies.error), QStringList());
    QCOMPARE(modeOf(output), mode_t(0755));

    const QByteArray bytes = contents(output);
    const qint64 size = stubBytes.size();
    QByteArray expectedStub = stubBytes;
    // The 8 bytes after the marker become the stub's size in little-endian order, which is also
    // the offset at which the payload starts; every other stub byte is copied unchanged.
    expectedStub.replace(record + 8, 8, littleEndian(quint64(size)));
    QCOMPARE(bytes.left(int(size)), expectedStub);

    // The bytes from the recorded offset to the end are one whole archive.
    const QString payload = path(QStringLiteral("payload.tgz"));
    // Everything after the stub is written out on its own, then it must pass gzip -t and extract
    // with GNU tar to the same files as the tree.
    QVERIFY(writeFile(payload, bytes.mid(int(size))));
    QVERIFY(run(QStringLiteral("gzip"), {QStringLiteral("-t"), payload}));
    const QString unpacked = path(QStringLiteral("unpacked"));
    QVERIFY(QDir().mkpath(unpacked));
    QVERIFY(run(QStringLiteral("tar"),
                {QStringLiteral("-xpzf"), payload, QStringLiteral("-C"), unpacked}));
    QCOMPARE(describeFiles(unpacked), describeFiles(tree));

    // Run with --offset, the stub prints the offset it reads from its own record. Run without
    // arguments, it writes its payload to standard output, which must equal the bytes after the
    // stub. Each run is given 30 seconds.
    QProcess program;
    program.start(output, {QStringLiteral("--offset")});
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(program.readAllStandardOutput(), QByteArray::number(size) + '\n');
    program.start(output, QStringList());
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(program.readAllStandardOutput(), bytes.mid(int(size)));
}

// The patchedAt column is where the 8-byte size should land, or -1 when no record should be found.
void tst_TarWriter::markerRecords_data()
{
    QTest::addColumn<QByteArray>("stub");
    QTest::addColumn<int>("patchedAt");

    QByteArray atBlockPlus32(8192, 'p');
    // The marker at 4096 + 32 is followed by eight 0x7f bytes. Expecting the size at 4096 + 40
    // shows that those bytes are overwritten.
    atBlockPlus32.replace(4096 + 32, 16, magic + QByteArray(8, '\x7f'));
    QTest::newRow("record at 4096 + 32") << atBlockPlus32 << 4096 + 40;

    // There are markers at 16 and at 4096 + 48. Only the first one is used, so only bytes 24 to 31
    // change, and the second record keeps its zeros.
    QByteArray twoRecords(8192, 'p');
    twoRecords.replace(16, 16, magic + QByteArray(8, '\0'));
    twoRecords.replace(4096 + 48, 16, magic + QByteArray(8, '\0'));
    QTest::newRow("only the first of two records") << twoRecords << 24;

    // The marker sits at 12272, the stub's size minus 16. Its offset field is then the stub's last
    // 8 bytes, which still fit.
    QByteArray lastRecord(4096 * 3, 'p');
    lastRecord.replace(4096 * 3 - 16, 8, magic);
    QTest::newRow("record that ends the stub") << lastRecord << 4096 * 3 - 8;

    // The marker at 4104 does not lie at a multiple of 16, so it is not taken as a record.
    QByteArray unaligned(8192, 'p');
    unaligned.replace(4096 + 8, 8, magic);
    QTest::newRow("magic not at a multiple of 16") << unaligned << -1;

    // The marker at 4128 is aligned, but it ends the stub, leaving no room for the 8-byte field
    // after it.
    QByteArray truncatedRecord(4096 + 40, 'p');
    truncatedRecord.replace(4096 + 32, 8, magic);
    QTest::newRow("magic in the stub's last 8 bytes") << truncatedRecord << -1;

    // A stub of 10000 bytes without the marker, and an empty stub, find no record either.
    QTest::newRow("no magic") << QByteArray(10000, 'p') << -1;
    QTest::newRow("empty stub") << QByteArray() << -1;
}

// Where the record is looked for and what is written when it is not found: the stub bytes that
// were copied, and nothing after them.
void tst_TarWriter::markerRecords()
{
    QFETCH(QByteArray, stub);
    QFETCH(int, patchedAt);
    const QString stubPath = path(QStringLiteral("stub"));
    QVERIFY(writeFile(stubPath, stub));
    const QString output = path(QStringLiteral("output"));
    Tar tar(nullptr);
    Spies spies(&tar);
    // With no sources, the archive written after the stub is an empty one.
    const bool written = tar.createArchive(output, ArchiveSources(), false, stubPath);
    const QByteArray bytes = contents(output);
    // When no record is found, the call fails with one error. By then the output already holds the
    // stub bytes copied so far, and nothing follows them.
    if (patchedAt < 0) {
        QVERIFY(!written);
        QCOMPARE(texts(spies.error),
                 QStringList {QStringLiteral("Self extracting magic data not found in \"%1\".")
                                      .arg(stubPath)});
        QCOMPARE(bytes, stub);
        return;
    }
    QVERIFY(written);
    QCOMPARE(texts(spies.error), QStringList());
    // The expected stub is the same bytes, with the stub's size (where the archive starts) placed
    // at patchedAt.
    QByteArray expected = stub;
    expected.replace(patchedAt, 8, littleEndian(quint64(stub.size())));
    QCOMPARE(bytes.left(stub.size()), expected);
    // An empty archive follows: its two zero blocks.
    QCOMPARE(bytes.mid(stub.size()), QByteArray(1024, '\0'));
}

// The columns are where the record starts, the stub's size, whether the record carries the digest
// tag after its offset field, and whether its 72 field bytes are expected to be filled in.
void tst_TarWriter::digestRecords_data()
{
    QTest::addColumn<int>("recordAt");
    QTest::addColumn<int>("stubSize");
    QTest::addColumn<bool>("tagged");
    QTest::addColumn<bool>("filled");

    QTest::newRow("record inside the first block") << 64 << 8192 << true << true;
    // The fields cross the boundary of the blocks in which the stub is copied.
    QTest::newRow("record across a block boundary") << 4096 - 32 << 8192 << true << true;
    // A start at 8192 - 96 leaves room for the full 96-byte record: 8 bytes of marker, 8 of
    // offset, 8 of tag and 72 of fields.
    QTest::newRow("record that ends the stub") << 8192 - 96 << 8192 << true << true;
    QTest::newRow("base record only") << 64 << 8192 << false << false;
    // A start at 8192 - 80 leaves only 56 of the 72 field bytes, so the fields stay as the stub
    // holds them.
    QTest::newRow("record too close to the stub's end") << 8192 - 80 << 8192 << true << false;
}

// A stub whose record carries the digest tag gets the payload's size and SHA-256 and its own
// SHA-256 (with the filled-in fields as zeros), compared here with what sha256sum says of the
// parts of the file.
void tst_TarWriter::digestRecords()
{
    QFETCH(int, recordAt);
    QFETCH(int, stubSize);
    QFETCH(bool, tagged);
    QFETCH(bool, filled);

    // The record is laid out from its start as follows: the marker at 0, the offset field at 8,
    // the tag at 16, then 72 bytes at 24. Those 72 bytes are filled with 0x55 so that any write
    // into them shows. In order, they hold the payload size (8 bytes), the payload's SHA-256 (32
    // bytes) and the stub's SHA-256 (32 bytes). Untagged records are 16 bytes long.
    QByteArray stub(stubSize, 'p');
    QByteArray record = magic + QByteArray(8, '\0');
    if (tagged)
        record += QByteArray("OrvexSum") + QByteArray(72, '\x55');
    // The record is cut where the stub ends. For a start at 8192 - 80, only 80 of its 96 bytes
    // remain.
    record.truncate(stubSize - recordAt);
    stub.replace(recordAt, record.size(), record);
    const QString stubPath = path(QStringLiteral("stub"));
    QVERIFY(writeFile(stubPath, stub));
    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(buildTree(tree));
    const QString output = path(QStringLiteral("output.run"));
    Tar tar(nullptr);
    Spies spies(&tar);
    QVERIFY(tar.createArchive(output, sourcesBelow(tree, tar.listFiles(tree)), true, stubPath));
    QCOMPARE(texts(spies.error), QStringList());

    const QByteArray bytes = contents(output);
    QVERIFY(bytes.size() > stubSize);
    const QByteArray payload = bytes.mid(stubSize);
    // The field bytes as written: at most 72, and fewer where the stub ends first.
    const QByteArray fields = bytes.mid(recordAt + 24, stub.size() - recordAt - 24).left(72);
    if (!filled) {
        // Copied as the stub holds them.
        QCOMPARE(fields, stub.mid(recordAt + 24, 72));
        return;
    }
    // Digests come from the sha256sum program, whose output starts with 64 hex characters. A file
    // that cannot be written gives a value that no digest equals.
    const auto sha256sum = [this](const QByteArray &data) {
        const QString file = path(QStringLiteral("digested"));
        if (!writeFile(file, data))
            return QByteArray("<unwritable>");
        QProcess process;
        process.start(QStringLiteral("sha256sum"), {file});
        process.waitForFinished(30000);
        return QByteArray::fromHex(process.readAllStandardOutput().left(64));
    };
    // Bytes 0 to 7 of the fields hold the payload's byte count in little-endian order, and bytes 8
    // to 39 hold the SHA-256 of the payload.
    QCOMPARE(fields.left(8), littleEndian(quint64(payload.size())));
    QCOMPARE(fields.mid(8, 32), sha256sum(payload));
    // The stub's digest covers the stub as written, with its offset field filled in and its 72
    // field bytes zeroed.
    QByteArray stubAsDigested = bytes.left(stubSize);
    stubAsDigested.replace(recordAt + 24, 72, QByteArray(72, '\0'));
    QCOMPARE(fields.mid(40, 32), sha256sum(stubAsDigested));
    // The rest of the stub is the stub, with its offset field filled in.
    QByteArray expected = stub;
    expected.replace(recordAt + 8, 8, littleEndian(quint64(stubSize)));
    expected.replace(recordAt + 24, 72, fields);
    QCOMPARE(bytes.left(stubSize), expected);
}

// The columns are the source path (with %1 standing for the test directory), the given name (null
// for none) and the expected listing. In the expected lines, %1 stands for the test directory
// without its leading slash.
void tst_TarWriter::names_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("entries");

    // With a null name, the entry is named after the source, and an absolute path loses its
    // leading "/".
    QTest::newRow("null name, absolute source")
            << QStringLiteral("%1/opt/a/b") << QString()
            << QStringList {QStringLiteral("%1/opt/a/b file 2")};
    QTest::newRow("given name") << QStringLiteral("%1/opt/a/b") << QStringLiteral("x/y.txt")
                                << QStringList {QStringLiteral("x/y.txt file 2")};
    QTest::newRow("another name") << QStringLiteral("%1/opt/a/b") << QStringLiteral("renamed")
                                  << QStringList {QStringLiteral("renamed file 2")};
    QTest::newRow("null name, relative source") << QStringLiteral("opt/a/b") << QString()
                                                << QStringList {QStringLiteral("opt/a/b file 2")};
    // A symbolic link is stored as a link with its target text, and that target need not exist.
    QTest::newRow("link, target not read")
            << QStringLiteral("%1/opt/dangling") << QStringLiteral("dangling")
            << QStringList {QStringLiteral("dangling link -> /nonexistent/target")};
    // A directory source is stored with everything below it, under the given name, and directory
    // entries end in "/". The spellings of the same directory in the rows below (trailing slashes,
    // "/.", a name ending in "/") give the same entries.
    QTest::newRow("directory under a name")
            << QStringLiteral("%1/opt") << QStringLiteral("suite")
            << QStringList {QStringLiteral("suite/ dir"), QStringLiteral("suite/a/ dir"),
                            QStringLiteral("suite/a/b file 2"),
                            QStringLiteral("suite/dangling link -> /nonexistent/target")};
    QTest::newRow("directory with trailing slashes under a name")
            << QStringLiteral("%1/opt//") << QStringLiteral("suite")
            << QStringList {QStringLiteral("suite/ dir"), QStringLiteral("suite/a/ dir"),
                            QStringLiteral("suite/a/b file 2"),
                            QStringLiteral("suite/dangling link -> /nonexistent/target")};
    QTest::newRow("directory given as its own \".\" under a name")
            << QStringLiteral("%1/opt/.") << QStringLiteral("suite")
            << QStringList {QStringLiteral("suite/ dir"), QStringLiteral("suite/a/ dir"),
                            QStringLiteral("suite/a/b file 2"),
                            QStringLiteral("suite/dangling link -> /nonexistent/target")};
    QTest::newRow("directory under a name with a trailing slash")
            << QStringLiteral("%1/opt") << QStringLiteral("suite/")
            << QStringList {QStringLiteral("suite/ dir"), QStringLiteral("suite/a/ dir"),
                            QStringLiteral("suite/a/b file 2"),
                            QStringLiteral("suite/dangling link -> /nonexistent/target")};
    // A relative directory with a null name keeps its relative path, with one trailing slash.
    QTest::newRow("directory with a trailing slash, null name")
            << QStringLiteral("opt/a/") << QString()
            << QStringList {QStringLiteral("opt/a/ dir"), QStringLiteral("opt/a/b file 2")};
}

void tst_TarWriter::names()
{
    QFETCH(QString, source);
    QFETCH(QString, name);
    QFETCH(QStringList, entries);
    const QString root = dir->path();
    QVERIFY(QDir().mkpath(root + QLatin1String("/opt/a")));
    QVERIFY(writeFile(root + QLatin1String("/opt/a/b"), "b\n"));
    QVERIFY(::symlink("/nonexistent/target", encoded(root + QLatin1String("/opt/dangling"))) == 0);
    // Relative sources are relative to the working directory.
    const QString saved = QDir::currentPath();
    QVERIFY(QDir::setCurrent(root));
    const QString archive = path(QStringLiteral("names.tar"));
    Tar tar(nullptr);
    Spies spies(&tar);
    // Each %1 in the source is replaced by the test directory before the call.
    const bool written =
            tar.createArchive(archive, {{QString(source).replace(QLatin1String("%1"), root), name}},
                              false, QString());
    // The working directory is restored before any check, because a failing QVERIFY returns early
    // and would otherwise leave later tests in root.
    QDir::setCurrent(saved);
    QVERIFY(written);
    QCOMPARE(texts(spies.error), QStringList());
    // The expected names drop the leading "/" of the directory, just as absolute sources lose it
    // in the archive.
    const QString stripped = root.mid(1);
    QStringList expected;
    for (const QString &entry : entries)
        expected.append(entry.contains(QLatin1String("%1")) ? entry.arg(stripped) : entry);
    QStringList actual = archiveEntries(archive);
    // The order inside a directory is the file system's.
    actual.sort();
    expected.sort();
    QCOMPARE(actual, expected);
}

// Three unnamed pairs produce one progress value and one "Adding ..." status each, and the status
// shows the file's last path component. The progress after each pair is its count over three (33,
// 66, 100), and there is no cancel and no error.
void tst_TarWriter::progressAndStatus()
{
    const QString root = dir->path();
    ArchiveSources sources;
    for (const char *name : {"first", "second", "third"}) {
        QVERIFY(writeFile(root + QLatin1Char('/') + QLatin1String(name), name));
        sources.append({root + QLatin1Char('/') + QLatin1String(name), QString()});
    }
    Tar tar(nullptr);
    Spies spies(&tar);
    QVERIFY(tar.createArchive(path(QStringLiteral("a.tar")), sources, false, QString()));
    QCOMPARE(progressValues(spies.progress), percentages({33, 66, 100}));
    QCOMPARE(texts(spies.status),
             QStringList({QStringLiteral("Adding first..."), QStringLiteral("Adding second..."),
                          QStringLiteral("Adding third...")}));
    QCOMPARE(spies.cancelled.size(), 0);
    QCOMPARE(spies.error.size(), 0);
}

// A counter handed in goes on from its value, as across several archives of one job.
void tst_TarWriter::sharedCounter()
{
    QVERIFY(writeFile(path(QStringLiteral("f")), "f"));
    // One file under four names gives four pairs.
    const ArchiveSources sources {{path(QStringLiteral("f")), QStringLiteral("f")},
                                  {path(QStringLiteral("f")), QStringLiteral("g")},
                                  {path(QStringLiteral("f")), QStringLiteral("h")},
                                  {path(QStringLiteral("f")), QStringLiteral("i")}};
    Tar tar(nullptr);
    Spies spies(&tar);
    // Starting at 1, the counter gains one per pair and ends at 5. Progress is the counter after
    // each pair over the four pairs: 2/4 = 50, 3/4 = 75, 4/4 = 100 and 5/4 = 125. It therefore
    // passes 100 when counting goes on from an earlier archive.
    int counter = 1;
    QVERIFY(tar.createArchive(path(QStringLiteral("a.tar")), sources, false, QString(), &counter));
    QCOMPARE(counter, 5);
    QCOMPARE(progressValues(spies.progress), percentages({50, 75, 100, 125}));
}

// After the first failure the remaining pairs are counted and reported but not written; what was
// written before stays a readable archive.
void tst_TarWriter::failureLeavesLaterPairsUnwritten()
{
    QVERIFY(writeFile(path(QStringLiteral("one")), "1"));
    QVERIFY(writeFile(path(QStringLiteral("three")), "3"));
    const QString missing = path(QStringLiteral("two"));
    const ArchiveSources sources {{path(QStringLiteral("one")), QStringLiteral("one")},
                                  {missing, QStringLiteral("two")},
                                  {path(QStringLiteral("three")), QStringLiteral("three")}};
    const QString archive = path(QStringLiteral("a.tar"));
    Tar tar(nullptr);
    Spies spies(&tar);
    // The second pair's source is missing. The call fails with one error naming it, yet all three
    // pairs still produce status and progress.
    QVERIFY(!tar.createArchive(archive, sources, false, QString()));
    QCOMPARE(texts(spies.error),
             QStringList {QStringLiteral("Error reading \"%1\": %1: Cannot stat: No such file "
                                         "or directory.")
                                  .arg(missing)});
    QCOMPARE(spies.status.size(), 3);
    QCOMPARE(progressValues(spies.progress), percentages({33, 66, 100}));
    // Only the first pair's entry is in the archive, and the archive still reads to its end
    // without an error line.
    QCOMPARE(archiveEntries(archive), QStringList {QStringLiteral("one file 1")});
}

// A cancel made before createArchive makes the call return false with one cancelled(), no status,
// no error and no archive file.
void tst_TarWriter::cancelBeforeStart()
{
    QVERIFY(writeFile(path(QStringLiteral("f")), "f"));
    const QString archive = path(QStringLiteral("a.tar"));
    Tar tar(nullptr);
    Spies spies(&tar);
    tar.cancel();
    QVERIFY(!tar.createArchive(archive, {{path(QStringLiteral("f")), QString()}}, true, QString()));
    QCOMPARE(spies.cancelled.size(), 1);
    QCOMPARE(spies.status.size(), 0);
    QCOMPARE(spies.error.size(), 0);
    QVERIFY(!entryExists(archive));
}

// A cancel that arrives while the second of three files is announced stops before that file:
// one cancelled(), no further progress, and the archive holds the first file, complete.
void tst_TarWriter::cancelBetweenPairs()
{
    ArchiveSources sources;
    for (const char *name : {"first", "second", "third"}) {
        QVERIFY(writeFile(path(QLatin1String(name)), name));
        sources.append({path(QLatin1String(name)), QLatin1String(name)});
    }
    const QString archive = path(QStringLiteral("a.tgz"));
    Tar tar(nullptr);
    Spies spies(&tar);
    // The tar is the connection's context and lives in this thread, so the slot runs inside
    // createArchive's status signal, before the second file is written.
    connect(&tar, &Tar::status, &tar, [&tar](const QString &text) {
        if (text == QLatin1String("Adding second..."))
            tar.cancel();
    });
    QVERIFY(!tar.createArchive(archive, sources, true, QString()));
    QCOMPARE(spies.cancelled.size(), 1);
    QCOMPARE(spies.error.size(), 0);
    // Only the first pair's progress, one of three, was reported.
    QCOMPARE(progressValues(spies.progress), percentages({33}));
    QCOMPARE(archiveEntries(archive), QStringList {QStringLiteral("first file 5")});
}

// A cancel from another thread while a file of 64 GiB (with no blocks on disk) is being added
// ends the call soon: neither the rest of the file nor the zeros that would complete its entry
// are written.
void tst_TarWriter::cancelDuringLargeFile()
{
    QVERIFY(writeFile(path(QStringLiteral("first")), "first"));
    // A sparse file of 64 GiB would take long to read, so a quick return shows that the cancel is
    // noticed while this file is being copied.
    QVERIFY(writeSparseFile(path(QStringLiteral("huge")), qint64(64) << 30));
    const ArchiveSources sources {{path(QStringLiteral("first")), QStringLiteral("first")},
                                  {path(QStringLiteral("huge")), QStringLiteral("huge")}};
    Tar tar(nullptr);
    Spies spies(&tar);
    // The semaphore is released from the status slot when the large file is announced. The other
    // thread waits on it, so the cancel lands during that file.
    QSemaphore started;
    connect(&tar, &Tar::status, &tar, [&started](const QString &text) {
        if (text == QLatin1String("Adding huge..."))
            started.release();
    });
    // cancel() is called from a second thread while createArchive runs in this one.
    std::thread canceller([&] {
        started.acquire();
        tar.cancel();
    });
    const bool written = tar.createArchive(path(QStringLiteral("a.tgz")), sources, true, QString());
    // The thread is joined before the checks, so it never outlives the tar and the semaphore it
    // refers to.
    canceller.join();
    QVERIFY(!written);
    // Neither the rest of the file nor the zeros that would complete its entry were written.
    QVERIFY(QFileInfo(path(QStringLiteral("a.tgz"))).size() < (1 << 20));
    QCOMPARE(spies.cancelled.size(), 1);
    QCOMPARE(spies.error.size(), 0);
    // Progress was reported for the first of the two pairs only.
    QCOMPARE(progressValues(spies.progress), percentages({50}));
}

// Each row gives the output path, the stub path (null for none), the source, the expected error
// text and, when not null, the bytes the output file must hold afterwards.
void tst_TarWriter::failures_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("stub");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("written");

    // %1 stands for the test's directory.
    QTest::newRow("missing stub") << QStringLiteral("%1/out") << QStringLiteral("%1/nostub")
                                  << QStringLiteral("%1/file")
                                  << QStringLiteral("Can't open \"%1/nostub\" for reading.")
                                  << QByteArray();
    QTest::newRow("stub is a directory")
            << QStringLiteral("%1/out") << QStringLiteral("%1/tree") << QStringLiteral("%1/file")
            << QStringLiteral("Error reading from \"%1/tree\".") << QByteArray();
    QTest::newRow("archive in a missing directory")
            << QStringLiteral("%1/missing/out") << QString() << QStringLiteral("%1/file")
            << QStringLiteral("Can't open \"%1/missing/out\" for writing.") << QByteArray();
    QTest::newRow("archive is a directory")
            << QStringLiteral("%1/tree") << QString() << QStringLiteral("%1/file")
            << QStringLiteral("Can't open \"%1/tree\" for writing.") << QByteArray();
    // The output and the stub are the same file. Opening it for writing is refused, and the stub
    // keeps its bytes.
    QTest::newRow("archive is its own stub")
            << QStringLiteral("%1/stub") << QStringLiteral("%1/stub") << QStringLiteral("%1/file")
            << QStringLiteral("Can't open \"%1/stub\" for writing.")
            << QByteArray("stub " + magic + QByteArray(8, '\0'));
    QTest::newRow("missing source")
            << QStringLiteral("%1/out") << QString() << QStringLiteral("%1/none")
            << QStringLiteral("Error reading \"%1/none\": %1/none: Cannot stat: No such file or "
                              "directory.")
            << QByteArray();
    // A bound Unix socket, made in failures(), is refused by the pax writer.
    QTest::newRow("socket among the sources")
            << QStringLiteral("%1/out") << QString() << QStringLiteral("%1/socket")
            << QStringLiteral("Failed to add \"%1/socket\": %1/socket: pax format cannot archive "
                              "sockets.")
            << QByteArray();
    // failures() passes an empty but non-null name for this row only, and that name is refused.
    QTest::newRow("empty name")
            << QStringLiteral("%1/out") << QString() << QStringLiteral("%1/file")
            << QStringLiteral("Failed to add \"%1/file\": the name in the archive is empty.")
            << QByteArray();
    // The output lies inside the directory being packed. The walk meets the output and refuses to
    // add the archive to itself.
    QTest::newRow("archive inside a directory source")
            << QStringLiteral("%1/tree/out.tar") << QString() << QStringLiteral("%1/tree")
            << QStringLiteral("Failed to add \"%1/tree/out.tar\": Can't add archive to itself.")
            << QByteArray();
}

void tst_TarWriter::failures()
{
    QFETCH(QString, archive);
    QFETCH(QString, stub);
    QFETCH(QString, source);
    QFETCH(QString, text);
    QFETCH(QByteArray, written);
    const QString root = dir->path();
    QVERIFY(QDir().mkpath(root + QLatin1String("/tree")));
    QVERIFY(writeFile(root + QLatin1String("/file"), "f"));
    QVERIFY(writeFile(root + QLatin1String("/stub"), "stub " + magic + QByteArray(8, '\0')));
    // A socket is a file-system object no tar format can hold.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = encoded(root + QLatin1String("/socket"));
    // The socket path must fit in sun_path with room for its terminating NUL, which the zeroed
    // address supplies.
    QVERIFY(size_t(socketPath.size()) < sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
    // Binding creates the socket's file-system entry at the path that the "socket" row uses as its
    // source.
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);

    Tar tar(nullptr);
    Spies spies(&tar);
    const QString archivePath = archive.arg(root);
    // An empty name is not the same as a null one. It counts as a given name, and it fails as an
    // empty name in the archive.
    const QString name =
            QTest::currentDataTag() == QByteArray("empty name") ? QLatin1String("") : QString();
    const bool made = tar.createArchive(archivePath, {{source.arg(root), name}}, false,
                                        stub.isNull() ? QString() : stub.arg(root));
    ::close(listener);
    QVERIFY(!made);
    QString expected = text.arg(root);
    // The entry's name in the archive is its path without the leading "/".
    if (expected.startsWith(QLatin1String("Failed to add")) && name.isNull())
        expected = text.arg(root.mid(1));
    QCOMPARE(texts(spies.error), QStringList {expected});
    QCOMPARE(spies.cancelled.size(), 0);
    // Rows that carry bytes check that the output still holds exactly those bytes.
    if (!written.isNull())
        QCOMPARE(contents(archivePath), written);
}

// writeSelfExtractingHeader copies a stub to an already open descriptor. A failing write, here on
// /dev/full, which reports no space, makes it return false with one error text.
void tst_TarWriter::headerWriteFailure()
{
    const QString stub = path(QStringLiteral("stub"));
    // A 32-byte stub with its marker at 16, so that only the write can fail.
    QVERIFY(writeFile(stub, QByteArray(16, 's') + magic + QByteArray(8, '\0')));
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    QVERIFY(full >= 0);
    Tar tar(nullptr);
    Spies spies(&tar);
    const bool written = tar.writeSelfExtractingHeader(full, stub);
    ::close(full);
    QVERIFY(!written);
    QCOMPARE(texts(spies.error),
             QStringList {QStringLiteral("Error writing self-extracting header.")});

    // The same through a descriptor that is open for reading only.
    const QString target = path(QStringLiteral("target"));
    QVERIFY(writeFile(target, QByteArray()));
    const int readOnly = ::open(encoded(target).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(readOnly >= 0);
    // A descriptor opened for reading only fails on its first write. That second failure brings
    // the errors to two, and the file stays empty.
    QVERIFY(!tar.writeSelfExtractingHeader(readOnly, stub));
    ::close(readOnly);
    QCOMPARE(spies.error.size(), 2);
    QCOMPARE(contents(target), QByteArray());
}

// A file that can be written but not given the archive's mode is refused before anything is
// written to it: it keeps what it held.
void tst_TarWriter::unwritableArchiveKeepsItsContents()
{
    // The case needs an archive file that belongs to one user and is written by another, and only
    // root can set it up.
    if (::getuid() != 0)
        QSKIP("Needs a file owned by another user, which only root can make");
    const QString archive = path(QStringLiteral("foreign.tar"));
    // Mode 0666 lets another user open the file for writing, but only its owner may change its
    // mode.
    QVERIFY(writeFile(archive, "precious", 0666));
    QVERIFY(writeFile(path(QStringLiteral("file")), "f", 0644));
    // The directory is opened to every user, so the call made through runUnprivilegedTar can reach
    // the files in it.
    QVERIFY(::chmod(encoded(dir->path()).constData(), 0777) == 0);
    bool ran = false;
    // The lambda's error texts come back as the returned list, and ran records whether the lambda
    // ran at all.
    const QStringList errors = runUnprivilegedTar(
            [&](Tar &tar, QStringList &) {
                tar.createArchive(archive, {{path(QStringLiteral("file")), QString()}}, true,
                                  QString());
            },
            &ran);
    QVERIFY(ran);
    QCOMPARE(errors,
             QStringList {QStringLiteral("Error setting permissions for \"%1\".").arg(archive)});
    // The refusal came before any write, so the file still holds its earlier bytes.
    QCOMPARE(contents(archive), QByteArray("precious"));
}

void tst_TarWriter::unreadableSource()
{
    const QString source = path(QStringLiteral("closed"));
    // A file of mode 0 cannot be opened by the other user, so the error names the source and the
    // system's reason.
    QVERIFY(writeFile(source, "secret", 0));
    QVERIFY(::chmod(encoded(dir->path()).constData(), 0777) == 0);
    const QString archive = path(QStringLiteral("out.tar"));
    QVERIFY(writeFile(archive, QByteArray(), 0666));
    bool ran = false;
    const QStringList errors = runUnprivilegedTar(
            [&](Tar &tar, QStringList &) {
                // The file is not the user's, so the mode cannot be set: a device path is
                // written without.
                tar.createArchive(QStringLiteral("/dev/null"), {{source, QStringLiteral("c")}},
                                  false, QString());
            },
            &ran);
    QVERIFY(ran);
    QCOMPARE(errors,
             QStringList {QStringLiteral("Failed to read \"%1\": Permission denied.").arg(source)});
}

// The kernel's attribute files claim a page and hold a line: what cannot be read is an error,
// not a run of zeros in a copy that looks whole.
void tst_TarWriter::sourceShorterThanItsSize()
{
    const QString source = QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled");
    const qint64 size = QFileInfo(source).size();
    const qint64 readable = contents(source).size();
    // The test skips unless a read returns some bytes, but fewer than the size the file reports.
    if (size <= readable || readable == 0)
        QSKIP("Needs a file of sysfs that is shorter than its size");
    Tar tar(nullptr);
    Spies spies(&tar);
    const QString archive = path(QStringLiteral("a.tar"));
    // The error gives the number of bytes read and the size the file claims.
    QVERIFY(!tar.createArchive(archive, {{source, QStringLiteral("enabled")}}, false, QString()));
    QCOMPARE(
            texts(spies.error),
            QStringList {QStringLiteral("Failed to read \"%1\": only %2 of %3 bytes could be read.")
                                 .arg(source)
                                 .arg(readable)
                                 .arg(size)});
}

// With 100 bytes, the first refused write comes when the archive is completed. With 1 MiB, it
// comes while the file's data is written, and the text names the entry.
void tst_TarWriter::completionFailures_data()
{
    QTest::addColumn<bool>("gzip");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("text");
    QTest::newRow("small plain archive, full disk at the end")
            << false << 100
            << QStringLiteral(
                       "Failed to complete \"/dev/full\": Write error: No space left on device.");
    QTest::newRow("small gzip archive, full disk at the end")
            << true << 100
            << QStringLiteral(
                       "Failed to complete \"/dev/full\": Write error: No space left on device.");
    QTest::newRow("large file, full disk while writing")
            << false << (1 << 20)
            << QStringLiteral("Failed to write \"big\": Write error: No space left on device.");
}

// A write that fails is a failure wherever it happens, the last one included: an archive whose
// end never reached the disk is not reported as written.
void tst_TarWriter::completionFailures()
{
    QFETCH(bool, gzip);
    QFETCH(int, size);
    QFETCH(QString, text);
    QVERIFY(writeFile(path(QStringLiteral("big")), QByteArray(size, 'b')));
    Tar tar(nullptr);
    Spies spies(&tar);
    // /dev/full can be opened, but every write to it fails with no space left on the device.
    QVERIFY(!tar.createArchive(QStringLiteral("/dev/full"),
                               {{path(QStringLiteral("big")), QStringLiteral("big")}}, gzip,
                               QString()));
    QCOMPARE(texts(spies.error), QStringList {text});
    // The device keeps its mode: only a regular file gets the archive's.
    QCOMPARE(modeOf(QStringLiteral("/dev/full")), mode_t(0666));
}

// The end of a compressed archive is written when the writer is closed; a disk that fills just
// then fails the archive (here, a file-size limit four bytes short of the whole).
void tst_TarWriter::finalFlushFailure()
{
    ArchiveSources sources;
    for (const char *name : {"one", "two", "three"}) {
        QVERIFY(writeFile(path(QLatin1String(name)), QByteArray(5000, name[0])));
        sources.append({path(QLatin1String(name)), QLatin1String(name)});
    }
    Tar tar(nullptr);
    // A first run without any limit gives the archive's full size. The limit set below is four
    // bytes short of it, so the writes fail only at the very end.
    QVERIFY(tar.createArchive(path(QStringLiteral("whole.tgz")), sources, true, QString()));
    const qint64 whole = QFileInfo(path(QStringLiteral("whole.tgz"))).size();
    const QString archive = path(QStringLiteral("cut.tgz"));
    // The limit is lowered for this process alone and only for the call: a child made by fork()
    // could not start the compressor's threads under ThreadSanitizer.
    rlimit saved;
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
    rlimit limited = saved;
    limited.rlim_cur = rlim_t(whole - 4);
    // SIGXFSZ is ignored so that a write past the limit fails with an error instead of ending the
    // process. Both the limit and the handler are restored right after the call.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous;
    QVERIFY(::sigaction(SIGXFSZ, &ignore, &previous) == 0);
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
    Tar limitedTar(nullptr);
    Spies spies(&limitedTar);
    const bool written = limitedTar.createArchive(archive, sources, true, QString());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    QVERIFY(!written);
    QCOMPARE(texts(spies.error),
             QStringList {QStringLiteral("Failed to complete \"%1\": Write error: File too large.")
                                  .arg(archive)});
    // The file keeps the bytes that fitted, exactly up to the limit.
    QCOMPARE(QFileInfo(archive).size(), whole - 4);
}

// %1 stands for the test directory, and the "a directory" row uses that directory itself as the
// stub. /dev/zero can be read without ever reaching an end.
void tst_TarWriter::unusableStubLeavesArchiveAlone_data()
{
    QTest::addColumn<QString>("stub");
    QTest::addColumn<QString>("text");
    QTest::newRow("missing") << QStringLiteral("%1/nostub")
                             << QStringLiteral("Can't open \"%1/nostub\" for reading.");
    QTest::newRow("a directory") << QStringLiteral("%1")
                                 << QStringLiteral("Error reading from \"%1\".");
    QTest::newRow("a device without end")
            << QStringLiteral("/dev/zero") << QStringLiteral("Error reading from \"/dev/zero\".");
}

// A stub that cannot serve is found out before the archive's file is touched: an older archive
// keeps its contents, a new one is not made.
void tst_TarWriter::unusableStubLeavesArchiveAlone()
{
    QFETCH(QString, stub);
    QFETCH(QString, text);
    stub = stub.arg(dir->path());
    text = text.arg(dir->path());
    QVERIFY(writeFile(path(QStringLiteral("file")), "f"));
    const QString old = path(QStringLiteral("old.run"));
    QVERIFY(writeFile(old, "the previous archive"));
    Tar tar(nullptr);
    Spies spies(&tar);
    const ArchiveSources sources {{path(QStringLiteral("file")), QStringLiteral("file")}};
    // One call targets an existing output and one a new path. The stub fails before either is
    // opened, so both calls give the same error and no file changes.
    QVERIFY(!tar.createArchive(old, sources, true, stub));
    QVERIFY(!tar.createArchive(path(QStringLiteral("new.run")), sources, true, stub));
    QCOMPARE(texts(spies.error), QStringList({text, text}));
    QCOMPARE(contents(old), QByteArray("the previous archive"));
    QVERIFY(!entryExists(path(QStringLiteral("new.run"))));

    // writeSelfExtractingHeader() on its own stops at the stub's size as well.
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    QVERIFY(sink >= 0);
    // Writes to /dev/null do not fail, so the false result comes from the stub alone.
    const bool copied = tar.writeSelfExtractingHeader(sink, stub);
    ::close(sink);
    QVERIFY(!copied);
}

// The listing holds the regular files and the working links below root. Links are listed
// themselves and not followed. Hidden entries, empty directories, the broken link and the fifo are
// left out.
void tst_TarWriter::listFilesOrderAndExclusions()
{
    const QString root = dir->path();
    const QByteArray r = encoded(root);
    QVERIFY(QDir().mkpath(root + QLatin1String("/Beta/inner")));
    QVERIFY(QDir().mkpath(root + QLatin1String("/empty")));
    QVERIFY(QDir().mkpath(root + QLatin1String("/.hiddendir")));
    QVERIFY(writeFile(r + "/alpha", "a"));
    QVERIFY(writeFile(r + "/Beta/inner/c", "c"));
    QVERIFY(writeFile(r + "/Beta/b", "b"));
    QVERIFY(writeFile(r + "/gamma", "g"));
    QVERIFY(writeFile(r + "/.hidden", "h"));
    QVERIFY(writeFile(r + "/.hiddendir/x", "x"));
    QVERIFY(::symlink("Beta", (r + "/dirlink").constData()) == 0);
    QVERIFY(::symlink("alpha", (r + "/filelink").constData()) == 0);
    QVERIFY(::symlink("nowhere", (r + "/broken").constData()) == 0);
    QVERIFY(::mkfifo((r + "/fifo").constData(), 0644) == 0);
    Tar tar(nullptr);
    Spies spies(&tar);
    // "alpha" comes before "Beta", so names are not ordered byte by byte.
    const QStringList expected {
            root + QLatin1String("/alpha"),        root + QLatin1String("/Beta/b"),
            root + QLatin1String("/Beta/inner/c"), root + QLatin1String("/dirlink"),
            root + QLatin1String("/filelink"),     root + QLatin1String("/gamma")};
    QCOMPARE(tar.listFiles(root), expected);
    // A root that does not exist gives an empty list and no cancelled().
    QCOMPARE(tar.listFiles(root + QLatin1String("/nonexistent")), QStringList());
    QCOMPARE(spies.cancelled.size(), 0);
}

// A cancel made before the call gives an empty list and one cancelled(), although the directory
// holds a file.
void tst_TarWriter::listFilesCancelled()
{
    QVERIFY(writeFile(path(QStringLiteral("a")), "a"));
    Tar tar(nullptr);
    Spies spies(&tar);
    tar.cancel();
    QCOMPARE(tar.listFiles(dir->path()), QStringList());
    QCOMPARE(spies.cancelled.size(), 1);
}

// A directory that cannot be read is reported, not taken for empty; the rest is listed.
void tst_TarWriter::listFilesUnreadableDirectory()
{
    const QString root = dir->path();
    // The root is opened to others and only locked is shut, so the other user can read the rest of
    // the tree.
    QVERIFY(::chmod(encoded(root).constData(), 0755) == 0);
    QVERIFY(writeFile(root + QLatin1String("/a"), "a"));
    QVERIFY(QDir().mkpath(root + QLatin1String("/locked")));
    QVERIFY(writeFile(root + QLatin1String("/locked/hidden"), "h"));
    QVERIFY(writeFile(root + QLatin1String("/z"), "z"));
    QVERIFY(lockDirectory(root + QLatin1String("/locked")));
    bool ran = false;
    const QStringList result = runUnprivilegedTar(
            [&](Tar &tar, QStringList &lines) {
                lines << tar.listFiles(root);
                lines << tar.listFiles(root + QLatin1String("/missing"));
            },
            &ran);
    // locked is made readable again so that its file is not left out of reach after the test.
    QVERIFY(::chmod(encoded(root + QLatin1String("/locked")).constData(), 0755) == 0);
    QVERIFY(ran);
    // The complaint about locked comes first, then the files the same walk still found. Last comes
    // the complaint about the missing root, whose listing is empty.
    QCOMPARE(result,
             QStringList({QStringLiteral("Can't read directory \"%1/locked\".").arg(root),
                          root + QLatin1String("/a"), root + QLatin1String("/z"),
                          QStringLiteral("Can't read directory \"%1/missing\".").arg(root)}));
}

// A cancel in the deepest directory of the walk, at its last entry, still makes the whole
// listing empty, with one cancelled().
void tst_TarWriter::listFilesCancelledInsideWalk()
{
    const QString root = dir->path();
    QVERIFY(::chmod(encoded(root).constData(), 0755) == 0);
    QVERIFY(writeFile(root + QLatin1String("/a"), "a"));
    QVERIFY(QDir().mkpath(root + QLatin1String("/z/locked")));
    QVERIFY(lockDirectory(root + QLatin1String("/z/locked")));
    bool ran = false;
    // The lambda turns both counts into text, which is the form in which its lines come back.
    const QStringList result = runUnprivileged(
            [&] {
                Tar tar(nullptr);
                int cancelled = 0;
                // Every error cancels the walk. The only error comes from z/locked, the deepest
                // directory and the last one reached, since a comes before z. Even so, a, which
                // was already found, is not returned.
                QObject::connect(&tar, &Tar::error, &tar, &Tar::cancel);
                QObject::connect(&tar, &Tar::cancelled, [&cancelled] { ++cancelled; });
                const QStringList files = tar.listFiles(root);
                return QStringList {QStringLiteral("files %1").arg(files.size()),
                                    QStringLiteral("cancelled %1").arg(cancelled)};
            },
            &ran);
    QVERIFY(::chmod(encoded(root + QLatin1String("/z/locked")).constData(), 0755) == 0);
    QVERIFY(ran);
    QCOMPARE(result, QStringList({QStringLiteral("files 0"), QStringLiteral("cancelled 1")}));
}

// A path counts only when it equals a source exactly. Names don't count, case is not folded, a
// trailing slash makes a difference, and an empty path matches nothing.
void tst_TarWriter::containsSourceCases_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("contained");
    QTest::newRow("source of a named pair") << QStringLiteral("/opt/a") << true;
    QTest::newRow("source of an unnamed pair") << QStringLiteral("/opt/b") << true;
    QTest::newRow("a name, not a source") << QStringLiteral("a") << false;
    QTest::newRow("differs in case") << QStringLiteral("/OPT/a") << false;
    QTest::newRow("differs by a slash") << QStringLiteral("/opt/a/") << false;
    QTest::newRow("empty") << QString() << false;
}

void tst_TarWriter::containsSourceCases()
{
    QFETCH(QString, path);
    QFETCH(bool, contained);
    const ArchiveSources sources {{QStringLiteral("/opt/a"), QStringLiteral("a")},
                                  {QStringLiteral("/opt/b"), QString()}};
    QCOMPARE(containsSource(sources, path), contained);
    // An empty list contains no path.
    QVERIFY(!containsSource(ArchiveSources(), path));
}

// The Qt Test entry point runs the slots with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(tst_TarWriter)
#include "tst_tarwriter.moc"
