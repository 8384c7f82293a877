/*
 * Tests, without any application object, how installation files are searched for and judged, how
 * licence terms are read, how destinations are checked and turned absolute, and how a destination
 * directory is opened one path component at a time. Each test function builds its fixture inside a
 * fresh temporary directory made by init(), using createEntry() or plant(). Rows that hand files
 * to the user nobody, or that need a mount namespace, skip unless the test runs as root. Some rows
 * run the code under test in a forked child: there a private mount namespace bind-mounts fake
 * /etc/group and /etc/passwd files, or mounts a fresh tmpfs over /tmp. The child sends its results
 * back through a pipe as newline-separated text, and the parent compares them.
 */
#include "desktopintegration.h"
#include "installationfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <array>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

// Each test is data-driven from its _data slot, and every row builds its own fixture under root.
class tst_InstallationFiles : public QObject
{
    Q_OBJECT

private slots:
    // init() runs before every row, so each row starts in an empty directory.
    void init();
    void find_data();
    void find();
    void programInRoot();
    void candidates();
    void licenceTerms_data();
    void licenceTerms();
    void destinations_data();
    void destinations();
    void othersCanChange_data();
    void othersCanChange();
    void fileAndAccessLists_data();
    void fileAndAccessLists();
    void passedOver_data();
    void passedOver();
    void plantedByAnotherUser_data();
    void plantedByAnotherUser();
    void openDestination_data();
    void openDestination();

private:
    // Replaced in init(). Resetting the pointer deletes the previous QTemporaryDir, which removes
    // the previous row's tree.
    QScopedPointer<QTemporaryDir> root;
};

// Creates a file-system entry at a path below the test's root ("link:" makes a dangling
// symbolic link instead of a file).
static bool createEntry(const QString &root, const QString &relative)
{
    // The "link:" prefix is five characters long, so mid(5) leaves the path alone. For example,
    // "link:D/orvex.tgz" becomes "D/orvex.tgz" below root.
    const bool link = relative.startsWith(QLatin1String("link:"));
    const QString path = root + QLatin1Char('/') + (link ? relative.mid(5) : relative);
    // Parent directories are made first, so entries several levels deep, such as
    // "D/setup/orvex.tgz", can be created in one call.
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    // Nothing ever creates root/nowhere, so the new link always dangles. The search still sees the
    // link's own name.
    if (link)
        return QFile::link(root + QLatin1String("/nowhere"), path);
    QFile file(path);
    // Opening for writing creates an empty file. The result is false when the file cannot be
    // created.
    return file.open(QIODevice::WriteOnly);
}

void tst_InstallationFiles::init()
{
    root.reset(new QTemporaryDir);
    QVERIFY(root->isValid());
}

// In each row, the program and working directories and every entry are given relative to a base
// two levels below the temporary directory.
void tst_InstallationFiles::find_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("programDirectory");
    QTest::addColumn<QString>("workingDirectory");
    QTest::addColumn<QString>("expected"); // relative to the root; "-" for none

    // The archive sits in the program's own directory, so that directory is the answer even though
    // its parent also holds bin/zuv.
    QTest::newRow("archive beside the program")
            << QStringList {QStringLiteral("D/setup/orvex.tgz"), QStringLiteral("D/bin/zuv")}
            << QStringLiteral("D/setup") << QStringLiteral("W") << QStringLiteral("D/setup");
    QTest::newRow("parent of the program holds bin/zuv")
            << QStringList {QStringLiteral("D/bin/zuv"), QStringLiteral("D/setup/readme")}
            << QStringLiteral("D/setup") << QStringLiteral("W") << QStringLiteral("D");
    // Both D/setup (bin/hok) and D (bin/zuv) qualify. The program's directory is looked at before
    // its parent, so it wins.
    QTest::newRow("program directory wins over its parent")
            << QStringList {QStringLiteral("D/bin/zuv"), QStringLiteral("D/setup/bin/hok")}
            << QStringLiteral("D/setup") << QStringLiteral("W") << QStringLiteral("D/setup");
    QTest::newRow("working directory")
            << QStringList {QStringLiteral("W/orvex.tgz"), QStringLiteral("D/setup/readme")}
            << QStringLiteral("D/setup") << QStringLiteral("W") << QStringLiteral("W");
    QTest::newRow("parent of the working directory")
            << QStringList {QStringLiteral("P/bin/zuv"), QStringLiteral("P/W/readme"),
                            QStringLiteral("D/setup/readme")}
            << QStringLiteral("D/setup") << QStringLiteral("P/W") << QStringLiteral("P");
    // The search order is: the program directory, its parent, the working directory, then its
    // parent. D is the program directory's parent, so D is found before W is ever looked at.
    QTest::newRow("program candidates come before the working directory")
            << QStringList {QStringLiteral("D/bin/zuv"), QStringLiteral("W/orvex.tgz"),
                            QStringLiteral("D/setup/readme")}
            << QStringLiteral("D/setup") << QStringLiteral("W") << QStringLiteral("D");
    // bin/hok on its own is enough to qualify; bin/zuv is not needed.
    QTest::newRow("only bin/hok qualifies")
            << QStringList {QStringLiteral("D/bin/hok")} << QStringLiteral("D")
            << QStringLiteral("W") << QStringLiteral("D");
    // The link's target does not exist, yet D is found. An entry counts by its name alone,
    // whatever it points at.
    QTest::newRow("a dangling link counts as an entry")
            << QStringList {QStringLiteral("link:D/orvex.tgz")} << QStringLiteral("D")
            << QStringLiteral("W") << QStringLiteral("D");
    // A directory carrying the archive's name qualifies too, so no check is made that the archive
    // is a regular file.
    QTest::newRow("a directory named like the archive counts")
            << QStringList {QStringLiteral("D/orvex.tgz/x")} << QStringLiteral("D")
            << QStringLiteral("W") << QStringLiteral("D");
    // Only the exact names count. An archive with another extension, another program in bin, or
    // zuv outside bin leaves every candidate empty, and the result is a null string.
    QTest::newRow("other names do not count")
            << QStringList {QStringLiteral("D/orvex.tar.gz"), QStringLiteral("D/bin/orvex"),
                            QStringLiteral("D/zuv"), QStringLiteral("W/readme")}
            << QStringLiteral("D") << QStringLiteral("W") << QStringLiteral("-");
}

// The row's paths are joined to the base, and the result is compared as an absolute path.
void tst_InstallationFiles::find()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, programDirectory);
    QFETCH(QString, workingDirectory);
    QFETCH(QString, expected);

    // Everything lies two levels below the temporary directory, so that no candidate (the
    // parents included) reaches outside the fixture.
    const QString base = root->filePath(QStringLiteral("a/b"));
    QVERIFY(QDir().mkpath(base));
    for (const QString &entry : entries)
        QVERIFY2(createEntry(base, entry), qPrintable(entry));
    // The program and working directories are made even when no entry lies in them, so that every
    // candidate path exists.
    QDir().mkpath(base + QLatin1Char('/') + programDirectory);
    QDir().mkpath(base + QLatin1Char('/') + workingDirectory);

    // No passed-over list is given here; only the chosen directory is checked.
    const QString found = findInstallationFiles(base + QLatin1Char('/') + programDirectory,
                                                base + QLatin1Char('/') + workingDirectory);
    // "-" means no candidate qualified. The result must then be a null QString, not just an empty
    // one.
    if (expected == QLatin1String("-"))
        QVERIFY2(found.isNull(), qPrintable(found));
    else
        QCOMPARE(found, base + QLatin1Char('/') + expected);
}

void tst_InstallationFiles::programInRoot()
{
    // "/" is its own parent: it is looked at twice, then the working directory is.
    QVERIFY(createEntry(root->path(), QStringLiteral("W/bin/zuv")));
    const QString working = root->filePath(QStringLiteral("W"));
    // The machine's own root must hold none of the qualifying names. Otherwise the search would
    // stop at "/" and the row would prove nothing.
    QVERIFY(!QFileInfo::exists(QStringLiteral("/orvex.tgz")));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/bin/zuv")) &&
            !QFileInfo::exists(QStringLiteral("/bin/hok")));
    // "/" is followed by "/" again as its own parent, holds nothing, and so W, the working
    // directory, is returned.
    QCOMPARE(findInstallationFiles(QStringLiteral("/"), working), working);
}

void tst_InstallationFiles::candidates()
{
    // "/" is its own parent, so it appears twice; "/home/u" is followed by its parent "/home". The
    // list always has the program directory, its parent, the working directory and its parent,
    // with duplicates kept.
    QCOMPARE(installationCandidates(QStringLiteral("/"), QStringLiteral("/home/u")),
             (QStringList {QStringLiteral("/"), QStringLiteral("/"), QStringLiteral("/home/u"),
                           QStringLiteral("/home")}));
    // "/x/setup" gives "/x", and "/w" gives "/" as its parent.
    QCOMPARE(installationCandidates(QStringLiteral("/x/setup"), QStringLiteral("/w")),
             (QStringList {QStringLiteral("/x/setup"), QStringLiteral("/x"), QStringLiteral("/w"),
                           QStringLiteral("/")}));
}

void tst_InstallationFiles::licenceTerms_data()
{
    // What stands at license_agreement.txt; the supplementary terms are a plain file.
    QTest::addColumn<QString>("agreement"); // "text", "none", "fifo", "zero", "huge", "dangling"
    // The LicenceTerms result is stored as an int, so the column needs no registered enum type. It
    // is compared as an int in the test.
    QTest::addColumn<int>("result");
    QTest::newRow("both there") << QStringLiteral("text") << int(LicenceTerms::Read);
    QTest::newRow("agreement missing") << QStringLiteral("none") << int(LicenceTerms::Missing);
    // A link whose target is missing counts as Missing, the same as no file at all.
    QTest::newRow("dangling link") << QStringLiteral("dangling") << int(LicenceTerms::Missing);
    // A pipe nobody writes to would keep the reader waiting for ever; an endless device, or a
    // file of gigabytes, would be read whole into memory.
    QTest::newRow("a pipe") << QStringLiteral("fifo") << int(LicenceTerms::Unreadable);
    QTest::newRow("a link to /dev/zero") << QStringLiteral("zero") << int(LicenceTerms::Unreadable);
    // 5 << 20 is 5,242,880 bytes. This row expects a file of that size to be refused as Unreadable
    // rather than read.
    QTest::newRow("five mebibytes") << QStringLiteral("huge") << int(LicenceTerms::Unreadable);
}

// Only license_agreement.txt changes from row to row. The supplementary terms are always a small
// plain file, so the outcome rests on the agreement alone.
void tst_InstallationFiles::licenceTerms()
{
    QFETCH(QString, agreement);
    QFETCH(int, result);
    const QString terms = root->filePath(QStringLiteral("license_terms"));
    QVERIFY(QDir().mkpath(terms));
    QFile supplementary(terms + QLatin1String("/supplementary_terms.txt"));
    QVERIFY(supplementary.open(QIODevice::WriteOnly));
    supplementary.write("Supplementary.\n");
    supplementary.close();
    const QString path = terms + QLatin1String("/license_agreement.txt");
    const QByteArray encoded = QFile::encodeName(path);
    // "huge" starts as the same eleven-byte file as "text", then resize() extends it to five
    // mebibytes of zeros.
    if (agreement == QLatin1String("text") || agreement == QLatin1String("huge")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Agreement.\n");
        if (agreement == QLatin1String("huge"))
            QVERIFY(file.resize(5 << 20));
    } else if (agreement == QLatin1String("fifo")) {
        // mkfifo makes a named pipe that nobody ever opens for writing. A blocking read would wait
        // for ever, so the code must refuse it.
        QCOMPARE(::mkfifo(encoded.constData(), 0644), 0);
    } else if (agreement == QLatin1String("zero")) {
        // The link points at an endless device, so reading until end of file would never stop.
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else if (agreement == QLatin1String("dangling")) {
        QVERIFY(QFile::link(root->filePath(QStringLiteral("nowhere")), path));
    }
    // The output starts with leftover text, so the comparison proves that readLicenceTerms
    // overwrites it, and clears it whenever the result is not Read.
    QString text = QStringLiteral("left over");
    QCOMPARE(int(readLicenceTerms(root->path(), &text)), result);
    // On Read, the text is the agreement and the supplementary terms joined by two newlines.
    // "Agreement.\n" + "\n\n" + "Supplementary.\n" gives the three newlines in a row that are
    // expected here.
    QCOMPARE(text,
             result == int(LicenceTerms::Read) ? QStringLiteral("Agreement.\n\n\nSupplementary.\n")
                                               : QString());
    // The list of term files does not depend on what stands at each path. It is always the
    // agreement path followed by the supplementary path, below license_terms.
    QCOMPARE(licenceTermFiles(root->path()),
             QStringList({path, terms + QLatin1String("/supplementary_terms.txt")}));
}

void tst_InstallationFiles::destinations_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("acceptable");
    // The expected path is written with a leading "~" or "." placeholder, because home and the
    // working directory differ between machines.
    QTest::addColumn<QString>("absolute"); // ~ for the home directory, . for the working one
    QTest::newRow("absolute") << QStringLiteral("/opt/orvex") << true
                              << QStringLiteral("/opt/orvex");
    // ".", ".." and a trailing slash are cleaned away: /opt/./a/../orvex/ becomes /opt/orvex.
    QTest::newRow("cleaned") << QStringLiteral("/opt/./a/../orvex/") << true
                             << QStringLiteral("/opt/orvex");
    // A relative name is taken against the working directory, so "orvex" becomes the working
    // directory followed by /orvex.
    QTest::newRow("relative") << QStringLiteral("orvex") << true << QStringLiteral("./orvex");
    QTest::newRow("home") << QStringLiteral("~") << true << QStringLiteral("~");
    QTest::newRow("below home") << QStringLiteral("~/tavrin") << true << QStringLiteral("~/tavrin");
    // Another user's home is not looked up: the name stays a name.
    QTest::newRow("tilde user") << QStringLiteral("~ada/x") << true << QStringLiteral("./~ada/x");
    // Any whitespace inside the path makes it unacceptable, whether a space or a tab.
    QTest::newRow("a space") << QStringLiteral("/opt/my orvex") << false << QString();
    QTest::newRow("a tab") << QStringLiteral("/opt/my\torvex") << false << QString();
    // A null or empty destination is never acceptable.
    QTest::newRow("empty") << QString() << false << QString();
}

void tst_InstallationFiles::destinations()
{
    QFETCH(QString, text);
    QFETCH(bool, acceptable);
    QFETCH(QString, absolute);
    QCOMPARE(acceptableDestination(text), acceptable);
    // absoluteDestination is only checked for acceptable text, so rejected rows stop here.
    if (!acceptable)
        return;
    // Only the first character is replaced. "~/tavrin" becomes the home path followed by /tavrin,
    // and "./~ada/x" becomes the working directory followed by /~ada/x.
    if (absolute.startsWith(QLatin1Char('~')))
        absolute.replace(0, 1, QDir::homePath());
    else if (absolute.startsWith(QLatin1Char('.')))
        absolute.replace(0, 1, QDir::currentPath());
    QCOMPARE(absoluteDestination(text), absolute);
}

// Runs pathOthersCanChange in a child with its own mount namespace, where groupFile and
// passwdFile are mounted over /etc/group and /etc/passwd (the machine's own files are never
// touched). Returns the two results, or an empty list when the child failed.
static QStringList othersCanChangeWithUsers(const QString &path, const QByteArray &groupFile,
                                            const QByteArray &passwdFile, const QString &scratch)
{
    // The fake files are written into the caller's scratch directory, which lies inside the test's
    // temporary tree.
    const QByteArray fakeGroup = QFile::encodeName(scratch + QLatin1String("/group"));
    const QByteArray fakePasswd = QFile::encodeName(scratch + QLatin1String("/passwd"));
    // If any write fails or comes up short, the function returns an empty list before forking.
    // Callers catch this with their size check.
    for (const auto &[name, content] :
         {std::make_pair(fakeGroup, groupFile), std::make_pair(fakePasswd, passwdFile)}) {
        QFile file(QFile::decodeName(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return {};
    }
    // channel[0] is the parent's reading end and channel[1] the child's writing end.
    int channel[2];
    if (::pipe(channel) != 0)
        return {};
    const pid_t child = ::fork();
    // Inside the child. It exits with _exit so that no exit handlers or buffers copied from the
    // parent run a second time.
    if (child == 0) {
        ::close(channel[0]);
        // unshare gives the child a mount namespace of its own. Marking "/" recursively private
        // keeps the bind mounts from spreading back to the parent's namespace. The two bind mounts
        // then put the fake files over /etc/group and /etc/passwd for the child alone. Status 2
        // reports a failure in any of these steps.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(fakeGroup.constData(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(fakePasswd.constData(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(2);
        // The answer is the flagged path, a newline, then the resolved path. When nothing is
        // flagged, the first part is empty, so the answer starts with the newline.
        QString resolved;
        const QByteArray answer =
                (pathOthersCanChange(path, &resolved) + QLatin1Char('\n') + resolved).toLocal8Bit();
        // Status 3 reports a short write, so the parent never takes a partial answer as valid.
        const bool written =
                ::write(channel[1], answer.constData(), answer.size()) == ssize_t(answer.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(channel[1]);
    // The parent closed its writing end first, so read() returns zero once the child exits. The
    // child > 0 guard skips reading when fork failed.
    QByteArray answer;
    char buffer[4096];
    ssize_t got;
    while (child > 0 && (got = ::read(channel[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, int(got));
    ::close(channel[0]);
    int status = 0;
    // A failed fork, a wait that fails, an abnormal exit or any nonzero status all give an empty
    // list. Callers treat that as the child having failed.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return {};
    // Splitting at the newline gives the two strings. An empty first part stands for nothing
    // flagged.
    return QString::fromLocal8Bit(answer).split(QLatin1Char('\n'));
}

void tst_InstallationFiles::othersCanChange_data()
{
    // Below the test's root (the caller's own, in the sticky /tmp): "a" with the row's mode and
    // owners, "a/b" the caller's own, and the link "l" to "a/b".
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("nobodyOwns");
    QTest::addColumn<int>("group");            // -1: the caller's
    QTest::addColumn<QByteArray>("groupFile"); // empty: the machine's /etc/group
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("flagged"); // relative to the root; empty for none

    QTest::newRow("own directories")
            << 0755 << false << -1 << QByteArray() << QStringLiteral("a/b") << QStringLiteral("");
    QTest::newRow("another user owns a parent")
            << 0755 << true << -1 << QByteArray() << QStringLiteral("a/b") << QStringLiteral("a");
    QTest::newRow("another user owns the directory")
            << 0755 << true << -1 << QByteArray() << QStringLiteral("a") << QStringLiteral("a");
    QTest::newRow("parent writable by all")
            << 0777 << false << -1 << QByteArray() << QStringLiteral("a/b") << QStringLiteral("a");
    // The sticky bit on a writable-by-all parent stops others from renaming or removing "b", so
    // nothing is flagged.
    QTest::newRow("writable by all, sticky")
            << 01777 << false << -1 << QByteArray() << QStringLiteral("a/b") << QStringLiteral("");
    QTest::newRow("through a link")
            << 0755 << true << -1 << QByteArray() << QStringLiteral("l") << QStringLiteral("a");
    QTest::newRow("through a link, own")
            << 0755 << false << -1 << QByteArray() << QStringLiteral("l") << QStringLiteral("");
    // Group 4242 has no entry in the machine's /etc/group, so no other user belongs to it and
    // group write access does not count.
    QTest::newRow("group writable, no such group")
            << 0775 << false << 4242 << QByteArray() << QStringLiteral("a/b") << QStringLiteral("");
    // The fake group lists ada as a member, so a group-writable "a" can be changed by someone
    // other than the caller.
    QTest::newRow("group writable, another member")
            << 0775 << false << 4242 << QByteArray("crew:x:4242:ada\n") << QStringLiteral("a/b")
            << QStringLiteral("a");
    // root is the caller here, so a group whose only member is root gives no one else write
    // access.
    QTest::newRow("group writable, members root and the caller")
            << 0775 << false << 4242 << QByteArray("crew:x:4242:root\n") << QStringLiteral("a/b")
            << QStringLiteral("");
    // ada is a member, but mode 0755 gives the group no write access, so nothing is flagged.
    QTest::newRow("group not writable, another member")
            << 0755 << false << 4242 << QByteArray("crew:x:4242:ada\n") << QStringLiteral("a/b")
            << QStringLiteral("");
    // No members are listed, but the fake passwd gives ada 4343 as her primary group. Primary
    // groups taken from passwd count as membership.
    QTest::newRow("group writable, another's primary group")
            << 0775 << false << 4343 << QByteArray("team:x:4343:\n") << QStringLiteral("a/b")
            << QStringLiteral("a");
    // A number may stand in more than one group entry: each one's members count.
    QTest::newRow("group writable, a second entry of the number lists another")
            << 0775 << false << 4242 << QByteArray("crew:x:4242:\nops:x:4242:ada\n")
            << QStringLiteral("a/b") << QStringLiteral("a");
    // A path that does not exist is flagged itself, and the resolved path comes back empty.
    QTest::newRow("missing") << 0755 << false << -1 << QByteArray() << QStringLiteral("a/gone")
                             << QStringLiteral("a/gone");
}

// Each row runs as root: "a" gets the row's owner, group and mode, then the flagged path and the
// resolved path are checked.
void tst_InstallationFiles::othersCanChange()
{
    QFETCH(int, mode);
    QFETCH(bool, nobodyOwns);
    QFETCH(int, group);
    QFETCH(QByteArray, groupFile);
    QFETCH(QString, query);
    QFETCH(QString, flagged);

    if (::geteuid() != 0)
        QSKIP("giving a directory to another user needs root");
    // The canonical path is used so that the resolved paths returned by the code under test
    // compare equal, even if the temporary directory's path goes through a link.
    const QString base = QFileInfo(root->path()).canonicalFilePath();
    const QByteArray a = QFile::encodeName(base + QLatin1String("/a"));
    QVERIFY(QDir().mkpath(base + QLatin1String("/a/b")));
    // The link "l" is absolute, so the resolved path is always base/a/b, whatever directory the
    // check runs from.
    QVERIFY(QFile::link(base + QLatin1String("/a/b"), base + QLatin1String("/l")));
    const struct passwd *nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    // The owner is nobody or the caller, and the group is the row's number or the caller's
    // effective group.
    QVERIFY(::chown(a.constData(), nobodyOwns ? nobody->pw_uid : ::geteuid(),
                    group >= 0 ? gid_t(group) : ::getegid()) == 0);
    QVERIFY(::chmod(a.constData(), mode_t(mode)) == 0);
    // The test's root must itself be beyond others' reach for the rows to say anything.
    QString resolved;
    // The fixture's own ancestors must not be flagged. Otherwise every row would be flagged for
    // reasons that have nothing to do with "a".
    QCOMPARE(pathOthersCanChange(base, &resolved), QString());

    const QString path = base + QLatin1Char('/') + query;
    QStringList answer;
    // Rows without a fake group file call the code directly against the machine's user database.
    // The others need the forked child.
    if (groupFile.isEmpty()) {
        const QString first = pathOthersCanChange(path, &resolved);
        answer = QStringList {first, resolved};
    } else {
        // Root, the caller, as the first user; ada, whose primary group is 4343, as the second.
        answer = othersCanChangeWithUsers(path, groupFile,
                                          "root:x:0:0:root:/root:/bin/sh\n"
                                          "ada:x:1000:4343::/home/ada:/bin/sh\n",
                                          base);
        // An answer of size 2 proves that the child set up its mounts and wrote a full answer.
        QVERIFY2(answer.size() == 2, "the child with its own /etc/group failed");
    }
    QCOMPARE(answer.at(0), flagged.isEmpty() ? QString() : base + QLatin1Char('/') + flagged);
    // Links resolved: the name programs are run by.
    const QString expectedResolved = query == QLatin1String("a/gone") ? QString()
            : query == QLatin1String("a")                             ? base + QLatin1String("/a")
                                          : base + QLatin1String("/a/b");
    QCOMPARE(answer.at(1), expectedResolved);
}

// An access control list as the kernel keeps it in the extended attribute: a version word, then
// (tag, permissions, id) entries, little-endian.
static QByteArray accessList(std::initializer_list<std::array<quint32, 3>> entries)
{
    // The layout is 4 bytes of version followed by 8 bytes per entry: 2 bytes of tag, 2 bytes of
    // permissions and 4 bytes of id. Five entries make 4 + 5 × 8 = 44 bytes.
    QByteArray list;
    // Writes the low byte first. For example, the value 0x0102 over 2 bytes appends 0x02 and then
    // 0x01.
    const auto little = [&list](quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            list.append(char((value >> (8 * i)) & 0xff));
    };
    // The version word is written once, before any entry.
    little(2, 4);
    for (const auto &entry : entries) {
        little(entry[0], 2);
        little(entry[1], 2);
        little(entry[2], 4);
    }
    return list;
}

void tst_InstallationFiles::fileAndAccessLists_data()
{
    // "a/b/f" below the test's root, all the caller's with mode 0755; the row changes "a" or
    // the file.
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("nobodyOwns");
    QTest::addColumn<int>("group"); // the target's group; -1: the caller's
    QTest::addColumn<QByteArray>("acl");
    QTest::addColumn<QByteArray>("groupFile"); // empty: the machine's /etc/group
    QTest::addColumn<QString>("flagged");
    // Entries that name no particular user or group carry this id.
    const quint32 none = 0xffffffff;
    const quint32 nobody = 65534;
    // Builds a list whose second entry grants the given user permissions 7, and whose fourth entry
    // takes the mask argument. Rows pass 7, or 5 where the row's name says the write is masked
    // off.
    const auto withUser = [&](quint32 user, quint32 mask) {
        return accessList({{0x01, 7, none},
                           {0x02, 7, user},
                           {0x04, 5, none},
                           {0x10, mask, none},
                           {0x20, 5, none}});
    };
    // Builds a list whose third entry grants the given group id permissions 7. The other entries
    // keep the fixed permissions listed here.
    const auto withGroup = [&](quint32 group) {
        return accessList({{0x01, 7, none},
                           {0x04, 5, none},
                           {0x08, 7, group},
                           {0x10, 7, none},
                           {0x20, 5, none}});
    };
    const QString a = QStringLiteral("a");
    const QString file = QStringLiteral("a/b/f");
    const QByteArray noAcl;
    const QByteArray machine;
    QTest::newRow("own file") << file << 0755 << false << -1 << noAcl << machine << QString();
    // A file owned by another user is flagged, even when its parent directories are the caller's
    // own.
    QTest::newRow("file of another user") << file << 0755 << true << -1 << noAcl << machine << file;
    QTest::newRow("file writable by all")
            << file << 0757 << false << -1 << noAcl << machine << file;
    // The sticky bit guards the names in a directory, nothing of a file's contents.
    QTest::newRow("file writable by all, sticky")
            << file << 01757 << false << -1 << noAcl << machine << file;
    // The mode bits alone would pass this file. It is the access list's named user, nobody with
    // write permission, that gets it flagged.
    QTest::newRow("file a named user may write")
            << file << 0755 << false << -1 << withUser(nobody, 7) << machine << file;
    QTest::newRow("directory a named user may write")
            << a << 0755 << false << -1 << withUser(nobody, 7) << machine << a;
    // Compared with the row before, only the mask changes, from 7 to 5. With 5 the named user's
    // write permission is not granted, so nothing is flagged.
    QTest::newRow("directory a named user may write, masked off")
            << a << 0755 << false << -1 << withUser(nobody, 5) << machine << QString();
    // The user named in the list is the caller itself, so the extra write permission gives no one
    // else access.
    QTest::newRow("directory the caller may write by name")
            << a << 0755 << false << -1 << withUser(::geteuid(), 7) << machine << QString();
    // The directory's own group (4242) has nobody in it; the named group is what counts, root's
    // included.
    QTest::newRow("directory a named group with another member may write")
            << a << 0755 << false << 4242 << withGroup(0)
            << QByteArray("root:x:0:ada\ncrew:x:4242:\n") << a;
    // Group 0 lists no members, and the fake passwd gives only root that primary group. The only
    // one who can write is the caller.
    QTest::newRow("directory a named group of root alone may write")
            << a << 0755 << false << 4242 << withGroup(0) << QByteArray("root:x:0:\ncrew:x:4242:\n")
            << QString();
}

// Each row builds a/b/f, then changes only the row's target by mode, owner, group and access list,
// and checks whether the file is flagged.
void tst_InstallationFiles::fileAndAccessLists()
{
    QFETCH(QString, target);
    QFETCH(int, mode);
    QFETCH(bool, nobodyOwns);
    QFETCH(int, group);
    QFETCH(QByteArray, acl);
    QFETCH(QByteArray, groupFile);
    QFETCH(QString, flagged);

    if (::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    const QString base = QFileInfo(root->path()).canonicalFilePath();
    QVERIFY(QDir().mkpath(base + QLatin1String("/a/b")));
    QVERIFY(createEntry(base, QStringLiteral("a/b/f")));
    // All three entries start at 0755, so only the row's target differs from a fixture no one else
    // can change.
    for (const char *entry : {"/a", "/a/b", "/a/b/f"})
        QVERIFY(::chmod(QFile::encodeName(base + QLatin1String(entry)).constData(), 0755) == 0);
    const QByteArray changed = QFile::encodeName(base + QLatin1Char('/') + target);
    QVERIFY(::chmod(changed.constData(), mode_t(mode)) == 0);
    // The owner is 65534, nobody, written as a number; the group is the row's number or the
    // caller's.
    QVERIFY(::chown(changed.constData(), nobodyOwns ? 65534 : ::geteuid(),
                    group >= 0 ? gid_t(group) : ::getegid()) == 0);
    // The access list is written as the raw extended attribute. A file system without access lists
    // skips the row, and any other error fails it.
    if (!acl.isEmpty() &&
        ::setxattr(changed.constData(), "system.posix_acl_access", acl.constData(),
                   size_t(acl.size()), 0) != 0) {
        if (errno == EOPNOTSUPP)
            QSKIP("no access control lists on this file system");
        QFAIL(qPrintable(QStringLiteral("setxattr: %1").arg(qt_error_string(errno))));
    }
    const QString path = base + QLatin1String("/a/b/f");
    QStringList answer;
    if (groupFile.isEmpty()) {
        QString resolved;
        const QString first = pathOthersCanChange(path, &resolved);
        answer = QStringList {first, resolved};
    } else {
        // The fake passwd holds root alone, so only group file entries decide who belongs to each
        // group.
        answer = othersCanChangeWithUsers(path, groupFile, "root:x:0:0:root:/root:/bin/sh\n", base);
        QVERIFY2(answer.size() == 2, "the child with its own /etc/group failed");
    }
    QCOMPARE(answer.at(0), flagged.isEmpty() ? QString() : base + QLatin1Char('/') + flagged);
    // No links are involved, so the resolved path is always the file's own path.
    QCOMPARE(answer.at(1), path);
}

// Makes what a row lists below base. Each item is "kind:relative[:argument]": "file" (contents
// "x"), "dir", "link" (to the argument), "mode" (octal argument), "nobody" (given to nobody,
// the link itself for a link). Items are made in order.
static bool plant(const QString &base, const QStringList &items)
{
    // nobody is looked up once for all items. If the lookup fails, each "nobody" item fails and
    // plant returns false.
    const struct passwd *nobody = ::getpwnam("nobody");
    for (const QString &item : items) {
        // "link:W/orvex.tgz:../ours.tgz" splits into the kind "link", the path "W/orvex.tgz" and
        // the argument "../ours.tgz".
        const QStringList parts = item.split(QLatin1Char(':'));
        const QString kind = parts.at(0);
        const QString path = base + QLatin1Char('/') + parts.value(1);
        const QByteArray name = QFile::encodeName(path);
        // "mode" and "nobody" act on an entry made by an earlier item, so no parent directories
        // are made for them.
        if (kind != QLatin1String("mode") && kind != QLatin1String("nobody") &&
            !QDir().mkpath(QFileInfo(path).path()))
            return false;
        bool done = false;
        if (kind == QLatin1String("file")) {
            QFile file(path);
            done = file.open(QIODevice::WriteOnly) && file.write("x") == 1;
        } else if (kind == QLatin1String("dir")) {
            done = QDir().mkpath(path);
        } else if (kind == QLatin1String("link")) {
            // The target is kept exactly as given. A relative target such as "../ours.tgz" is
            // taken against the link's own directory, not against base.
            done = ::symlink(QFile::encodeName(parts.value(2)).constData(), name.constData()) == 0;
        } else if (kind == QLatin1String("mode")) {
            // The argument is read as octal: "1777" gives 01777, the sticky bit plus rwx for all.
            done = ::chmod(name.constData(), mode_t(parts.value(2).toInt(nullptr, 8))) == 0;
        } else if (kind == QLatin1String("nobody")) {
            // lchown changes the owner of a link itself rather than of what it points at. That is
            // what "the link itself" means in the rows.
            done = nobody && ::lchown(name.constData(), nobody->pw_uid, nobody->pw_gid) == 0;
        }
        // Planting stops at the first item that fails, so a row never runs on a half-built
        // fixture.
        if (!done)
            return false;
    }
    return true;
}

void tst_InstallationFiles::passedOver_data()
{
    // The program lies in "D/setup", the working directory is "W"; both below the test's root.
    QTest::addColumn<QStringList>("items");
    // found names the directory the search returns; passed lists, in order, each candidate skipped
    // and the path that made it changeable.
    QTest::addColumn<QString>("found");      // relative to the root; "-" for none
    QTest::addColumn<QStringList>("passed"); // "candidate=changeable", relative

    // These two markers make W qualify: by the archive or by the tree's bin/zuv.
    const QString archive = QStringLiteral("file:W/orvex.tgz");
    const QString tree = QStringLiteral("file:W/bin/zuv");
    QTest::newRow("archive of another user")
            << QStringList {archive, QStringLiteral("nobody:W/orvex.tgz")} << QStringLiteral("-")
            << QStringList {QStringLiteral("W=W/orvex.tgz")};
    QTest::newRow("archive writable by all")
            << QStringList {archive, QStringLiteral("mode:W/orvex.tgz:666")} << QStringLiteral("-")
            << QStringList {QStringLiteral("W=W/orvex.tgz")};
    // The link at W/orvex.tgz is nobody's, even though it leads to a file of ours, so the link's
    // own path is reported.
    QTest::newRow("archive a link of another user's, to one of ours")
            << QStringList {QStringLiteral("file:ours.tgz"),
                            QStringLiteral("link:W/orvex.tgz:../ours.tgz"),
                            QStringLiteral("nobody:W/orvex.tgz")}
            << QStringLiteral("-") << QStringList {QStringLiteral("W=W/orvex.tgz")};
    // The link is ours but its target is nobody's, so the target, theirs.tgz, is reported.
    QTest::newRow("archive of ours, a link to one of theirs")
            << QStringList {QStringLiteral("file:theirs.tgz"), QStringLiteral("nobody:theirs.tgz"),
                            QStringLiteral("link:W/orvex.tgz:../theirs.tgz")}
            << QStringLiteral("-") << QStringList {QStringLiteral("W=theirs.tgz")};
    // Every link of a chain, and every directory a link's target passes through, could be
    // changed as well as the first link and where the chain ends.
    QTest::newRow("archive a link of ours, through a link of theirs, to one of ours")
            << QStringList {QStringLiteral("file:ours.tgz"),
                            QStringLiteral("link:pub/next:../ours.tgz"),
                            QStringLiteral("nobody:pub/next"),
                            QStringLiteral("link:W/orvex.tgz:../pub/next")}
            << QStringLiteral("-") << QStringList {QStringLiteral("W=pub/next")};
    // The target path climbs through nobody's directory by "..". Resolving it passes through that
    // directory, so "theirs" is reported.
    QTest::newRow("archive a link of ours, through a directory of theirs, to one of ours")
            << QStringList {QStringLiteral("file:ours.tgz"), QStringLiteral("dir:theirs"),
                            QStringLiteral("nobody:theirs"),
                            QStringLiteral("link:W/orvex.tgz:../theirs/../ours.tgz")}
            << QStringLiteral("-") << QStringList {QStringLiteral("W=theirs")};
    // Files besides the archive are judged too, here the licence agreement reached through
    // nobody's link.
    QTest::newRow("licence terms through a link of theirs")
            << QStringList {archive, QStringLiteral("file:terms.txt"),
                            QStringLiteral("link:pub/next:../terms.txt"),
                            QStringLiteral("nobody:pub/next"),
                            QStringLiteral(
                                    "link:W/license_terms/license_agreement.txt:../../pub/next")}
            << QStringLiteral("-") << QStringList {QStringLiteral("W=pub/next")};
    QTest::newRow("Makefile through a link of theirs")
            << QStringList {archive, QStringLiteral("file:Makefile.ours"),
                            QStringLiteral("link:pub/next:../Makefile.ours"),
                            QStringLiteral("nobody:pub/next"),
                            QStringLiteral("link:W/Makefile:../pub/next")}
            << QStringLiteral("-") << QStringList {QStringLiteral("W=pub/next")};
    // W itself can be written by everyone, so any of its names could be swapped, and W is passed
    // over.
    QTest::newRow("directory writable by all")
            << QStringList {archive, QStringLiteral("mode:W:777")} << QStringLiteral("-")
            << QStringList {QStringLiteral("W=W")};
    // With the sticky bit, W's names cannot be swapped by others, and W is taken.
    QTest::newRow("directory writable by all, sticky")
            << QStringList {archive, QStringLiteral("mode:W:1777")} << QStringLiteral("W")
            << QStringList();
    QTest::newRow("licence terms of another user")
            << QStringList {archive, QStringLiteral("file:W/license_terms/license_agreement.txt"),
                            QStringLiteral("nobody:W/license_terms/license_agreement.txt")}
            << QStringLiteral("-")
            << QStringList {QStringLiteral("W=W/license_terms/license_agreement.txt")};
    QTest::newRow("Makefile of another user")
            << QStringList {archive, QStringLiteral("file:W/Makefile"),
                            QStringLiteral("nobody:W/Makefile")}
            << QStringLiteral("-") << QStringList {QStringLiteral("W=W/Makefile")};
    QTest::newRow("tree: bin/zuv of another user")
            << QStringList {tree, QStringLiteral("nobody:W/bin/zuv")} << QStringLiteral("-")
            << QStringList {QStringLiteral("W=W/bin/zuv")};
    QTest::newRow("tree: a directory of another user, deep down")
            << QStringList {tree, QStringLiteral("file:W/share/a/b/c"),
                            QStringLiteral("nobody:W/share/a/b")}
            << QStringLiteral("-") << QStringList {QStringLiteral("W=W/share/a/b")};
    // For a tree, every file below it is judged, not only bin/zuv.
    QTest::newRow("tree: a file writable by all")
            << QStringList {tree, QStringLiteral("file:W/libexec/orvex.bin"),
                            QStringLiteral("mode:W/libexec/orvex.bin:666")}
            << QStringLiteral("-") << QStringList {QStringLiteral("W=W/libexec/orvex.bin")};
    // Unlike a directory, a file's sticky bit does not help: the file is still passed over.
    QTest::newRow("tree: a file writable by all, sticky")
            << QStringList {tree, QStringLiteral("file:W/libexec/orvex.bin"),
                            QStringLiteral("mode:W/libexec/orvex.bin:1666")}
            << QStringLiteral("-") << QStringList {QStringLiteral("W=W/libexec/orvex.bin")};
    QTest::newRow("tree: a link to a file of another user")
            << QStringList {tree, QStringLiteral("file:theirs/lib.so"),
                            QStringLiteral("nobody:theirs/lib.so"),
                            QStringLiteral("link:W/lib/lib.so:../../theirs/lib.so")}
            << QStringLiteral("-") << QStringList {QStringLiteral("W=theirs/lib.so")};
    // The link W/data leads to a directory holding nobody's file, and the file is reported by its
    // path through the link, W/data/f.
    QTest::newRow("tree: a link to a directory with a file of another user")
            << QStringList {tree, QStringLiteral("file:shared/data/f"),
                            QStringLiteral("nobody:shared/data/f"),
                            QStringLiteral("link:W/data:../shared/data")}
            << QStringLiteral("-") << QStringList {QStringLiteral("W=W/data/f")};
    QTest::newRow("tree: a link through a link of theirs to a file of ours")
            << QStringList {tree, QStringLiteral("file:ours/lib.so"),
                            QStringLiteral("link:pub/next:../ours/lib.so"),
                            QStringLiteral("nobody:pub/next"),
                            QStringLiteral("link:W/lib/lib.so:../../pub/next")}
            << QStringLiteral("-") << QStringList {QStringLiteral("W=pub/next")};
    // Every link and target in the chain is the caller's, so nothing is flagged and W is found.
    QTest::newRow("tree: a link of ours to a file of ours")
            << QStringList {tree, QStringLiteral("file:ours/lib.so"),
                            QStringLiteral("link:pub/next:../ours/lib.so"),
                            QStringLiteral("link:W/lib/lib.so:../../pub/next")}
            << QStringLiteral("W") << QStringList();
    // The target does not exist yet, but its directory can be written by everyone, so "open" is
    // reported.
    QTest::newRow("tree: a link that leads nowhere yet, into a directory writable by all")
            << QStringList {tree, QStringLiteral("dir:open"), QStringLiteral("mode:open:777"),
                            QStringLiteral("link:W/lib/lib.so:../../open/lib.so")}
            << QStringLiteral("-") << QStringList {QStringLiteral("W=open")};
    // The copy leaves hidden names out, and a link to an ancestor is not walked twice.
    QTest::newRow("tree: what the copy leaves out does not count")
            << QStringList {tree, QStringLiteral("file:W/.cache/x"),
                            QStringLiteral("nobody:W/.cache"),
                            QStringLiteral("link:W/share/loop:..")}
            << QStringLiteral("W") << QStringList();
    // The program's directory is skipped and recorded, and the search goes on to W.
    QTest::newRow("the program's directory passed over, the working directory taken")
            << QStringList {QStringLiteral("file:D/setup/orvex.tgz"),
                            QStringLiteral("nobody:D/setup/orvex.tgz"), archive}
            << QStringLiteral("W") << QStringList {QStringLiteral("D/setup=D/setup/orvex.tgz")};
    // The program's directory qualifies first, so W is never judged and nothing is recorded as
    // passed over.
    QTest::newRow("the program's directory keeps first place")
            << QStringList {QStringLiteral("file:D/setup/orvex.tgz"), archive,
                            QStringLiteral("nobody:W/orvex.tgz")}
            << QStringLiteral("D/setup") << QStringList();
    // D, the program directory's parent, holds bin/hok. Each qualifying candidate is recorded
    // once, in search order.
    QTest::newRow("every candidate passed over, each once")
            << QStringList {QStringLiteral("file:D/bin/hok"), QStringLiteral("nobody:D/bin/hok"),
                            archive, QStringLiteral("nobody:W/orvex.tgz")}
            << QStringLiteral("-")
            << QStringList {QStringLiteral("D=D/bin/hok"), QStringLiteral("W=W/orvex.tgz")};
}

// A candidate whose files another user could change is passed over, and the search goes on:
// whoever runs the installer (root, often) would install their files and run their script.
void tst_InstallationFiles::passedOver()
{
    QFETCH(QStringList, items);
    QFETCH(QString, found);
    QFETCH(QStringList, passed);

    if (::geteuid() != 0)
        QSKIP("giving files to another user needs root");
    // The fixture lies two levels below the canonical root, so the parents among the candidates
    // stay inside it.
    const QString base = QFileInfo(root->path()).canonicalFilePath() + QLatin1String("/a/b");
    QVERIFY(QDir().mkpath(base + QLatin1String("/D/setup")));
    QVERIFY(QDir().mkpath(base + QLatin1String("/W")));
    QVERIFY(plant(base, items));
    QString resolved;
    // The fixture's own ancestors must be beyond others' reach, or every candidate would be passed
    // over for that reason.
    QCOMPARE(pathOthersCanChange(base, &resolved), QString());

    // Filled by the search with one entry per candidate skipped.
    QList<PassedOver> passedOver;
    const QString result = findInstallationFiles(base + QLatin1String("/D/setup"),
                                                 base + QLatin1String("/W"), &passedOver);
    QCOMPARE(result, found == QLatin1String("-") ? QString() : base + QLatin1Char('/') + found);
    QStringList got;
    // The base prefix is removed, so "base/W=base/W/orvex.tgz" compares as "W=W/orvex.tgz".
    for (const PassedOver &entry : qAsConst(passedOver))
        got.append(QString(entry.candidate + QLatin1Char('=') + entry.changeable)
                           .replace(base + QLatin1Char('/'), QString()));
    QCOMPARE(got, passed);
}

void tst_InstallationFiles::plantedByAnotherUser_data()
{
    // What nobody plants in the shared, sticky /tmp, and what root has of its own: the program
    // in /tmp/root/setup, root's working directory /tmp.
    QTest::addColumn<QStringList>("theirs");
    QTest::addColumn<QStringList>("ours");
    QTest::addColumn<QString>("found"); // "-" for none
    QTest::addColumn<QString>("passed");
    QTest::addColumn<bool>("makefile");

    // A complete set of files for nobody to plant: an archive, both licence term files and a
    // script.
    const QStringList distribution {QStringLiteral("file:orvex.tgz"),
                                    QStringLiteral("file:license_terms/license_agreement.txt"),
                                    QStringLiteral("file:license_terms/supplementary_terms.txt"),
                                    QStringLiteral("file:post-install.sh")};
    QTest::newRow("an archive and licence terms of theirs")
            << distribution << QStringList() << QStringLiteral("-")
            << QStringLiteral("/tmp=/tmp/orvex.tgz") << false;
    // nobody creates the bin directory itself, so the directory /tmp/bin is what gets reported.
    QTest::newRow("a tree of theirs")
            << QStringList {QStringLiteral("file:bin/zuv"), QStringLiteral("file:post-install.sh")}
            << QStringList() << QStringLiteral("-") << QStringLiteral("/tmp=/tmp/bin") << false;
    // Our archive in /tmp/root, the program directory's parent, is found. nobody's Makefile in
    // /tmp does not make hasMakefile true.
    QTest::newRow("a Makefile of theirs beside our distribution")
            << QStringList {QStringLiteral("file:Makefile")}
            << QStringList {QStringLiteral("file:root/orvex.tgz")} << QStringLiteral("/tmp/root")
            << QString() << false;
    // The Makefile is root's own and lies beside the distribution that was found, so hasMakefile
    // is true.
    QTest::newRow("a Makefile of ours beside our distribution")
            << QStringList()
            << QStringList {QStringLiteral("file:root/orvex.tgz"), QStringLiteral("file:Makefile")}
            << QStringLiteral("/tmp/root") << QString() << true;
    // Ours, in the program directory, comes first. nobody's files in /tmp are never reached, so
    // nothing is passed over.
    QTest::newRow("their archive after ours")
            << distribution << QStringList {QStringLiteral("file:root/setup/orvex.tgz")}
            << QStringLiteral("/tmp/root/setup") << QString() << false;
}

// As the attack is made: another user plants files in the shared /tmp, from which root runs an
// installer kept apart from its files. In a child with a mount namespace of its own, where /tmp
// is a fresh file system: the machine's /tmp is never touched.
void tst_InstallationFiles::plantedByAnotherUser()
{
    // The child writes three lines: the result or "-", the passed-over pairs joined by spaces,
    // then "makefile" or "none".
    QFETCH(QStringList, theirs);
    QFETCH(QStringList, ours);
    QFETCH(QString, found);
    QFETCH(QString, passed);
    QFETCH(bool, makefile);

    if (::geteuid() != 0)
        QSKIP("a mount namespace and another user need root");
    const struct passwd *nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    int channel[2];
    QCOMPARE(::pipe(channel), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // A tmpfs with mode 1777 gives the child a /tmp that everyone may write but others cannot
        // rename within. It is private to the child's namespace. Root's directories and items are
        // made first.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777,size=16m") != 0 ||
            !QDir().mkpath(QStringLiteral("/tmp/root/setup")) ||
            !plant(QStringLiteral("/tmp"), ours))
            ::_exit(2);
        // Planted by nobody itself, with its own umask, as anyone may write to /tmp.
        const pid_t planter = ::fork();
        // The order matters: supplementary groups and the group are dropped while still root,
        // because after setuid nobody could no longer change them.
        if (planter == 0) {
            ::umask(022);
            // A umask of 022 makes nobody's files 0644 and directories 0755. Nothing is writable
            // by everyone, so only the ownership marks them.
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
                ::setuid(nobody->pw_uid) != 0 || !plant(QStringLiteral("/tmp"), theirs))
                ::_exit(3);
            ::_exit(0);
        }
        int planted = 0;
        // Status 4 covers a failed planter and a failed chdir. The chdir makes /tmp the working
        // directory, matching the search's second argument.
        if (planter < 0 || ::waitpid(planter, &planted, 0) != planter || !WIFEXITED(planted) ||
            WEXITSTATUS(planted) != 0 || ::chdir("/tmp") != 0)
            ::_exit(4);
        QList<PassedOver> passedOver;
        const QString result = findInstallationFiles(QStringLiteral("/tmp/root/setup"),
                                                     QStringLiteral("/tmp"), &passedOver);
        // A null result is written as "-", so the line can be told apart from an empty one.
        QStringList lines {result.isNull() ? QStringLiteral("-") : result};
        QStringList passedText;
        for (const PassedOver &entry : qAsConst(passedOver))
            passedText.append(entry.candidate + QLatin1Char('=') + entry.changeable);
        // With nothing passed over, this line is empty, matching rows whose passed column is an
        // empty string.
        lines.append(passedText.join(QLatin1Char(' ')));
        // hasMakefile is asked with the same program and working directories as the search.
        lines.append(hasMakefile(QStringLiteral("/tmp/root/setup"), QStringLiteral("/tmp"))
                             ? QStringLiteral("makefile")
                             : QStringLiteral("none"));
        // Status 5 reports a short write through the pipe.
        const QByteArray answer = lines.join(QLatin1Char('\n')).toLocal8Bit();
        const bool written =
                ::write(channel[1], answer.constData(), answer.size()) == ssize_t(answer.size());
        ::_exit(written ? 0 : 5);
    }
    ::close(channel[1]);
    QByteArray answer;
    char buffer[4096];
    ssize_t got;
    // Read until the child closes its end by exiting.
    while (child > 0 && (got = ::read(channel[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, int(got));
    ::close(channel[0]);
    int status = 0;
    // Exit statuses 2 to 5 tell which step in the child failed. They show in the message as the
    // raw wait status.
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0,
             qPrintable(QStringLiteral("the child failed: %1").arg(status)));
    const QStringList lines = QString::fromLocal8Bit(answer).split(QLatin1Char('\n'));
    // All three lines must match, in order.
    QCOMPARE(lines,
             (QStringList {found, passed,
                           makefile ? QStringLiteral("makefile") : QStringLiteral("none")}));
}

void tst_InstallationFiles::openDestination_data()
{
    // What plant() makes below the test's root, the destination, the mode to make it with (-1:
    // nothing is made), and the outcome: "opened:" the directory opened, "refused:" the link
    // refused ("|" and the directory it lies in, when that is why), "errno:" the error.
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("outcome");

    // A sticky directory open to everyone, and a directory "victim" for links to point at.
    const QStringList sticky {QStringLiteral("dir:sticky"), QStringLiteral("mode:sticky:1777"),
                              QStringLiteral("dir:victim")};
    // Missing parents are made. The checks at the end require 0755 for new and new/a under umask
    // 022, and the row's 0750 for the last one.
    QTest::newRow("missing parents made") << QStringList() << QStringLiteral("new/a/b") << 0750
                                          << QStringLiteral("opened:new/a/b");
    // A mode of -1 only judges the path, so a missing component fails with an error number and
    // nothing is made.
    QTest::newRow("nothing made when only judged")
            << QStringList() << QStringLiteral("new/a") << -1 << QStringLiteral("errno:2");
    QTest::newRow("root's link in root's directory")
            << QStringList {QStringLiteral("dir:target"), QStringLiteral("link:own:target")}
            << QStringLiteral("own/inst") << 0755 << QStringLiteral("opened:target/inst");
    // A root-owned link in a sticky directory cannot be replaced by others, so it is followed to
    // victim.
    QTest::newRow("root's link in a sticky directory")
            << sticky + QStringList {QStringLiteral("link:sticky/orvex:../victim")}
            << QStringLiteral("sticky/orvex") << 0755 << QStringLiteral("opened:victim");
    QTest::newRow("another user's link at the destination, in a sticky directory")
            << sticky +
                    QStringList {QStringLiteral("link:sticky/orvex:../victim"),
                                 QStringLiteral("nobody:sticky/orvex")}
            << QStringLiteral("sticky/orvex") << 0755 << QStringLiteral("refused:sticky/orvex");
    // The link is met part way along the path, and is refused even though the last component does
    // not exist yet.
    QTest::newRow("another user's link on the way")
            << sticky +
                    QStringList {QStringLiteral("link:sticky/way:../victim"),
                                 QStringLiteral("nobody:sticky/way")}
            << QStringLiteral("sticky/way/orvex") << 0755 << QStringLiteral("refused:sticky/way");
    // The link is root's, but the directory holding it is nobody's, so nobody could replace it.
    // The directory is reported after "|".
    QTest::newRow("root's link in another user's directory")
            << QStringList {QStringLiteral("dir:theirs"), QStringLiteral("dir:victim"),
                            QStringLiteral("link:theirs/orvex:../victim"),
                            QStringLiteral("nobody:theirs")}
            << QStringLiteral("theirs/orvex") << 0755
            << QStringLiteral("refused:theirs/orvex|theirs");
    // Likewise, a directory writable by everyone is reported as the holder, without the sticky bit
    // to protect its names.
    QTest::newRow("root's link in a directory writable by all")
            << QStringList {QStringLiteral("dir:open"), QStringLiteral("mode:open:777"),
                            QStringLiteral("dir:victim"),
                            QStringLiteral("link:open/orvex:../victim")}
            << QStringLiteral("open/orvex") << 0755 << QStringLiteral("refused:open/orvex|open");
    // Every link of a chain is judged, not just the first and where the chain ends.
    QTest::newRow("root's link to another user's link")
            << QStringList {QStringLiteral("dir:victim"), QStringLiteral("link:pub/next:../victim"),
                            QStringLiteral("nobody:pub/next"), QStringLiteral("link:own:pub/next")}
            << QStringLiteral("own") << 0755 << QStringLiteral("refused:pub/next");
    // A dangling link and a file standing in the way both end in an error number, not a refusal.
    QTest::newRow("a link that leads nowhere")
            << QStringList {QStringLiteral("link:own:gone")} << QStringLiteral("own") << 0755
            << QStringLiteral("errno:17");
    QTest::newRow("a file on the way")
            << QStringList {QStringLiteral("file:f")} << QStringLiteral("f/inst") << 0755
            << QStringLiteral("errno:17");
}

// The destination is walked a component at a time, each link judged as the walk meets it and
// followed only when it is root's or the caller's and lies in a directory no other user can
// change; missing components are made as mkdirRecursive() makes them.
void tst_InstallationFiles::openDestination()
{
    QFETCH(QStringList, items);
    QFETCH(QString, destination);
    QFETCH(int, mode);
    QFETCH(QString, outcome);

    if (::geteuid() != 0)
        QSKIP("giving files to another user needs root");
    // The canonical base is used so that the refused paths returned can be cut to relative form by
    // length.
    const QString base = QFileInfo(root->path()).canonicalFilePath();
    QVERIFY(plant(base, items));
    // A fixed umask of 022 makes the created modes predictable. The old mask is restored right
    // after the call.
    const mode_t mask = ::umask(022);
    RefusedLink refused;
    // errno is cleared so that a stale value cannot be mistaken for the call's own error.
    errno = 0;
    const int fd = ::openDestination(base + QLatin1Char('/') + destination, mode, &refused);
    const int error = errno;
    ::umask(mask);
    QString got;
    // A descriptor was opened. The directory it refers to is found by matching device and inode
    // against every directory below base.
    if (fd >= 0) {
        struct stat opened;
        QCOMPARE(::fstat(fd, &opened), 0);
        ::close(fd);
        // This stays "opened:?" if no directory below base matches.
        got = QStringLiteral("opened:?");
        QDirIterator it(base, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString candidate = it.next();
            struct stat status;
            // lstat does not follow links, so only the real directory matches, never a link
            // leading to it.
            if (::lstat(QFile::encodeName(candidate).constData(), &status) == 0 &&
                S_ISDIR(status.st_mode) && status.st_ino == opened.st_ino &&
                status.st_dev == opened.st_dev)
                got = QStringLiteral("opened:") + candidate.mid(base.size() + 1);
        }
    } else if (!refused.link.isEmpty()) {
        // The refused link's path is cut to relative form, and the holder directory is appended
        // after "|" when one is given.
        got = QStringLiteral("refused:") + refused.link.mid(base.size() + 1);
        if (!refused.holder.isEmpty())
            got += QLatin1Char('|') + refused.holder.mid(base.size() + 1);
    } else {
        // With no descriptor and no refusal, the outcome is the decimal error number saved right
        // after the call.
        got = QStringLiteral("errno:%1").arg(error);
    }
    QCOMPARE(got, outcome);
    // Nothing made where a link was refused, or by a walk that only judges.
    if (!outcome.startsWith(QLatin1String("opened:")))
        QVERIFY(!QFileInfo::exists(base + QLatin1String("/victim/orvex")) &&
                !QFileInfo::exists(base + QLatin1String("/new")));
    // Only this row creates directories, so only its modes are checked.
    if (destination == QLatin1String("new/a/b")) {
        for (const auto &[made, expected] :
             {std::make_pair("/new", 0755), std::make_pair("/new/a", 0755),
              std::make_pair("/new/a/b", 0750)}) {
            struct stat status;
            QCOMPARE(::lstat(QFile::encodeName(base + QLatin1String(made)).constData(), &status),
                     0);
            QCOMPARE(int(status.st_mode & 07777), expected);
        }
    }
}

// No QApplication object is created, because these tests use no widgets or event loop.
QTEST_APPLESS_MAIN(tst_InstallationFiles)
#include "tst_installationfiles.moc"
