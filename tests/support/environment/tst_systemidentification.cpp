/*
 * Tests the helpers that identify the running system: splitting of command lines into arguments,
 * reading of `#!` interpreter lines, the command runner, and the operating system description. The
 * data functions fill a table of rows, and each test slot reads one row with QFETCH. The
 * description rows build a fake root in a temporary directory, so that `describe` reads only files
 * the test wrote. newlinesAllowed changes the environment and must refresh EnvironmentCache both
 * before and after. thisMachine needs lsb_release installed, and crayNode needs root, because it
 * starts the identity helper inside a private mount namespace.
 */
#include "capturedmessages.h"
#include "environmentguard.h"
#include "environmentsettings.h"
#include "processrunner.h"
#include "systemidentification.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>
#include <unistd.h>

// Interpreter lines, argument splitting, the command runner, and the distribution read from a
// root the test writes.
class tst_SystemIdentification : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void splitting_data();
    void splitting();
    void newlinesAllowed();
    void interpreter_data();
    void interpreter();
    void commands();
    void description_data();
    void description();
    void thisMachine();
    void crayNode_data();
    void crayNode();
};

namespace {

// If QVERIFY fails here, it returns only from this helper: the failure is recorded, but the
// calling test goes on. The executable flag adds the owner's execute bit, so that `describe` can
// run a planted lsb_release script.
void write(const QString &path, const QByteArray &bytes, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFile::ExeOwner);
}

} // namespace

void tst_SystemIdentification::splitting_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("arguments");
    // Builds a QStringList from UTF-8 literals, so that each row can list its expected arguments
    // briefly.
    const auto list = [](std::initializer_list<const char *> items) {
        QStringList l;
        for (const char *item : items)
            l << QString::fromUtf8(item);
        return l;
    };
    // Runs of spaces and a trailing space give no empty arguments. Quoted empty strings do give
    // them, as the "empty quotes" row shows.
    QTest::newRow("plain") << QStringLiteral("a b  c ") << list({"a", "b", "c"});
    QTest::newRow("single quotes keep the space")
            << QStringLiteral("a 'b c'") << list({"a", "b c"});
    QTest::newRow("escaped quote in double quotes")
            << QStringLiteral("\"x\\\"y\"") << list({"x\"y"});
    QTest::newRow("backslash in double quotes") << QStringLiteral("\"x\\\\y\"") << list({"x\\y"});
    QTest::newRow("backslash space still separates") << QStringLiteral("f\\ g") << list({"f", "g"});
    // The dropped backslash does not stop the quote from opening, so `a\'b c'` joins into the
    // single argument "ab c".
    QTest::newRow("backslash quote still opens") << QStringLiteral("a\\'b c'") << list({"ab c"});
    QTest::newRow("sections touch") << QStringLiteral("pre'mid'\"post\"") << list({"premidpost"});
    QTest::newRow("empty quotes") << QStringLiteral("a '' \"\"") << list({"a", "", ""});
    // An unclosed quote simply runs to the end of the text.
    QTest::newRow("unclosed single quote") << QStringLiteral("a 'b c") << list({"a", "b c"});
    QTest::newRow("unclosed double quote") << QStringLiteral("a \"b \\\"c") << list({"a", "b \"c"});
    // A newline separates arguments by default; newlinesAllowed shows the environment switch that
    // changes this.
    QTest::newRow("newline separates") << QStringLiteral("a\nb") << list({"a", "b"});
    // A null string gives an empty list, not one empty argument.
    QTest::newRow("nothing") << QString() << QStringList();
}

void tst_SystemIdentification::splitting()
{
    QFETCH(QString, text);
    QFETCH(QStringList, arguments);
    QCOMPARE(splitArguments(text), arguments);
}

void tst_SystemIdentification::newlinesAllowed()
{
    EnvironmentGuard environment;
    environment.set("ORVEX_ALLOW_NEWLINE_IN_ARGS", "yes");
    // The cached environment must be dropped so that splitArguments sees the variable just set.
    EnvironmentCache::invalidate();
    // With the switch on, the newline stays inside "a\nb", while the space still separates "c".
    QCOMPARE(splitArguments(QStringLiteral("a\nb c")),
             (QStringList {QStringLiteral("a\nb"), QStringLiteral("c")}));
    // Restoring and invalidating again keeps the changed setting from leaking into later tests.
    environment.restore();
    EnvironmentCache::invalidate();
}

void tst_SystemIdentification::interpreter_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("script");
    QTest::addColumn<QStringList>("interpreter");
    // The text after `#!` is split into the program and its arguments.
    QTest::newRow("sh -e") << QByteArray("#!/bin/sh -e\necho\n") << true
                           << QStringList {QStringLiteral("/bin/sh"), QStringLiteral("-e")};
    QTest::newRow("env with an argument")
            << QByteArray("#! /usr/bin/env python3\n") << true
            << QStringList {QStringLiteral("/usr/bin/env"), QStringLiteral("python3")};
    // A space between `#` and `!` means the file is not a script.
    QTest::newRow("hash, space, bang") << QByteArray("# !/bin/sh\n") << false << QStringList();
    // The interpreter line is still read when the file has no final newline.
    QTest::newRow("no line end") << QByteArray("#!/bin/bash") << true
                                 << QStringList {QStringLiteral("/bin/bash")};
    QTest::newRow("empty") << QByteArray() << false << QStringList();
}

void tst_SystemIdentification::interpreter()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, script);
    QFETCH(QStringList, interpreter);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("script"));
    write(path, content);
    QCOMPARE(isScript(path), script);
    QCOMPARE(scriptInterpreter(path), interpreter);
    // A missing file is not a script and has no interpreter.
    QVERIFY(!isScript(dir.filePath(QStringLiteral("missing"))));
    QVERIFY(scriptInterpreter(dir.filePath(QStringLiteral("missing"))).isEmpty());
}

void tst_SystemIdentification::commands()
{
    {
        // Collects warning messages while this block is in scope.
        CapturedMessages warnings(QtWarningMsg);
        // With the third argument true, failing to start the program produces no warning. With
        // false, the warning in the comparison below is produced.
        QVERIFY(runCommand(QStringLiteral("/no/such/program --x"), QProcess::SeparateChannels, true)
                        .isEmpty());
        QVERIFY(warnings.texts.isEmpty());
        QVERIFY(runCommand(QStringLiteral("/no/such/program --x"), QProcess::SeparateChannels,
                           false)
                        .isEmpty());
        QCOMPARE(warnings.texts,
                 QStringList {QStringLiteral("Failed to run '/no/such/program --x'")});
    }
    // Leading spaces are trimmed, and nothing after the NUL byte is returned: "  one\ntwo\0three"
    // gives one and two.
    QCOMPARE(runCommand(QStringLiteral("sh -c \"printf '  one\\ntwo\\000three'\""),
                        QProcess::SeparateChannels, false),
             (QStringList {QStringLiteral("one"), QStringLiteral("two")}));
    // With separate channels, standard error is dropped.
    QCOMPARE(runCommand(QStringLiteral("sh -c \"echo out; echo err >&2\""),
                        QProcess::SeparateChannels, false),
             QStringList {QStringLiteral("out")});
    // With merged channels, standard error is kept. The sleep makes "err" arrive after "out", so
    // the order is fixed.
    QCOMPARE(runCommand(QStringLiteral("sh -c \"echo out; sleep 0.1; echo err >&2\""),
                        QProcess::MergedChannels, false),
             (QStringList {QStringLiteral("out"), QStringLiteral("err")}));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    write(dir.filePath(QStringLiteral("input")), "from a file\n");
    // The fourth argument is a file fed to the command as its standard input.
    QCOMPARE(runCommand(QStringLiteral("cat"), QProcess::SeparateChannels, false,
                        dir.filePath(QStringLiteral("input"))),
             QStringList {QStringLiteral("from a file")});
}

void tst_SystemIdentification::description_data()
{
    // Entries are separated by '|' and take the form "relative path=content". A newline is
    // appended to each, and files under usr/bin are made executable.
    QTest::addColumn<QString>("files");
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("expected");
    // A version in debian_version is prefixed with "Debian GNU/Linux".
    QTest::newRow("Debian version file")
            << QStringLiteral("etc/debian_version=11.7") << QStringLiteral("Linux")
            << QStringLiteral("Debian GNU/Linux 11.7");
    QTest::newRow("nothing") << QString() << QStringLiteral("Linux") << QStringLiteral("Linux");
    // The content begins with a newline, so the release line is the file's second line and is
    // still found.
    QTest::newRow("named release line")
            << QStringLiteral("etc/redhat-release=\nRed Hat Enterprise Linux release 8.6 (Ootpa)")
            << QStringLiteral("Linux")
            << QStringLiteral("Red Hat Enterprise Linux release 8.6 (Ootpa)");
    // Both files exist, and the CentOS one is the one chosen.
    QTest::newRow("first file of the table wins")
            << QStringLiteral(
                       "etc/centos-release=CentOS Linux release 7.9.2009|etc/debian_version=11.7")
            << QStringLiteral("Linux") << QStringLiteral("CentOS Linux release 7.9.2009");
    // "bookworm/sid" is accepted as neither kind of line, so the result falls back to the uname
    // system and release: "Linux 6.1.0-test".
    QTest::newRow("line of neither kind")
            << QStringLiteral("etc/debian_version=bookworm/sid") << QStringLiteral("Linux")
            << QStringLiteral("Linux 6.1.0-test");
    // A planted lsb_release is preferred over debian_version. The text after its "Description:"
    // tab is used.
    QTest::newRow("lsb_release with a description")
            << QStringLiteral("usr/bin/lsb_release=#!/bin/sh\nprintf 'Description:\\tUbuntu "
                              "22.04.4 LTS\\n'|etc/debian_version=11.7")
            << QStringLiteral("Linux") << QStringLiteral("Ubuntu 22.04.4 LTS");
    // lsb_release output without a description falls back to the version file.
    QTest::newRow("lsb_release without one")
            << QStringLiteral("usr/bin/lsb_release=#!/bin/sh\necho 'No LSB "
                              "modules'|etc/debian_version=11.7")
            << QStringLiteral("Linux") << QStringLiteral("Debian GNU/Linux 11.7");
    // A system other than Linux ignores the files and joins system, release and machine.
    QTest::newRow("not Linux") << QStringLiteral("etc/debian_version=11.7")
                               << QStringLiteral("FreeBSD")
                               << QStringLiteral("FreeBSD 6.1.0-test x86_64");
}

void tst_SystemIdentification::description()
{
    QFETCH(QString, files);
    QFETCH(QString, system);
    QFETCH(QString, expected);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    for (const QString &entry : files.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        const QString name = entry.section(QLatin1Char('='), 0, 0);
        write(root.filePath(name), entry.section(QLatin1Char('='), 1).toUtf8() + '\n',
              name.startsWith(QLatin1String("usr/bin")));
    }
    // The fields are the system name, release and machine, as the expected strings of the rows
    // show.
    const SystemIdentification::Uname uname {system, QStringLiteral("6.1.0-test"),
                                             QStringLiteral("x86_64")};
    QCOMPARE(SystemIdentification::describe(root.path(), uname), expected);
}

// On this machine: what lsb_release -d says; the same from two threads asking first.
void tst_SystemIdentification::thisMachine()
{
    QString first;
    QString second;
    // Both threads may ask for the first time at once, and both must receive the same description.
    std::thread a([&] { first = operatingSystemDescription(); });
    std::thread b([&] { second = operatingSystemDescription(); });
    a.join();
    b.join();
    QCOMPARE(first, second);
    // An empty root with the real uname must give the same answer as the cached helper.
    QCOMPARE(first, SystemIdentification::describe(QString(), SystemIdentification::uname()));
    // The test set-up installs lsb_release, so that this comparison always runs; the roots
    // above cover the machines without it.
    QVERIFY2(QFileInfo::exists(QStringLiteral("/usr/bin/lsb_release")),
             "lsb_release (Debian's lsb-release) is needed");
    QProcess lsb;
    lsb.start(QStringLiteral("/usr/bin/lsb_release"), {QStringLiteral("-d")});
    QVERIFY(lsb.waitForFinished(10000));
    // `lsb_release -d` prints "Description:" followed by the text. The part after the first ':' is
    // trimmed and compared.
    QCOMPARE(first,
             QString::fromLocal8Bit(lsb.readAllStandardOutput())
                     .section(QLatin1Char(':'), 1)
                     .trimmed());
    QVERIFY(!first.isEmpty());
}

void tst_SystemIdentification::crayNode_data()
{
    // A shell line run in a private mount namespace before the helper asks: /etc is overlaid
    // with a writable layer of the test's own, /proc and /sys are replaced by empty file systems.
    QTest::addColumn<QString>("setUp");
    QTest::addColumn<bool>("cray");
    // An overlay mounted over /etc takes writes into the test's upper directory, so marks can be
    // created without touching the real /etc. Here $1 is the layers directory passed to sh.
    const QString overlay = QStringLiteral(
            "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$1/upper\",workdir=\"$1/work\" "
            "/etc && ");
    QTest::newRow("no mark") << QStringLiteral("true") << false;
    QTest::newRow("/etc/cray/nid")
            << overlay + QStringLiteral("mkdir /etc/cray && touch /etc/cray/nid") << true;
    // /etc/cray alone is not enough; the nid file inside it is what marks a node.
    QTest::newRow("/etc/cray without nid") << overlay + QStringLiteral("mkdir /etc/cray") << false;
    QTest::newRow("/etc/opt/cray") << overlay + QStringLiteral("mkdir -p /etc/opt/cray") << true;
    // A tmpfs mounted over /sys gives an empty, writable /sys in which to create the mark.
    QTest::newRow("/sys/cray") << QStringLiteral("mount -t tmpfs tmpfs /sys && mkdir /sys/cray")
                               << true;
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer's runtime cannot start without the real /proc.
    QTest::newRow("/proc/cray_xt/nid") << QStringLiteral("mount -t tmpfs tmpfs /proc && mkdir "
                                                         "/proc/cray_xt && touch /proc/cray_xt/nid")
                                       << true;
#endif
}

void tst_SystemIdentification::crayNode()
{
    QFETCH(QString, setUp);
    QFETCH(bool, cray);
    QVERIFY2(::geteuid() == 0, "needs root for a private mount namespace");
    // If the host already carries any mark, the rows that expect false could not pass.
    for (const char *path : {"/etc/cray/nid", "/proc/cray_xt/nid", "/sys/cray", "/etc/opt/cray"})
        QVERIFY2(!QFileInfo::exists(QString::fromLatin1(path)), "this machine is a Cray node");
    QTemporaryDir layers;
    QVERIFY(layers.isValid());
    QVERIFY(QDir(layers.path()).mkpath(QStringLiteral("upper")));
    QVERIFY(QDir(layers.path()).mkpath(QStringLiteral("work")));
    // unshare -m runs sh in a new mount namespace, so these mounts never reach the host. In `sh
    // -c`, $0 is the helper's path and $1 the layers directory. After the set-up succeeds, exec
    // replaces sh with the helper.
    const ProcessResult result =
            runProgram(QStringLiteral("/usr/bin/unshare"),
                       {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                        setUp + QStringLiteral(" && exec \"$0\""),
                        QStringLiteral(ORVEX_IDENTITY_HELPER), layers.path()},
                       QProcessEnvironment::systemEnvironment());
    // On failure, the helper's or set-up's standard error becomes the failure message.
    QVERIFY2(result.finished && result.exitCode == 0, result.standardError.constData());
    // The helper prints "true" or "false" on a line of its own.
    QCOMPARE(result.standardOutput, QByteArray(cray ? "true\n" : "false\n"));
}

QTEST_GUILESS_MAIN(tst_SystemIdentification)
#include "tst_systemidentification.moc"
