/*
 * Tests the tar payload reader, the tree writer, the tree check, the SHA-256 code and removeTree
 * against archives built here byte by byte or made by GNU tar and gzip. The helpers in the first
 * namespace write ustar, pax and GNU headers by hand. feed() hands the bytes to a PayloadReader in
 * pieces of a chosen size, and the reader passes each entry on to a sink: a Recorder or Counter
 * kept in memory, a TreeWriter on a directory descriptor, or a TreeCheck. Each test then compares
 * the sink's lines, the written tree as describe() sees it, the counters, or the exact error text.
 * The same archive is often fed in several piece sizes and to both writer and check, and the
 * verdict must match in every case.
 */
#include "payloadreader.h"
#include "sha256.h"
#include "treecheck.h"
#include "treewriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The header's checksum made right again after a change.
QByteArray withChecksum(QByteArray block)
{
    // The checksum counts its own eight bytes as spaces, so they are blanked before summing;
    // otherwise a stale checksum would add into the new one.
    block.replace(148, 8, QByteArray(8, ' '));
    // Each byte counts as unsigned, so a byte above 0x7f adds 128 to 255 and never a negative
    // value.
    int sum = 0;
    for (const char c : block)
        sum += static_cast<unsigned char>(c);
    // Six octal digits, a NUL and a space fill the eight bytes. An all-zero block with the blanked
    // field sums to 8 × 32 = 256, which is written as "000400\0 ".
    block.replace(148, 8, QByteArray::number(sum, 8).rightJustified(6, '0') + '\0' + ' ');
    return block;
}

// A ustar header with a correct checksum (unless broken), as the tests need them.
QByteArray header(const QByteArray &name, char type, qint64 size, int mode = 0644,
                  const QByteArray &link = QByteArray(), const QByteArray &prefix = QByteArray())
{
    // Every field the tests leave unset stays zero, which a reader takes as empty.
    QByteArray block(512, '\0');
    // Only 100 bytes fit the name field; longer names come from pax records, GNU long names or the
    // prefix field.
    block.replace(0, qMin(name.size(), 100), name.left(100));
    // 0644 becomes "0000644\0": seven octal digits and a NUL.
    block.replace(100, 8, QByteArray::number(mode, 8).rightJustified(7, '0') + '\0');
    // Owner and group ids are both zero in every header built here.
    block.replace(108, 8, QByteArray("0000000") + '\0');
    block.replace(116, 8, QByteArray("0000000") + '\0');
    // Eleven octal digits and a NUL, so 3 becomes "00000000003\0". Sizes beyond that field are
    // tried through pax records or the base-256 form in refusals_data.
    block.replace(124, 12, QByteArray::number(size, 8).rightJustified(11, '0') + '\0');
    // Every header gets the same fixed modification time.
    block.replace(136, 12, QByteArray("14000000000") + '\0');
    block[156] = type;
    // The link target field, used by symbolic and hard links, holds up to 100 bytes.
    block.replace(157, qMin(link.size(), 100), link.left(100));
    // The ustar magic with its NUL, followed by the version "00", at offset 257.
    block.replace(257, 8,
                  QByteArray("ustar\0"
                             "00",
                             8));
    // The ustar prefix joins the name with a slash between them, which allows names longer than
    // the 100-byte name field.
    block.replace(345, qMin(prefix.size(), 155), prefix.left(155));
    // The checksum is computed last, because it covers every other byte of the header.
    return withChecksum(block);
}

QByteArray padded(const QByteArray &data)
{
    // Pads to the next 512-byte boundary: 3 bytes get 509 zeros. The outer % 512 leaves 512 bytes
    // and empty data unpadded.
    return data + QByteArray((512 - data.size() % 512) % 512, '\0');
}

// A regular file entry of type '0': its header followed by the contents in whole blocks.
QByteArray file(const QByteArray &name, const QByteArray &contents, int mode = 0644)
{
    return header(name, '0', contents.size(), mode) + padded(contents);
}

// Builds one extended header of type 'x', whose records apply to the entry that follows it.
QByteArray pax(const QList<QPair<QByteArray, QByteArray>> &records)
{
    QByteArray data;
    for (const auto &record : records) {
        // A record reads "length key=value\n"; the body is everything after the length digits.
        const QByteArray body = ' ' + record.first + '=' + record.second + '\n';
        // The length counts its own digits.
        int length = body.size() + 1;
        // The length is raised until it matches its own digit count. For " path=x\n" (8 bytes) the
        // first guess of 9 already fits, giving "9 path=x\n". A 9-byte body starts at 10, but 2
        // digits plus 9 bytes is 11, so the loop settles on 11.
        while (QByteArray::number(length).size() + body.size() != length)
            ++length;
        data += QByteArray::number(length) + body;
    }
    return header("PaxHeader", 'x', data.size()) + padded(data);
}

// The end marker is two zero blocks.
const QByteArray end(1024, '\0');

QByteArray gzip(const QByteArray &data)
{
    QProcess process;
    // -n leaves the name and time out of the gzip header, so the same input always compresses to
    // the same bytes. -c writes the result to the standard output read below.
    process.start(QStringLiteral("gzip"), {QStringLiteral("-c"), QStringLiteral("-n")});
    process.waitForStarted();
    process.write(data);
    process.closeWriteChannel();
    process.waitForFinished(30000);
    return process.readAllStandardOutput();
}

// What a sink saw, one line an entry and the contents' digest per file.
class Recorder : public PayloadSink
{
public:
    // Writes one line for each entry: its type value, path, target (empty for most entries, which
    // leaves two spaces) and mode in octal.
    bool entry(const PayloadEntry &entry) override
    {
        lines << QStringLiteral("%1 %2 %3 %4")
                         .arg(entry.type)
                         .arg(QString::fromStdString(entry.path))
                         .arg(QString::fromStdString(entry.target))
                         .arg(entry.mode, 0, 8);
        // Cleared here, so the summary in endFile covers only this file's data.
        contents.clear();
        return true;
    }
    bool data(const char *bytes, std::size_t size) override
    {
        // Collects the data however the reader splits it between calls.
        contents.append(bytes, int(size));
        return true;
    }
    bool endFile() override
    {
        // Appends the first eight bytes of the contents in hex and the byte count, so "abc" adds
        // "616263 3". It extends the line that entry() wrote last, so it relies on entry() coming
        // first.
        lines.last() += QLatin1Char(' ') + QString::fromLatin1(contents.toHex().left(16)) +
                QStringLiteral(" %1").arg(contents.size());
        return true;
    }
    // The recorder never refuses, so every failure in its tests is the reader's own.
    std::string error() const override { return std::string(); }
    QStringList lines;
    QByteArray contents;
};

// Feeds the bytes in pieces of the given size (the whole at once for 0).
bool feed(PayloadReader &reader, const QByteArray &bytes, int piece)
{
    // A piece of 0 or less means the whole archive at once; qMax keeps the step at 1 for empty
    // input, so the loop still ends.
    if (piece <= 0)
        piece = qMax(1, bytes.size());
    // The last piece takes what is left: 1030 bytes in pieces of 513 go as 513, 513 and 4.
    for (int at = 0; at < bytes.size(); at += piece)
        if (!reader.feed(reinterpret_cast<const unsigned char *>(bytes.constData()) + at,
                         std::size_t(qMin(piece, bytes.size() - at))))
            return false;
    // finish() runs only after every piece was accepted; the first refused piece ends the feeding.
    return reader.finish();
}

// Every entry below root: kind, mode, contents' digest or link target.
QStringList describe(const QString &root)
{
    QStringList lines;
    // Hidden and system entries are listed too, so nothing a tree holds escapes the comparison.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info;
        ::lstat(QFile::encodeName(path).constData(), &info);
        // Only the permission bits are kept, in octal, together with the path relative to root.
        QString line = QDir(root).relativeFilePath(path) +
                QStringLiteral(" %1").arg(info.st_mode & 07777, 0, 8);
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            // readlink adds no NUL, so the returned length bounds the text, and a failure (-1) is
            // clamped to an empty target.
            const ssize_t length =
                    ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            // A link's line is rebuilt to hold its target in place of its mode.
            line = QDir(root).relativeFilePath(path) + QStringLiteral(" link ") +
                    QString::fromLocal8Bit(target, int(qMax<ssize_t>(length, 0)));
        } else if (S_ISDIR(info.st_mode)) {
            line += QStringLiteral(" dir");
        } else {
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            // A file is described by its contents' SHA-256 and its link count, so a hard link
            // shows as count 2 under both of its names.
            line += QStringLiteral(" file %1 links %2")
                            .arg(QString::fromLatin1(
                                    QCryptographicHash::hash(f.readAll(),
                                                             QCryptographicHash::Sha256)
                                            .toHex()))
                            .arg(info.st_nlink);
        }
        lines << line;
    }
    // Sorting makes the result independent of the order in which the directory is walked.
    lines.sort();
    return lines;
}

bool writeFile(const QString &path, const QByteArray &data, int mode)
{
    // Creates the missing parent directories first; that step's failure is not checked here.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return false;
    f.close();
    // chmod runs after writing, so the mode asked for is the one the file keeps, whatever the
    // process's file mask.
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

bool run(const QString &program, const QStringList &arguments, const QString &directory)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(program, arguments);
    // Counts as success only a normal exit with code 0 within a minute.
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
            process.exitCode() == 0;
}

} // namespace

class tst_PayloadReader : public QObject
{
    Q_OBJECT

private slots:
    void gnuTarArchives_data();
    void gnuTarArchives();
    void entriesAsTheyCome();
    void refusals_data();
    void refusals();
    void limits_data();
    void limits();
    void unpackedCount_data();
    void unpackedCount();
    void linksFollowedOnce_data();
    void linksFollowedOnce();
    void fullDisk();
    void sha256_data();
    void sha256();
    void removeTreeFollowsNoLink();
};

void tst_PayloadReader::gnuTarArchives_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("compressed");
    QTest::addColumn<int>("piece");
    QTest::addColumn<bool>("twoMembers");

    // Whole input, one byte at a time, and odd piece sizes make every header and data block arrive
    // split in different places.
    QTest::newRow("pax, gzip, whole") << "pax" << true << 0 << false;
    QTest::newRow("pax, gzip, one byte at a time") << "pax" << true << 1 << false;
    // The compressed stream is two gzip members back to back, and the reader must carry on into
    // the second one.
    QTest::newRow("pax, two gzip members, 7-byte pieces") << "pax" << true << 7 << true;
    // 513-byte pieces put each block boundary at a different place in every piece.
    QTest::newRow("gnu long names, plain, 513-byte pieces") << "gnu" << false << 513 << false;
    QTest::newRow("ustar prefixes, plain, whole") << "ustar" << false << 0 << false;
}

// Archives made by GNU tar in each of its formats, read in pieces of any size and written by
// the tree writer: the same files, modes, contents and links as the tree they were made from.
void tst_PayloadReader::gnuTarArchives()
{
    QFETCH(QString, format);
    QFETCH(bool, compressed);
    QFETCH(int, piece);
    QFETCH(bool, twoMembers);

    QTemporaryDir directory;
    const QString source = directory.filePath(QStringLiteral("source"));
    // ustar names are at most 155 + 100 bytes with a slash between.
    const QString longName = QString(format == QLatin1String("ustar") ? 90 : 150, QLatin1Char('n'));
    QVERIFY(writeFile(source + QStringLiteral("/bin/tool"), "#!/bin/sh\necho tool\n", 0755));
    QVERIFY(writeFile(source + QStringLiteral("/doc/empty"), QByteArray(), 0640));
    // 300,003 bytes span many blocks and, in the gzip rows, many pieces of output.
    QVERIFY(writeFile(source + QStringLiteral("/doc/large"), QByteArray(300000, 'x') + "end",
                      0644));
    QVERIFY(writeFile(source + QStringLiteral("/deep/") + longName + QStringLiteral("/") + longName,
                      "long", 0600));
    QVERIFY(QDir().mkpath(source + QStringLiteral("/empty-directory")));
    // A relative symbolic link that leads to a file inside the tree, so it has to be accepted.
    QVERIFY(QFile::link(QStringLiteral("../doc/large"),
                        source + QStringLiteral("/bin/large-link")));
    // A second name for bin/tool. tar stores it as a hard link entry, and describe() expects link
    // count 2 in the target as in the source.
    QVERIFY(::link(QFile::encodeName(source + QStringLiteral("/bin/tool")).constData(),
                   QFile::encodeName(source + QStringLiteral("/bin/tool-again")).constData()) == 0);

    const QString archive = directory.filePath(QStringLiteral("archive.tar"));
    // -C source with "." makes every name relative, each starting with "./".
    QVERIFY(run(QStringLiteral("tar"),
                {QStringLiteral("--format=") + format, QStringLiteral("-cf"), archive,
                 QStringLiteral("-C"), source, QStringLiteral(".")},
                directory.path()));
    QFile archiveFile(archive);
    QVERIFY(archiveFile.open(QIODevice::ReadOnly));
    QByteArray bytes = archiveFile.readAll();
    if (compressed)
        bytes = twoMembers ? gzip(bytes.left(bytes.size() / 3)) + gzip(bytes.mid(bytes.size() / 3))
                           : gzip(bytes);

    const QString target = directory.filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));
    // The writer works only through this directory descriptor.
    const int root = ::open(QFile::encodeName(target).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(root >= 0);
    bool done = false;
    {
        TreeWriter writer(root, 022);
        PayloadReader reader(writer);
        // finish() runs only when reading succeeded; the error shown is the reader's.
        done = feed(reader, bytes, piece) && writer.finish();
        QVERIFY2(done, reader.error().c_str());
        // Whether the input was compressed is worked out from the bytes alone.
        QCOMPARE(reader.compressed(), compressed);
    }
    ::close(root);
    // The root directory itself is the extraction's own, whatever mode the source had.
    QCOMPARE(describe(target), describe(source));
}

// What the reader hands on, entry by entry, from an archive written here: pax overrides for
// names, link targets and sizes, "./" and repeated slashes forgiven, the top skipped.
void tst_PayloadReader::entriesAsTheyCome()
{
    // "./" is the top and is skipped, "./a//b/" must come out as "a/b", and the first pax path
    // replaces "short-name". The trailing 4 KiB of zeros after the end marker must be accepted.
    const QByteArray bytes = header("./", '5', 0, 0755) + header("./a//b/", '5', 0, 0700) +
            pax({{"path", QByteArray(200, 'p')}, {"mtime", "1700000000.5"}}) +
            file("short-name", "contents of a long-named file", 0751) +
            pax({{"linkpath", "../" + QByteArray(120, 't')}}) + header("a/b/link", '2', 0, 0777) +
            header("a/hard", '1', 0, 0644, "short-name") + header("x", '0', 3, 0644) +
            padded("abc") + end + QByteArray(4096, '\0');
    Recorder recorder;
    PayloadReader reader(recorder);
    // Pieces of 100 bytes split every 512-byte header across several calls.
    QVERIFY2(feed(reader, bytes, 100), reader.error().c_str());
    // 29 is the length of "contents of a long-named file"; the hex is its first eight bytes.
    QCOMPARE(recorder.lines,
             QStringList({QStringLiteral("1 a/b  700"),
                          QString::number(PayloadEntry::File) + QLatin1Char(' ') +
                                  QString(200, QLatin1Char('p')) +
                                  QStringLiteral("  751 636f6e74656e7473 29"),
                          QStringLiteral("2 a/b/link ../") + QString(120, QLatin1Char('t')) +
                                  QStringLiteral(" 777"),
                          QStringLiteral("3 a/hard short-name 644"),
                          QStringLiteral("0 x  644 616263 3")}));
}

void tst_PayloadReader::refusals_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");

    // Builds the message expected for any name that leaves the directory written in.
    const auto outside = [](const char *name) {
        return QStringLiteral(
                       "an entry's name \"%1\" leads outside the directory it is unpacked in")
                .arg(QString::fromUtf8(name));
    };
    QTest::newRow("absolute name") << file("/etc/planted", "x") + end << outside("/etc/planted");
    QTest::newRow("climbing name")
            << file("a/../../planted", "x") + end << outside("a/../../planted");
    QTest::newRow("pax path climbing")
            << pax({{"path", "../planted"}}) + file("harmless", "x") + end << outside("../planted");
    // A GNU long name entry ('L'): its data replaces the next entry's name. Size 11 is
    // "../planted" plus the NUL that the padding supplies.
    QTest::newRow("GNU long name climbing")
            << header("././@LongLink", 'L', 11) + padded("../planted") + file("harmless", "x") + end
            << outside("../planted");
    QTest::newRow("symbolic link climbing")
            << header("d/l", '2', 0, 0777, "../../planted") + end
            << "the symbolic link \"d/l\" leads outside the directory it is unpacked in";
    QTest::newRow("symbolic link absolute") << header("l", '2', 0, 0777, "/etc") +
                    end << "the symbolic link \"l\" leads outside the directory it is unpacked in";
    // The link itself is allowed, since "sub" is inside, but writing through it is refused.
    QTest::newRow("file through a symbolic link") << header("sub", '5', 0, 0755) +
                    header("l", '2', 0, 0777, "sub") + file("l/x", "x") +
                    end << "\"l\" is not a directory";
    QTest::newRow("file through a file")
            << file("f", "x") + file("f/x", "x") + end << "\"f\" is not a directory";
    QTest::newRow("hard link to nothing before") << header("h", '1', 0, 0644, "missing") + end
                                                 << "the hard link \"h\" names no file before it";
    // A hard link may only name an earlier regular file; naming a symbolic link gets the same
    // message as naming nothing.
    QTest::newRow("hard link to a symbolic link")
            << header("l", '2', 0, 0777, "x") + header("h", '1', 0, 0644, "l") + end
            << "the hard link \"h\" names no file before it";
    QTest::newRow("hard link climbing") << header("h", '1', 0, 0644, "../planted") +
                    end << "the hard link \"h\" leads outside the directory it is unpacked in";
    QTest::newRow("file twice") << file("f", "x") + file("f", "y") + end
                                << "\"f\" appears twice in the archive";
    // A file and a directory of the same name count as the name appearing twice, in either order.
    QTest::newRow("file where a directory was") << header("d", '5', 0, 0755) + file("d", "y") + end
                                                << "\"d\" appears twice in the archive";
    QTest::newRow("directory where a file was") << file("d", "y") + header("d", '5', 0, 0755) + end
                                                << "\"d\" appears twice in the archive";
    // 256 bytes in one part of a name is one more than the 255 given in the message.
    QTest::newRow("a part of a name longer than a file system takes")
            << pax({{"path", "d/" + QByteArray(256, 'n')}}) + file("x", "y") + end
            << QStringLiteral("an entry's name \"d/%1\" has a part longer than 255 bytes")
                       .arg(QString(256, QLatin1Char('n')));
    QTest::newRow("hard link to a name too long to exist")
            << pax({{"linkpath", QByteArray(300, 'n')}}) + header("h", '1', 0, 0644) + end
            << "the hard link \"h\" names no file before it";
    QByteArray damaged = file("f", "x") + end;
    // Changes a name byte after the checksum was computed, so the checksum no longer matches.
    damaged[3] = 'X';
    QTest::newRow("header checksum")
            << damaged << "an entry's header is damaged (its checksum does not match)";
    QTest::newRow("not a tar archive") << QByteArray(2048, 'A') << "an entry's header is damaged";
    QByteArray base256 = header("f", '0', 0);
    // The size field is rewritten in the base-256 form with a value no file reaches, and the
    // checksum is redone below so that only the size is wrong.
    base256.replace(124, 12, QByteArray("\x80\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12));
    QTest::newRow("size beyond any file")
            << withChecksum(base256) + end << "an entry's header is damaged";
    // Type '3' is a character device in ustar.
    QTest::newRow("device") << header("dev", '3', 0) + end
                            << "an entry is of a type the installer does not ship (type '3')";
    // 2 << 20 is 2,097,152 bytes; the row expects the header to be refused from its stated size,
    // before that much data could arrive.
    QTest::newRow("extended header too large") << header("PaxHeader", 'x', 2 << 20) +
                    QByteArray(4096, '\0') << "an extended header is too large";
    // The record says 5 bytes but takes 9.
    QTest::newRow("extended record of the wrong length")
            << header("PaxHeader", 'x', 9) + padded("5 path=x\n") + file("f", "x") + end
            << "an extended header is damaged";
    QTest::newRow("extended header before the end")
            << pax({{"path", "x"}}) + end << "an extended header is followed by no entry";
    QTest::newRow("no end marker") << file("f", "x") << "the archive ends before its end marker";
    QTest::newRow("ends inside an entry")
            << header("f", '0', 1000) + QByteArray(10, 'x') << "the archive ends inside an entry";
    QTest::newRow("data after the end") << file("f", "x") + end + "more"
                                        << "there is data after the end of the archive";
    QTest::newRow("entry after one zero block") << QByteArray(512, '\0') + file("f", "x") + end
                                                << "the archive goes on after an end marker";
    // An empty payload is refused in its own words, not as a missing end marker.
    QTest::newRow("empty payload") << QByteArray() << "the payload is empty";
    // d/l leads to the top; m, through d/l/.., leads to the top's parent. m is named in the error,
    // n not at all.
    QTest::newRow("symbolic links that lead out together") << header("d", '5', 0, 0755) +
                    header("d/l", '2', 0, 0777, "..") + header("m", '2', 0, 0777, "d/l/..") +
                    header("n", '2', 0, 0777, "m/planted") +
                    end << "the symbolic link \"m\" leads outside the directory it is unpacked in";
    // "nothing" does not exist, yet the row expects the walk to go on through it: ".." returns to
    // the top, and the second ".." leaves it.
    QTest::newRow("a link that leads nowhere yet, and would lead out")
            << header("p", '2', 0, 0777, ".") +
                    header("x", '2', 0, 0777, "p/nothing/../../planted") + end
            << "the symbolic link \"x\" leads outside the directory it is unpacked in";
    QTest::newRow("links in a loop")
            << header("a", '2', 0, 0777, "b") + header("b", '2', 0, 0777, "a") + end
            << "the symbolic link \"a\" goes through more links than the system follows";
    QTest::newRow("C1 control, direction override and bad UTF-8 in a name")
            << file("\xc3\xa9\xc2\x9b\xe2\x80\xae\xff/../../planted", "x") + end
            << outside("\xc3\xa9??"
                       "?/../../planted");
    QTest::newRow("name too long") << pax({{"path", QByteArray(1025, 'n')}}) + file("short", "x") +
                    end << "an entry's name is longer than 1024 bytes";
    QTest::newRow("link target too long")
            << pax({{"linkpath", QByteArray(1025, 't')}}) + header("l", '2', 0, 0777) + end
            << "an entry's name is longer than 1024 bytes";
    // A newline and an escape, which could rewrite a terminal, come out as '?'.
    QTest::newRow("control characters in a name")
            << file("a\nb\x1b[2J/../../planted", "x") + end << outside("a?b?[2J/../../planted");
    QByteArray method = gzip(file("f", "x") + end);
    // Byte 2 of a gzip header is the compression method, and 9 is not one that gzip defines.
    method[2] = 9;
    QTest::newRow("gzip header damaged")
            << method << "the compressed data is damaged (unknown compression method)";
    const QByteArray whole = gzip(file("f", QByteArray(5000, 'x')) + end);
    // Drops the last 4 bytes of the member, the length that closes every gzip member.
    QTest::newRow("gzip cut short")
            << whole.left(whole.size() - 4) << "the compressed data ends early";
    // Bytes after a member are read as the start of another member, whose header is then wrong.
    QTest::newRow("gzip followed by garbage")
            << whole + "garbage"
            << "the compressed data is damaged (incorrect header check)";
}

// Each archive is refused with its reason, and nothing lands outside the directory written in:
// the planted names would be beside it.
void tst_PayloadReader::refusals()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);

    QTemporaryDir directory;
    // Refused names climb to "../planted". Writing into target/inner puts anything that escapes
    // beside inner, where the final checks can see it.
    const QString target = directory.filePath(QStringLiteral("target/inner"));
    QVERIFY(QDir().mkpath(target));
    const int root = ::open(QFile::encodeName(target).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(root >= 0);
    // Only the whole-archive pass writes into target/inner; the other piece sizes use fresh
    // directories, so an entry written by one pass can't clash with the next pass.
    for (const int piece : {0, 1, 511}) {
        QTemporaryDir clean;
        const int fresh =
                ::open(QFile::encodeName(clean.path()).constData(), O_RDONLY | O_DIRECTORY);
        TreeWriter writer(piece == 0 ? root : fresh, 022);
        PayloadReader reader(writer);
        const bool read = feed(reader, bytes, piece);
        // What only the whole written tree shows is found by the writer at its end.
        QVERIFY(!(read && writer.finish()));
        QCOMPARE(QString::fromStdString(read ? writer.error() : reader.error()), error);
        // A refusal is about the archive, not a failure of the system.
        QVERIFY(!writer.systemFailure());
        // The check that writes nothing (--check, --list) says the same.
        TreeCheck check;
        PayloadReader checking(check);
        const bool checkRead = feed(checking, bytes, piece);
        QVERIFY(!(checkRead && check.finish()));
        QCOMPARE(QString::fromStdString(checkRead ? check.error() : checking.error()), error);
        // A failed reader stays failed.
        if (!read)
            QVERIFY(!reader.feed(reinterpret_cast<const unsigned char *>(end.constData()), 512));
        ::close(fresh);
    }
    ::close(root);
    // Only target remains beside target/inner's parent, and only inner inside target: nothing
    // escaped.
    QCOMPARE(QDir(directory.path())
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList {QStringLiteral("target")});
    QCOMPARE(QDir(directory.filePath(QStringLiteral("target")))
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList {QStringLiteral("inner")});
    QVERIFY(!QFileInfo::exists(QStringLiteral("/etc/planted")));
}

// Counts what it is handed, keeping nothing: for archives too large to keep.
class Counter : public PayloadSink
{
public:
    // The comma operator counts and then returns true.
    bool entry(const PayloadEntry &) override { return ++entries, true; }
    bool data(const char *, std::size_t) override { return true; }
    bool endFile() override { return true; }
    std::string error() const override { return std::string(); }
    qint64 entries = 0;
};

void tst_PayloadReader::limits_data()
{
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<int>("units");
    QTest::addColumn<QString>("error");
    // A million entries are taken; the next is refused.
    QTest::newRow("a million entries and one") << header("d", '5', 0, 0755) << 1000001
                                               << "the archive holds more entries than a "
                                                  "distribution does";
    QTest::newRow("a million entries") << header("d", '5', 0, 0755) << 1000000 << QString();
    // Names of 1,000 bytes (in parts a file system takes): 64 MiB of them are 67,109 entries.
    // Ten thousand symbolic links are taken; the next is refused.
    QTest::newRow("ten thousand symbolic links and one")
            << header("l", '2', 0, 0777, "x") << 10001
            << "the archive holds more symbolic links than a distribution does (more than 10000)";
    QTest::newRow("ten thousand symbolic links")
            << header("l", '2', 0, 0777, "x") << 10000 << QString();
    // Each unit is a 1000-byte GNU long name in five 199-byte parts plus a directory. 67,109 ×
    // 1000 = 67,109,000 bytes passes 64 MiB (67,108,864), while 67,108 units would stay under it.
    QTest::newRow("64 MiB of names and more")
            << header("././@LongLink", 'L', 1000) +
                    padded((QByteArray(199, 'n') + '/').repeated(5)) + header("x", '5', 0, 0755)
            << 67109 << "the archive holds more entries than a distribution does";
}

// What keeps memory bounded whatever the archive claims: the number of entries and the bytes
// of their names. The archive is fed as it is made, never held whole.
void tst_PayloadReader::limits()
{
    QFETCH(QByteArray, unit);
    QFETCH(int, units);
    QFETCH(QString, error);
    Counter counter;
    PayloadReader reader(counter);
    // Batches of 1024 units keep memory small while the reader sees the whole stream.
    const QByteArray batch = unit.repeated(1024);
    bool fed = true;
    for (int done = 0; fed && done < units; done += 1024) {
        // The last batch holds only the units that are left.
        const QByteArray piece = units - done >= 1024 ? batch : unit.repeated(units - done);
        fed = reader.feed(reinterpret_cast<const unsigned char *>(piece.constData()),
                          std::size_t(piece.size()));
    }
    // The end marker and finish() run only if every batch was accepted.
    if (fed)
        fed = reader.feed(reinterpret_cast<const unsigned char *>(end.constData()), 1024) &&
                reader.finish();
    QCOMPARE(QString::fromStdString(reader.error()), error);
    // An empty expected error means the whole stream must be accepted.
    QCOMPARE(fed, error.isEmpty());
}

// What the entries take unpacked, as the record bounds it: a block of 4 KiB for every entry and
// for every directory that a path brings and no entry named before, and a file's data in whole
// blocks. A limit one byte short refuses the last entry before it is handed on; the count itself
// is the limit that passes.
void tst_PayloadReader::unpackedCount_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<quint64>("expected");
    QTest::addColumn<QString>("last");

    const quint64 block = 4096;
    QTest::newRow("an empty file") << file("a", "") << block << "a";
    // One block for the entry and one for its single byte.
    QTest::newRow("a byte") << file("a", "x") << 2 * block << "a";
    QTest::newRow("a block exactly") << file("a", QByteArray(4096, 'x')) << 2 * block << "a";
    // 4097 bytes need two data blocks, plus one for the entry.
    QTest::newRow("a block and a byte") << file("a", QByteArray(4097, 'x')) << 3 * block << "a";
    // d, e and f take a block each, and f's byte a fourth.
    QTest::newRow("a file two directories down") << file("d/e/f", "x") << 4 * block << "d/e/f";
    // d/e/f takes 4; d/e/g adds g and its data, 2; d/h adds h and its data, 2. That makes 8.
    QTest::newRow("directories brought once")
            << file("d/e/f", "x") + file("d/e/g", "x") + file("d/h", "x") << (2 + 2 + 2 + 2) * block
            << "d/h";
    QTest::newRow("a directory named, then a file in it")
            << header("d/", '5', 0, 0755) + file("d/f", "") << 2 * block << "d/f";
    // f's path brings d first (2 blocks); naming d afterwards still costs its own block, 3 in all.
    QTest::newRow("a directory named after a file brought it")
            << file("d/f", "") + header("d", '5', 0, 0755) << 3 * block << "d";
    QTest::newRow("links and hard links: a block each")
            << file("a", "x") + header("l", '2', 0, 0777, "a") + header("h", '1', 0, 0644, "a")
            << 4 * block << "h";
    // The pax size of 5000 needs two data blocks, the path brings p and q. The zero size in the
    // header does not count.
    QTest::newRow("pax sizes count, the headers do not")
            << pax({{"size", "5000"}, {"path", "p/q"}}) + header("x", '0', 0) +
                    padded(QByteArray(5000, 'y'))
            << 4 * block << "p/q";
    QTest::newRow("the top directory takes nothing")
            << header("./", '5', 0, 0755) + file("./a", "") << block << "a";
}

void tst_PayloadReader::unpackedCount()
{
    QFETCH(QByteArray, archive);
    QFETCH(quint64, expected);
    QFETCH(QString, last);
    // Every row needs the end marker, added here once.
    archive += end;
    for (const bool compressed : {false, true}) {
        const QByteArray bytes = compressed ? gzip(archive) : archive;
        Recorder all;
        PayloadReader counting(all);
        // Pieces of 7 bytes show the count is the same however the input is split.
        QVERIFY2(feed(counting, bytes, 7), counting.error().c_str());
        QCOMPARE(counting.unpackedBytes(), expected);

        Recorder bounded;
        PayloadReader exact(bounded);
        // A limit equal to the count must pass.
        exact.setUnpackedLimit(expected);
        QVERIFY2(feed(exact, bytes, 0), exact.error().c_str());

        Recorder refused;
        PayloadReader short_(refused);
        short_.setUnpackedLimit(expected - 1);
        QVERIFY(!feed(short_, bytes, 0));
        // The message gives the limit and the entry that crossed it.
        QCOMPARE(QString::fromStdString(short_.error()),
                 QStringLiteral("it unpacks to more than the %1 bytes its record gives (at \"%2\")")
                         .arg(expected - 1)
                         .arg(last));
        // Everything before the last entry was handed on, the last one not.
        QCOMPARE(refused.lines, all.lines.mid(0, all.lines.size() - 1));
    }
}

namespace {

// A symbolic link at path with the text target, however long either is.
QByteArray symbolicLink(const QByteArray &path, const QByteArray &target)
{
    // The pax path and linkpath replace the header's "l" and its empty target.
    return pax({{"path", path}, {"linkpath", target}}) + header("l", '2', 0, 0777);
}

QByteArray longFile(const QByteArray &path, const QByteArray &contents)
{
    // The pax path replaces the header's "f".
    return pax({{"path", path}}) + file("f", contents);
}

// count links in the directory below, each through the next one and then through as many names
// that do not exist as a name of 1 KiB holds; the last leads to last.
QByteArray chain(const QByteArray &below, const QByteArray &name, int count, const QByteArray &last)
{
    QByteArray links;
    for (int i = 0; i < count; ++i) {
        // Each link leads into the next one, and the last leads to last.
        const QByteArray next = i + 1 < count ? name + QByteArray::number(i + 1) + '/' : last;
        // Pads with "z/" pairs to about 1 KiB. For next "c1/", (1022 − 3) / 2 = 509 pairs give
        // 1018 bytes, and the text is 1021 bytes long.
        const QByteArray padding = QByteArray("z/").repeated((1022 - next.size()) / 2);
        links += symbolicLink(below + name + QByteArray::number(i), next + padding);
    }
    return links;
}

} // namespace

void tst_PayloadReader::linksFollowedOnce_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("error");

    // 400 parts of "a/", 800 bytes in all.
    const QByteArray deep = QByteArray("a/").repeated(400);
    QTest::newRow("40 links, each through the next and 1 KiB of names")
            << chain("", "c", 40, "") << QString();
    QByteArray ten;
    // Each chain has its own prefix, so the names of the ten chains never clash.
    for (int i = 0; i < 10; ++i)
        ten += chain(deep, "c" + QByteArray::number(i) + "_", 40, "f");
    QTest::newRow("ten such chains 400 directories down")
            << longFile(deep + "f", "x") + ten << QString();
    // Through names that do not exist and back up, to the next link, as a walk that looks each
    // name up again from the top costs most.
    QByteArray upAndDown;
    for (int i = 0; i < 40; ++i) {
        const QByteArray next = i < 39 ? "u" + QByteArray::number(i + 1) : QByteArray("f");
        // Each "x/" with its "../" is 5 bytes: for next "u2", k = 1018 / 5 = 203, so the text is
        // 1017 bytes.
        const int k = (1020 - next.size()) / 5;
        upAndDown +=
                symbolicLink(deep + "u" + QByteArray::number(i),
                             QByteArray("x/").repeated(k) + QByteArray("../").repeated(k) + next);
    }
    QTest::newRow("40 links through names and back, 400 directories down")
            << longFile(deep + "f", "x") + upAndDown << QString();
    // 150 parts of "b/"; the pax path turns the directory header "d" into that deep path.
    const QByteArray down = QByteArray("b/").repeated(150);
    QByteArray real;
    for (int i = 0; i < 300; ++i)
        real += symbolicLink("r" + QByteArray::number(i),
                             down + QByteArray("../").repeated(150) + "r" +
                                     QByteArray::number((i + 1) % 300) + "/..");
    QTest::newRow("300 links down 150 directories and up again, in a ring")
            << pax({{"path", down}}) + header("d", '5', 0, 0755) + real
            << "the symbolic link \"r0\" goes through more links than the system follows";
    // The 39th link leads to d/up/.., and d/up is the top, so that is the top's parent.
    QTest::newRow("a chain that leads out at its end")
            << header("d", '5', 0, 0755) + header("d/up", '2', 0, 0777, "..") +
                    chain("", "c", 39, "d/up/../")
            << "the symbolic link \"c0\" leads outside the directory it is unpacked in";
    // A chain of 40 passes (first row), and 41 is one link more than the row accepts.
    QTest::newRow("a chain of 41") << chain("", "c", 41, "")
                                   << "the symbolic link \"c0\" goes through more links than "
                                      "the system follows";
    // hub's text is 500 "z/" parts and ".."; the directory z comes after all the links.
    QByteArray shared = symbolicLink("hub", QByteArray("z/").repeated(500) + "..");
    // A thousand links through hub: each one's cost must not include walking hub's kilobyte again.
    for (int i = 0; i < 1000; ++i)
        shared += header("s" + QByteArray::number(i), '2', 0, 0777, "hub/x");
    QTest::newRow("a thousand links through one with 1 KiB of names")
            << shared + header("z", '5', 0, 0755) << QString();
    QByteArray pairs;
    for (int i = 0; i < 1000; ++i)
        pairs += header("p" + QByteArray::number(i), '2', 0, 0777, "q" + QByteArray::number(i)) +
                header("q" + QByteArray::number(i), '2', 0, 0777, "p" + QByteArray::number(i));
    QTest::newRow("a thousand pairs of links to each other")
            << pairs << "the symbolic link \"p0\" goes through more links than the system follows";
}

// Every link is followed once, whatever the links do to make following them costly: each link's
// text is walked once, and where it runs through another link, that link's end is taken as it
// was found. The parts walked stay within the texts' length, in the check and in the writer
// alike, and the verdict is the one a walk of every chain gives.
void tst_PayloadReader::linksFollowedOnce()
{
    QFETCH(QByteArray, archive);
    QFETCH(QString, error);
    archive += end;

    Recorder recorder;
    PayloadReader reading(recorder);
    QVERIFY2(feed(reading, archive, 0), reading.error().c_str());
    quint64 textBytes = 0;
    // Adds up the target lengths of the symbolic links, plus one for each; the targets contain no
    // spaces, so the third field holds a whole target.
    for (const QString &line : recorder.lines)
        if (line.startsWith(QString::number(PayloadEntry::SymbolicLink) + QLatin1Char(' ')))
            textBytes += quint64(line.section(QLatin1Char(' '), 2, 2).size()) + 1;

    TreeCheck check;
    PayloadReader checking(check);
    QVERIFY2(feed(checking, archive, 0), checking.error().c_str());
    const bool checked = check.finish();
    QCOMPARE(QString::fromStdString(check.error()), error);
    QCOMPARE(checked, error.isEmpty());
    // The walk's work must stay within the link texts, whatever the chains do.
    QVERIFY2(check.linkSteps() <= textBytes,
             qPrintable(QStringLiteral("%1 parts walked for %2 bytes of link texts")
                                .arg(check.linkSteps())
                                .arg(textBytes)));

    QTemporaryDir directory;
    const int root =
            ::open(QFile::encodeName(directory.path()).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(root >= 0);
    TreeWriter writer(root, 022);
    PayloadReader writing(writer);
    const bool written = feed(writing, archive, 0) && writer.finish();
    ::close(root);
    QCOMPARE(QString::fromStdString(writer.error()), error);
    QCOMPARE(written, error.isEmpty());
    // The writer walks exactly as many parts as the check does.
    QCOMPARE(writer.linkSteps(), check.linkSteps());
}

// A write that fails (a file size limit standing in for a full disk) stops the reading with
// the writer's reason, which the stub tells from damage.
void tst_PayloadReader::fullDisk()
{
    QTemporaryDir directory;
    const int root =
            ::open(QFile::encodeName(directory.path()).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(root >= 0);
    struct rlimit previous;
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &previous) == 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = previous;
    // A 4 KiB file size limit makes writing the 10,000-byte file fail with EFBIG.
    limit.rlim_cur = 4096;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
    TreeWriter writer(root, 022);
    PayloadReader reader(writer);
    // The limit and handler are restored before any check, so a failed check can't leave them in
    // place.
    const bool done = feed(reader, file("big", QByteArray(10000, 'b')) + end, 0);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, oldHandler);
    ::close(root);
    QVERIFY(!done);
    // "File too large" is the system's text for EFBIG.
    QCOMPARE(QString::fromStdString(reader.error()),
             QStringLiteral("can't write \"big\": File too large"));
    QCOMPARE(reader.error(), writer.error());
    // The writer marks this as a system failure, unlike the refusals.
    QVERIFY(writer.systemFailure());
}

void tst_PayloadReader::sha256_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("piece");
    QTest::addColumn<bool>("accelerated");
    QTest::newRow("empty, portable") << QByteArray() << 0 << false;
    QTest::newRow("empty, processor's instructions") << QByteArray() << 0 << true;
    QTest::newRow("abc, portable") << QByteArray("abc") << 0 << false;
    QTest::newRow("abc, processor's instructions") << QByteArray("abc") << 0 << true;
    // The padding's boundaries: the length fits after the 0x80 or needs another block.
    QTest::newRow("55 bytes, portable") << QByteArray(55, 'a') << 0 << false;
    QTest::newRow("55 bytes, processor's instructions") << QByteArray(55, 'a') << 0 << true;
    QTest::newRow("56 bytes, portable") << QByteArray(56, 'a') << 0 << false;
    QTest::newRow("56 bytes, processor's instructions") << QByteArray(56, 'a') << 0 << true;
    // A full block: all of the padding goes into a second block.
    QTest::newRow("64 bytes, portable") << QByteArray(64, 'a') << 0 << false;
    QTest::newRow("64 bytes, processor's instructions") << QByteArray(64, 'a') << 0 << true;
    // 119 = 55 + 64, and pieces of 3 fall across the block boundary.
    QTest::newRow("119 bytes in pieces of 3, portable") << QByteArray(119, 'q') << 3 << false;
    QTest::newRow("119 bytes in pieces of 3, processor's instructions")
            << QByteArray(119, 'q') << 3 << true;
    QByteArray million(1000000, 'a');
    QTest::newRow("a million a's in pieces of 1000, portable") << million << 1000 << false;
    QTest::newRow("a million a's in pieces of 1000, processor's instructions")
            << million << 1000 << true;
    QByteArray bytes;
    for (int i = 0; i < 70000; ++i)
        bytes += char(i * 7 + i / 256);
    // Pieces of 63 never line up with the 64-byte blocks.
    QTest::newRow("all byte values, pieces of 63, portable") << bytes << 63 << false;
    QTest::newRow("all byte values, pieces of 63, processor's instructions") << bytes << 63 << true;
}

// Our SHA-256 against the toolkit's, in both implementations (the accelerated one is the
// portable one on a processor without the SHA instructions).
void tst_PayloadReader::sha256()
{
    QFETCH(QByteArray, data);
    QFETCH(int, piece);
    QFETCH(bool, accelerated);
    // Asks for the accelerated or the portable implementation.
    Sha256 digest(accelerated);
    if (piece <= 0)
        piece = qMax(1, data.size());
    for (int at = 0; at < data.size(); at += piece)
        digest.add(data.constData() + at, std::size_t(qMin(piece, data.size() - at)));
    unsigned char result[Sha256::digestBytes];
    digest.finish(result);
    const QByteArray expected = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(result), Sha256::digestBytes), expected);
    // The hex form must be lower case, as toHex is.
    QCOMPARE(QString::fromStdString(Sha256::hex(result)), QString::fromLatin1(expected.toHex()));
    // Where the processor has the instructions, the accelerated rows use them.
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    QVERIFY(cpuinfo.open(QIODevice::ReadOnly));
    // sha_ni is the flag Linux lists for the SHA instructions.
    const bool hasSha = cpuinfo.readAll().contains(" sha_ni");
    QCOMPARE(digest.isAccelerated(), accelerated && hasSha);
}

// The unpacked directory goes whole, also where a directory denies its owner, and a link in it
// takes nothing outside along.
void tst_PayloadReader::removeTreeFollowsNoLink()
{
    QTemporaryDir directory;
    const QString outside = directory.filePath(QStringLiteral("outside"));
    QVERIFY(writeFile(outside + QStringLiteral("/keep"), "keep", 0644));
    const QString tree = directory.filePath(QStringLiteral("tree"));
    QVERIFY(writeFile(tree + QStringLiteral("/a/b/c"), "c", 0644));
    // A link to a directory outside the tree: removal must take the link and leave the directory.
    QVERIFY(QFile::link(outside, tree + QStringLiteral("/a/to-outside")));
    QVERIFY(QFile::link(outside + QStringLiteral("/keep"), tree + QStringLiteral("/to-keep")));
    // a loses its owner's write permission, so its entries can't be removed as it stands.
    QVERIFY(::chmod(QFile::encodeName(tree + QStringLiteral("/a")).constData(), 0500) == 0);
    const int parent =
            ::open(QFile::encodeName(directory.path()).constData(), O_RDONLY | O_DIRECTORY);
    // Removes "tree" relative to the descriptor of its parent.
    QVERIFY(removeTree(parent, "tree"));
    ::close(parent);
    QVERIFY(!QFileInfo::exists(tree));
    // Only keep is left outside.
    QCOMPARE(describe(outside).size(), 1);
    QVERIFY(QFileInfo::exists(outside + QStringLiteral("/keep")));
}

// Runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(tst_PayloadReader)
#include "tst_payloadreader.moc"
