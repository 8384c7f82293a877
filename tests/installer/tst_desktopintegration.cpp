// The desktop steps of an installation: against stand-in scripts that record how they were run,
// and against the system's real xdg-utils in a private desktop environment.
#include "desktopintegration.h"
#include "environmentguard.h"
#include "installer.h"
#include "installfixtures.h"
#include "installthread.h"
#include "messageboxes.h"
#include "messageboxprompts.h"
#include "tar.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <optional>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Each test runs in a fresh temporary directory that init() makes current, with HOME and the XDG
// variables pointed into it, and cleanup() undoes both. Most tests build an installation there,
// call one Installer step with MessageBoxPrompts attached, and then compare the log written by the
// recording scripts with the count, title and texts that the BoxAnswerer reports.
class tst_DesktopIntegration : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before every test, not once per test, so a failure here stops the whole run before
    // any installation is built.
    void initTestCase();
    // Runs before each test function and before each data row of it, so every row gets its own
    // empty directory and environment.
    void init();
    void cleanup();
    // The _data slots only fill the table. QtTest runs the test of the same name once per row, and
    // QFETCH reads that row's columns.
    void session_data();
    void session();
    void scriptArguments();
    void failingScripts_data();
    void failingScripts();
    void specialFiles_data();
    void specialFiles();
    void othersCanChangeTheScripts_data();
    void othersCanChangeTheScripts();
    void missingFiles_data();
    void missingFiles();
    void rewrite_data();
    void rewrite();
    void unreadableEntry();
    void refusedEntry_data();
    void refusedEntry();
    void keepsMode_data();
    void keepsMode();
    void makefileKeepsEntry();
    void realDesktopTools();
    void glibLaunch_data();
    void glibLaunch();
    void mimeTypes_data();
    void mimeTypes();
    void mimeTypesOthersCanChange();
    void postInstallScript_data();
    void postInstallScript();
    void postInstallScriptKeepsTheLoopRunning();
    void linkedStepFiles_data();
    void linkedStepFiles();
    void stepsAfterTheDestinationMoved_data();
    void stepsAfterTheDestinationMoved();
    void treeLinksOutAreNotUsed_data();
    void treeLinksOutAreNotUsed();

private:
    // An installation directory with the desktop entry, the icons and stand-in scripts that log
    // each run to "log" and exit with the status found in "status-<name>-<size>" (0 if none).
    QString makeInstallation(bool withScripts = true);
    // Lines of inst/log in the order the scripts appended them, without empty lines. A missing
    // log, meaning no script ran, gives an empty list.
    QStringList log() const;
    // A real installation: the follow-up steps work in the directory it accepted.
    static bool installAndWait(Installer &installer, const QString &source,
                               const QString &destination);
    // With a value, sets the variable; with std::nullopt, unsets it. Both go through the guard, so
    // cleanup() can put back what was there before.
    void setEnv(const char *name, const std::optional<QByteArray> &value);

    // Replaced in each init(), so the directory of the previous test is deleted when the next one
    // starts, or when the object is destroyed.
    QScopedPointer<QTemporaryDir> work;
    QString path(const QString &relative) const { return work->filePath(relative); }
    // Records every variable the tests change, so that restore() in cleanup() leaves the process
    // environment as it found it.
    EnvironmentGuard environment;
    // The working directory from before init() changed it. cleanup() returns there before the next
    // init() replaces the temporary directory.
    QString previousDirectory;
};

// Each run appends "<script name> <arguments> mode=<XDG_UTILS_INSTALL_MODE>" to the log one
// directory above the script, which is inst/log for scripts in inst/libexec. For "install --size
// 24 file" the third argument is 24, so xdg-icon-resource reads status-xdg-icon-resource-24.
// xdg-desktop-menu always reads status-xdg-desktop-menu-menu. Without such a file the exit status
// is 0.
static const char standIn[] = "#!/bin/sh\n"
                              "here=$(dirname \"$0\")\n"
                              "name=$(basename \"$0\")\n"
                              "echo \"$name $* mode=$XDG_UTILS_INSTALL_MODE\" >> \"$here/../log\"\n"
                              "size=$3\n"
                              "[ \"$name\" = xdg-desktop-menu ] && size=menu\n"
                              "if [ -f \"$here/../status-$name-$size\" ]; then\n"
                              "    exit \"$(cat \"$here/../status-$name-$size\")\"\n"
                              "fi\n"
                              "exit 0\n";

// The entry as shipped. In rewrite() and realDesktopTools(), Name and GenericName gain the version
// suffix while Name[de] does not, Exec and TryExec become absolute paths into the installation,
// and the other lines pass through unchanged.
static const QByteArray shippedEntry = "[Desktop Entry]\n"
                                       "Type=Application\n"
                                       "Name=Tavrin Orvex\n"
                                       "Name[de]=Tavrin Orvex\n"
                                       "GenericName=Parallel Debugger\n"
                                       "Comment=Debug parallel programs\n"
                                       "Exec=orvex\n"
                                       "TryExec=orvex\n"
                                       "Icon=tavrin-orvex\n"
                                       "Categories=Development;Debugger;\n";

// Everything in a directory, hidden names included: a temporary file left behind shows here.
static QStringList allEntries(const QString &directory)
{
    // Sorted by name, so two listings of the same directory compare equal whatever order the file
    // system returns them in.
    return QDir(directory).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Returns an empty array when the file cannot be opened, so a missing file compares equal to an
// empty one.
static QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// makefileKeepsEntry() asserts that hasMakefile() is false before it writes its own Makefile. This
// check makes a build tree that already holds one fail here, with a clear message, rather than
// there.
void tst_DesktopIntegration::initTestCase()
{
    // The tests below expect no Makefile in the build tree around them (a Ninja build).
    QVERIFY2(
            !QFileInfo::exists(QCoreApplication::applicationDirPath() + QLatin1String("/Makefile")),
            "run these tests from a Ninja build tree");
}

void tst_DesktopIntegration::setEnv(const char *name, const std::optional<QByteArray> &value)
{
    if (value)
        environment.set(name, *value);
    else
        environment.unset(name);
}

// Gives every test its own private home and data directories and a desktop session that registers
// by default; see GNOME_DESKTOP_SESSION_ID below.
void tst_DesktopIntegration::init()
{
    work.reset(new QTemporaryDir);
    QVERIFY(work->isValid());
    // Saved before the change, so cleanup() can return even if a later QVERIFY in this function
    // fails.
    previousDirectory = QDir::currentPath();
    // Relative lookups made by the installer now land in the test's directory. This matters for
    // the Makefile search and for the working directory the post-install script reports.
    QVERIFY(QDir::setCurrent(work->path()));
    // A private desktop: nothing the tests register reaches the real user's.
    QVERIFY(QDir().mkpath(path(QStringLiteral("home/.local/share"))));
    QVERIFY(QDir().mkpath(path(QStringLiteral("home/.config"))));
    setEnv("HOME", path(QStringLiteral("home")).toLocal8Bit());
    setEnv("XDG_DATA_HOME", path(QStringLiteral("home/.local/share")).toLocal8Bit());
    setEnv("XDG_CONFIG_HOME", path(QStringLiteral("home/.config")).toLocal8Bit());
    // A fixed search path, so the real xdg tools look only in the standard system directories and
    // not in ones the caller's environment adds.
    setEnv("XDG_DATA_DIRS", QByteArray("/usr/local/share:/usr/share"));
    // Unset here so that the installer sets the mode itself. session() checks that it appears only
    // when registration happens.
    setEnv("XDG_UTILS_INSTALL_MODE", std::nullopt);
    // Unset so that session detection depends only on what each test sets. The GNOME variable set
    // below is the one thing that turns it on by default.
    setEnv("KDE_FULL_SESSION", std::nullopt);
    setEnv("XDG_CURRENT_DESKTOP", std::nullopt);
    // Any non-empty value counts as a session, as the "GNOME" and "GNOME empty" rows of session()
    // show. Every other test therefore registers unless it changes this.
    setEnv("GNOME_DESKTOP_SESSION_ID", QByteArray("this-is-deprecated"));
}

// Runs after each test row, even one that failed.
void tst_DesktopIntegration::cleanup()
{
    // Leaves the temporary directory before the next init() deletes it.
    QDir::setCurrent(previousDirectory);
    environment.restore();
}

// Lays out inst/icons/<entry>.desktop, inst/icons/NxN/<icon>.png for the sizes 16, 24, 32 and 48
// (copied from the Qt resources), and, unless withScripts is false, the two recording scripts in
// inst/libexec with mode 0755.
QString tst_DesktopIntegration::makeInstallation(bool withScripts)
{
    const QString directory = path(QStringLiteral("inst"));
    // ok is chained with && from here on, so after the first failure nothing more is written, and
    // the caller gets an empty string that its QVERIFY rejects.
    bool ok = writeFile(directory + QLatin1String("/icons/tavrin-orvex.desktop"), shippedEntry);
    // The same four sizes, in the same order, that scriptArguments() expects to see logged.
    for (int size : {16, 24, 32, 48}) {
        const QString icon =
                QStringLiteral("%1/icons/%2x%2/tavrin-orvex.png").arg(directory).arg(size);
        ok = ok && QDir().mkpath(QFileInfo(icon).path()) &&
                QFile::copy(QStringLiteral(":/icons/%1x%1/tavrin-orvex.png").arg(size), icon);
    }
    if (withScripts) {
        ok = ok &&
                writeFile(directory + QLatin1String("/libexec/xdg-icon-resource"), standIn, 0755) &&
                writeFile(directory + QLatin1String("/libexec/xdg-desktop-menu"), standIn, 0755);
    }
    return ok ? directory : QString();
}

// Starts a real installation and spins the event loop in 10 ms waits for up to 60 seconds. qWait
// delivers the finished signal to the recorder while it waits. The result is true only for exactly
// one finished signal: none means a timeout, and two fail as well.
bool tst_DesktopIntegration::installAndWait(Installer &installer, const QString &source,
                                            const QString &destination)
{
    SignalRecorder recorder;
    connect(&installer, &Installer::finished, &recorder, &SignalRecorder::onFinished);
    installer.install(source, destination);
    QElapsedTimer clock;
    clock.start();
    // QTest::qWait processes events while it sleeps. Without it a queued finished signal from the
    // install thread would never arrive.
    while (recorder.count(QStringLiteral("finished")) == 0 && clock.elapsed() < 60000)
        QTest::qWait(10);
    return recorder.count(QStringLiteral("finished")) == 1;
}

// Reads inst/log, which the scripts append to one line per run.
QStringList tst_DesktopIntegration::log() const
{
    QFile file(work->filePath(QStringLiteral("inst/log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Which environment values count as a desktop session, where "-" in a column means the variable is
// unset.
void tst_DesktopIntegration::session_data()
{
    QTest::addColumn<QByteArray>("kde"); // "-" for unset
    QTest::addColumn<QByteArray>("gnome");
    QTest::addColumn<bool>("registers");

    // Only the exact value "true" counts for KDE_FULL_SESSION: the "TRUE" and "1" rows below do
    // not register.
    QTest::newRow("KDE") << QByteArray("true") << QByteArray("-") << true;
    QTest::newRow("KDE TRUE") << QByteArray("TRUE") << QByteArray("-") << false;
    QTest::newRow("KDE 1") << QByteArray("1") << QByteArray("-") << false;
    QTest::newRow("GNOME") << QByteArray("-") << QByteArray("this-is-deprecated") << true;
    QTest::newRow("GNOME empty") << QByteArray("-") << QByteArray("") << false;
    // KDE_FULL_SESSION=false does not block a session that the non-empty GNOME variable already
    // gives.
    QTest::newRow("KDE false, GNOME set") << QByteArray("false") << QByteArray("x") << true;
    QTest::newRow("neither") << QByteArray("-") << QByteArray("-") << false;
}

// When a session is found, all five scripts run (four icon sizes and the menu). Otherwise none
// runs, and no message box appears in either case.
void tst_DesktopIntegration::session()
{
    QFETCH(QByteArray, kde);
    QFETCH(QByteArray, gnome);
    QFETCH(bool, registers);

    // A data column cannot hold an unset optional, so "-" carries that meaning and is turned into
    // std::nullopt here.
    setEnv("KDE_FULL_SESSION", kde == "-" ? std::nullopt : std::optional<QByteArray>(kde));
    setEnv("GNOME_DESKTOP_SESSION_ID",
           gnome == "-" ? std::nullopt : std::optional<QByteArray>(gnome));
    const QString directory = makeInstallation();
    QVERIFY(!directory.isEmpty());

    BoxAnswerer boxes;
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    installer.installDesktopMenu(directory, QStringLiteral("tavrin-orvex.desktop"),
                                 QStringLiteral("tavrin-orvex.png"));
    QCOMPARE(log().size(), registers ? 5 : 0);
    QCOMPARE(boxes.count, 0);
    // The mode variable is set in the installer's own process, and only on the registering path.
    QCOMPARE(qEnvironmentVariableIsSet("XDG_UTILS_INSTALL_MODE"), registers);
}

// installMenuIcons() hands every icon to xdg-icon-resource, smallest first with "--size N" as the
// third argument, then gives the entry in icons/ to xdg-desktop-menu. By default each run sees the
// mode "user".
void tst_DesktopIntegration::scriptArguments()
{
    const QString directory = makeInstallation();
    QVERIFY(!directory.isEmpty());
    BoxAnswerer boxes;
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    installer.installMenuIcons(directory);
    const QString icons = directory + QLatin1String("/icons");
    QCOMPARE(log(),
             (QStringList {
                     QStringLiteral("xdg-icon-resource install --size 16 %1/16x16/tavrin-orvex.png "
                                    "mode=user")
                             .arg(icons),
                     QStringLiteral("xdg-icon-resource install --size 24 %1/24x24/tavrin-orvex.png "
                                    "mode=user")
                             .arg(icons),
                     QStringLiteral("xdg-icon-resource install --size 32 %1/32x32/tavrin-orvex.png "
                                    "mode=user")
                             .arg(icons),
                     QStringLiteral("xdg-icon-resource install --size 48 %1/48x48/tavrin-orvex.png "
                                    "mode=user")
                             .arg(icons),
                     QStringLiteral("xdg-desktop-menu install %1/tavrin-orvex.desktop mode=user")
                             .arg(icons),
             }));
    QCOMPARE(boxes.count, 0);
    // The variable stays set in the process after the step, so later steps in the same process see
    // the same mode.
    QCOMPARE(qgetenv("XDG_UTILS_INSTALL_MODE"), QByteArray("user"));

    // A system-wide registration, which the installer's own flow never asks for.
    QFile::remove(directory + QLatin1String("/log"));
    // With install mode 0, the scripts see mode=system, as the check below shows.
    installer.setInstallMode(0);
    installer.installDesktopMenu(directory, QStringLiteral("tavrin-orvex.desktop"),
                                 QStringLiteral("tavrin-orvex.png"));
    QVERIFY(log().constLast().endsWith(QLatin1String("mode=system")));
}

// The runs column counts the log lines expected before the step stops. Each row should produce
// exactly one error box.
void tst_DesktopIntegration::failingScripts_data()
{
    QTest::addColumn<QString>("failing"); // the status file to write
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("runs");
    QTest::addColumn<QString>("text");

    // 16 runs and succeeds, then 24 runs and fails, which makes two lines. Neither 32, 48 nor the
    // menu runs.
    QTest::newRow("size 24 fails")
            << QStringLiteral("status-xdg-icon-resource-24") << QStringLiteral("3") << 2
            << QStringLiteral("xdg-icon-resource exited with status 3.");
    QTest::newRow("size 16 fails")
            << QStringLiteral("status-xdg-icon-resource-16") << QStringLiteral("1") << 1
            << QStringLiteral("xdg-icon-resource exited with status 1.");
    // All four icons succeed and the menu runs too, so there are five lines before its status 5 is
    // reported.
    QTest::newRow("menu fails") << QStringLiteral("status-xdg-desktop-menu-menu")
                                << QStringLiteral("5") << 5
                                << QStringLiteral("xdg-desktop-menu exited with status 5.");
    // The script loses its execute bits, so it never starts and logs nothing. The installer
    // reports the start failure as status -2.
    QTest::newRow("icon script cannot start")
            << QStringLiteral("not-executable") << QString() << 0
            << QStringLiteral("xdg-icon-resource exited with status -2.");
}

// Every failing row shows exactly one box: the step stops at the first failure and does not go on
// to report later scripts.
void tst_DesktopIntegration::failingScripts()
{
    QFETCH(QString, failing);
    QFETCH(QString, status);
    QFETCH(int, runs);
    QFETCH(QString, text);

    const QString directory = makeInstallation();
    QVERIFY(!directory.isEmpty());
    // Read and write for the owner only, so the script exists but cannot be executed.
    if (failing == QLatin1String("not-executable"))
        QVERIFY(QFile::setPermissions(directory + QLatin1String("/libexec/xdg-icon-resource"),
                                      QFile::ReadOwner | QFile::WriteOwner));
    else
        QVERIFY(writeFile(directory + QLatin1Char('/') + failing, status.toLatin1()));

    BoxAnswerer boxes;
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    installer.installDesktopMenu(directory, QStringLiteral("tavrin-orvex.desktop"),
                                 QStringLiteral("tavrin-orvex.png"));
    QCOMPARE(log().size(), runs);
    QCOMPARE(boxes.count, 1);
    QCOMPARE(boxes.title, QStringLiteral("Installation Error"));
    QCOMPARE(boxes.text, text);
}

// The runs column counts the scripts that ran before the special file was reached: one icon before
// size 24, none before size 16, and all four icons before the entry.
void tst_DesktopIntegration::specialFiles_data()
{
    QTest::addColumn<QString>("name"); // below the installation directory
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("runs");

    QTest::newRow("icon of size 24 is a pipe")
            << QStringLiteral("icons/24x24/tavrin-orvex.png") << QStringLiteral("pipe") << 1;
    QTest::newRow("icon of size 16 links to an endless device")
            << QStringLiteral("icons/16x16/tavrin-orvex.png") << QStringLiteral("device") << 0;
    QTest::newRow("desktop entry is a pipe")
            << QStringLiteral("icons/tavrin-orvex.desktop") << QStringLiteral("pipe") << 4;
}

// The scripts copy the files they are given: something that is no regular file stops the step
// before it is handed over.
void tst_DesktopIntegration::specialFiles()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(int, runs);

    const QString directory = makeInstallation();
    QVERIFY(!directory.isEmpty());
    const QString special = directory + QLatin1Char('/') + name;
    // The regular file is removed first, because neither mkfifo nor a symbolic link will take the
    // place of an existing file.
    QVERIFY(QFile::remove(special));
    if (kind == QLatin1String("pipe"))
        QVERIFY(::mkfifo(QFile::encodeName(special).constData(), 0644) == 0);
    else
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), special));

    BoxAnswerer boxes;
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    installer.installDesktopMenu(directory, QStringLiteral("tavrin-orvex.desktop"),
                                 QStringLiteral("tavrin-orvex.png"));
    QCOMPARE(log().size(), runs);
    QCOMPARE(boxes.count, 1);
    QCOMPARE(boxes.title, QStringLiteral("Installation Error"));
    // The message names the path inside the installation, not the device the link leads to.
    QCOMPARE(boxes.text, QStringLiteral("\"%1\" is not a regular file.").arg(special));
}

// The name column is the file whose ownership or mode is changed. nobodyOwns gives it to another
// user, and mode is applied in every row.
void tst_DesktopIntegration::othersCanChangeTheScripts_data()
{
    QTest::addColumn<QString>("name"); // below the installation directory
    QTest::addColumn<bool>("nobodyOwns");
    QTest::addColumn<int>("mode");

    QTest::newRow("libexec of another user") << QStringLiteral("libexec") << true << 0755;
    QTest::newRow("menu script of another user")
            << QStringLiteral("libexec/xdg-desktop-menu") << true << 0755;
    QTest::newRow("desktop entry writable by all")
            << QStringLiteral("icons/tavrin-orvex.desktop") << false << 0666;
}

// The scripts run with the installer's rights, and the entry goes into the system's menu for
// root: where another user could change them, nothing is run.
void tst_DesktopIntegration::othersCanChangeTheScripts()
{
    QFETCH(QString, name);
    QFETCH(bool, nobodyOwns);
    QFETCH(int, mode);

    const QString directory = makeInstallation();
    QVERIFY(!directory.isEmpty());
    const QString changeable = directory + QLatin1Char('/') + name;
    const QByteArray encoded = QFile::encodeName(changeable);
    QVERIFY(::chmod(encoded.constData(), mode_t(mode)) == 0);
    // Hands the file to user and group 65534, someone other than the user running the installer.
    if (nobodyOwns)
        QVERIFY(::chown(encoded.constData(), 65534, 65534) == 0);

    BoxAnswerer boxes;
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    installer.installDesktopMenu(directory, QStringLiteral("tavrin-orvex.desktop"),
                                 QStringLiteral("tavrin-orvex.png"));
    // No line in the log: not even the first icon script ran.
    QCOMPARE(log(), QStringList());
    QCOMPARE(boxes.texts,
             QStringList {QStringLiteral("\"%1/libexec/xdg-icon-resource\" was not run: another "
                                         "user can change \"%2\".")
                                  .arg(directory, changeable)});
    QCOMPARE(boxes.title, QStringLiteral("Installation Error"));
}

// %D in the expected text is replaced by the installation directory in missingFiles().
void tst_DesktopIntegration::missingFiles_data()
{
    QTest::addColumn<QString>("remove");
    QTest::addColumn<QString>("text"); // %D the installation directory

    QTest::newRow("icons") << QStringLiteral("icons")
                           << QStringLiteral("Tavrin Orvex icon files not found in \"%D/icons\".");
    QTest::newRow("icon script")
            << QStringLiteral("libexec/xdg-icon-resource")
            << QStringLiteral("Required script xdg-icon-resource not found in \"%D/libexec\".");
    QTest::newRow("menu script")
            << QStringLiteral("libexec/xdg-desktop-menu")
            << QStringLiteral("Required script xdg-desktop-menu not found in \"%D/libexec\".");
}

void tst_DesktopIntegration::missingFiles()
{
    QFETCH(QString, remove);
    QFETCH(QString, text);

    const QString directory = makeInstallation();
    QVERIFY(!directory.isEmpty());
    const QString victim = directory + QLatin1Char('/') + remove;
    // icons is a directory and is removed with its contents; the scripts are single files.
    QVERIFY(QFileInfo(victim).isDir() ? QDir(victim).removeRecursively() : QFile::remove(victim));

    BoxAnswerer boxes;
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    installer.installDesktopMenu(directory, QStringLiteral("tavrin-orvex.desktop"),
                                 QStringLiteral("tavrin-orvex.png"));
    QCOMPARE(boxes.count, 1);
    QCOMPARE(boxes.title, QStringLiteral("Missing Installation Files"));
    QCOMPARE(boxes.text, text.replace(QLatin1String("%D"), directory));
    // The step stops before any script runs: the missing files are reported first.
    QVERIFY(log().isEmpty());
}

// expected holds the exact bytes the rewrite writes, with %D and %T filled in by rewrite() once
// the directory is known.
void tst_DesktopIntegration::rewrite_data()
{
    QTest::addColumn<QString>("subdirectory"); // of the test's directory: the installation
    QTest::addColumn<QByteArray>("entry");
    // %D the installation directory, %T the test's directory (which holds no character that
    // the format reserves)
    QTest::addColumn<QByteArray>("expected");

    const QString inst = QStringLiteral("inst");
    // Only Name and GenericName gain the version. Exec becomes the absolute program followed by
    // -gui, and TryExec becomes the absolute program alone.
    QTest::newRow("shipped entry") << inst << shippedEntry
                                   << QByteArray("[Desktop Entry]\n"
                                                 "Type=Application\n"
                                                 "Name=Tavrin Orvex 26.0.2\n"
                                                 "Name[de]=Tavrin Orvex\n"
                                                 "GenericName=Parallel Debugger 26.0.2\n"
                                                 "Comment=Debug parallel programs\n"
                                                 "Exec=%D/bin/orvex -gui\n"
                                                 "TryExec=%D/bin/orvex\n"
                                                 "Icon=tavrin-orvex\n"
                                                 "Categories=Development;Debugger;\n");
    // Without Exec or TryExec, nothing is added: only Name changes.
    QTest::newRow("no Exec line") << inst << QByteArray("[Desktop Entry]\nName=Orvex\nIcon=x\n")
                                  << QByteArray("[Desktop Entry]\nName=Orvex 26.0.2\nIcon=x\n");
    // The old arguments, "--old %f", are dropped rather than kept after -gui.
    QTest::newRow("Exec with arguments") << inst << QByteArray("Exec=orvex --old %f\nX=1\n")
                                         << QByteArray("Exec=%D/bin/orvex -gui\nX=1\n");
    // A last line without a line feed is written back without one.
    QTest::newRow("no final line feed")
            << inst << QByteArray("Name=Orvex") << QByteArray("Name=Orvex 26.0.2");
    // TryExec names the file to look for: the program without its argument.
    QTest::newRow("TryExec before Exec")
            << inst << QByteArray("TryExec=orvex\nExec=orvex %U\n")
            << QByteArray("TryExec=%D/bin/orvex\nExec=%D/bin/orvex -gui\n");
    // An absolute TryExec that points elsewhere is replaced as well.
    QTest::newRow("TryExec last, no final line feed")
            << inst << QByteArray("Exec=orvex\nTryExec=/opt/orvex/bin/orvex")
            << QByteArray("Exec=%D/bin/orvex -gui\nTryExec=%D/bin/orvex");

    // Characters that the format reserves, in the destination. Exec: the path in double quotes
    // with " ` $ \\ behind a backslash, % doubled, then every backslash doubled again as in any
    // string value. TryExec: a string value, so only the backslashes are doubled.
    const QByteArray lines = "Exec=orvex\nTryExec=orvex\n";
    // For "in\st", the backslash becomes "\\" inside the quotes for Exec, and is then doubled
    // again as a string value, giving four. TryExec only doubles it, giving two.
    QTest::newRow("backslash") << QStringLiteral("in\\st") << lines
                               << QByteArray(R"(Exec="%T/in\\\\st/bin/orvex" -gui)"
                                             "\n"
                                             R"(TryExec=%T/in\\st/bin/orvex)"
                                             "\n");
    QTest::newRow("backslash before a digit") << QStringLiteral("in\\1st") << lines
                                              << QByteArray(R"(Exec="%T/in\\\\1st/bin/orvex" -gui)"
                                                            "\n"
                                                            R"(TryExec=%T/in\\1st/bin/orvex)"
                                                            "\n");
    // For a double quote, Exec writes \" inside the quotes, and the string-value pass doubles that
    // backslash, giving \\". TryExec keeps the quote as it is.
    QTest::newRow("double quote") << QStringLiteral("in\"st") << lines
                                  << QByteArray(R"(Exec="%T/in\\"st/bin/orvex" -gui)"
                                                "\n"
                                                R"(TryExec=%T/in"st/bin/orvex)"
                                                "\n");
    QTest::newRow("backtick") << QStringLiteral("in`st") << lines
                              << QByteArray(R"(Exec="%T/in\\`st/bin/orvex" -gui)"
                                            "\n"
                                            R"(TryExec=%T/in`st/bin/orvex)"
                                            "\n");
    QTest::newRow("dollar") << QStringLiteral("in$st") << lines
                            << QByteArray(R"(Exec="%T/in\\$st/bin/orvex" -gui)"
                                          "\n"
                                          R"(TryExec=%T/in$st/bin/orvex)"
                                          "\n");
    // A percent sign is not reserved: no quotes for it alone.
    QTest::newRow("percent") << QStringLiteral("in%st") << lines
                             << QByteArray(R"(Exec=%T/in%%st/bin/orvex -gui)"
                                           "\n"
                                           R"(TryExec=%T/in%st/bin/orvex)"
                                           "\n");
    // The semicolon is what brings the quotes here: the doubled percent alone, in the row above,
    // goes without them.
    QTest::newRow("percent and a semicolon") << QStringLiteral("in%s;t") << lines
                                             << QByteArray(R"(Exec="%T/in%%s;t/bin/orvex" -gui)"
                                                           "\n"
                                                           R"(TryExec=%T/in%s;t/bin/orvex)"
                                                           "\n");
    // A space and a single quote need quotes but no backslash inside double quotes.
    QTest::newRow("space and single quote") << QStringLiteral("in st'") << lines
                                            << QByteArray(R"(Exec="%T/in st'/bin/orvex" -gui)"
                                                          "\n"
                                                          R"(TryExec=%T/in st'/bin/orvex)"
                                                          "\n");
}

void tst_DesktopIntegration::rewrite()
{
    QFETCH(QString, subdirectory);
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, expected);

    // %T is pasted raw into the expected bytes. So a temporary path with any other character, for
    // example a space from TMPDIR, fails here with the path shown, rather than as a confusing
    // mismatch.
    QVERIFY2(!work->path().contains(QRegularExpression(QStringLiteral("[^-A-Za-z0-9_./]"))),
             qPrintable(work->path()));
    const QString directory = path(subdirectory);
    const QString file = directory + QLatin1String("/icons/entry.desktop");
    // Mode 0640, which the checks below expect to survive the rewrite.
    QVERIFY(writeFile(file, entry, 0640));
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    // rewriteDesktopFile() works on directory/icons/<entry name> and makes the program absolute as
    // directory/bin/<program>.
    installer.rewriteDesktopFile(directory, QStringLiteral("entry.desktop"),
                                 QStringLiteral("orvex"));
    QFile result(file);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(result.readAll(),
             expected.replace("%D", directory.toLocal8Bit())
                     .replace("%T", work->path().toLocal8Bit()));
    // Renamed over the old entry, with the old entry's permissions, and nothing left beside it.
    QCOMPARE(QFileInfo(file).permissions() & 0x7777,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser |
                     QFile::ReadGroup);
    // No temporary file is left next to the entry after the rename.
    QCOMPARE(allEntries(directory + QLatin1String("/icons")),
             QStringList {QStringLiteral("entry.desktop")});
}

// A missing entry cannot be rewritten. The error is reported, but the registration carries on with
// the entry as it is.
void tst_DesktopIntegration::unreadableEntry()
{
    const QString directory = makeInstallation();
    QVERIFY(!directory.isEmpty());
    const QString entry = directory + QLatin1String("/icons/tavrin-orvex.desktop");
    QVERIFY(QFile::remove(entry));

    BoxAnswerer boxes;
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    installer.installMenuIcons(directory);
    QCOMPARE(boxes.count, 1);
    QCOMPARE(boxes.title, QStringLiteral("Installation Error"));
    QCOMPARE(boxes.text, QStringLiteral("Could not open \"%1\" for reading.").arg(entry));
    // The menu step still ran.
    QCOMPARE(log().size(), 5);
}

// Entries that the rewrite must not open or replace. Each row gets the same "Could not open"
// error.
void tst_DesktopIntegration::refusedEntry_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("entry links to a file outside") << QStringLiteral("entry link");
    QTest::newRow("entry links within the installation") << QStringLiteral("inner link");
    QTest::newRow("icons links to a directory outside") << QStringLiteral("icons link");
    QTest::newRow("entry is a FIFO") << QStringLiteral("fifo");
    QTest::newRow("entry is a directory") << QStringLiteral("directory");
    // Sparse: megabytes that take no room (gigabytes would cost no more), read whole into memory.
    QTest::newRow("entry is huge") << QStringLiteral("huge");
}

void tst_DesktopIntegration::refusedEntry()
{
    QFETCH(QString, kind);

    const QString directory = makeInstallation();
    QVERIFY(!directory.isEmpty());
    const QString entry = directory + QLatin1String("/icons/tavrin-orvex.desktop");
    // The file that a followed link would have the rewrite change, and the link with its target.
    QString victim;
    QString link;
    QString target;
    // Both link rows are refused, even when the link stays inside the installation: the rewrite
    // does not follow the entry's link at all.
    if (kind == QLatin1String("entry link") || kind == QLatin1String("inner link")) {
        victim = kind == QLatin1String("entry link")
                ? path(QStringLiteral("outside/victim.desktop"))
                : directory + QLatin1String("/share/victim.desktop");
        link = entry;
        target = victim;
        QVERIFY(writeFile(victim, shippedEntry, 0644));
        QVERIFY(QFile::remove(entry));
        QVERIFY(QFile::link(victim, entry));
    } else if (kind == QLatin1String("icons link")) {
        const QString outsideIcons = path(QStringLiteral("outside/icons"));
        QVERIFY(QDir().mkpath(path(QStringLiteral("outside"))));
        QVERIFY(QDir().rename(directory + QLatin1String("/icons"), outsideIcons));
        link = directory + QLatin1String("/icons");
        target = outsideIcons;
        QVERIFY(QFile::link(outsideIcons, link));
        victim = outsideIcons + QLatin1String("/tavrin-orvex.desktop");
    } else if (kind == QLatin1String("huge")) {
        // 2 << 20 is 2,097,152 bytes. QFile::resize extends the empty tail as a hole, so the file
        // costs almost no disk.
        QVERIFY(QFile::resize(entry, 2 << 20));
    } else {
        QVERIFY(QFile::remove(entry));
        if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(entry).constData(), 0644), 0);
        else
            QVERIFY(QDir().mkdir(entry));
    }
    // The victim's inode before the step. If the rewrite renamed a new file over it, the inode
    // would differ afterwards.
    struct stat before = {};
    if (!victim.isEmpty())
        QCOMPARE(::stat(QFile::encodeName(victim).constData(), &before), 0);
    // Taken before the step, so that a temporary file left next to the entry shows up as a
    // difference.
    const QStringList iconsBefore = allEntries(QFileInfo(entry).path());

    BoxAnswerer boxes;
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    // An open that waits for a FIFO's writer would hang here for good: the alarm ends the test
    // instead.
    ::alarm(60);
    installer.installMenuIcons(directory);
    ::alarm(0);

    QCOMPARE(boxes.title, QStringLiteral("Installation Error"));
    // The menu step still runs; for an entry that is no file at all it stops before the menu
    // script, which would copy it.
    const bool special = kind == QLatin1String("fifo") || kind == QLatin1String("directory");
    QStringList texts {QStringLiteral("Could not open \"%1\" for reading.").arg(entry)};
    if (special)
        texts.append(QStringLiteral("\"%1\" is not a regular file.").arg(entry));
    QCOMPARE(boxes.texts, texts);
    QCOMPARE(log().size(), special ? 4 : 5);
    QCOMPARE(allEntries(QFileInfo(entry).path()), iconsBefore);
    if (!victim.isEmpty()) {
        QCOMPARE(contents(victim), shippedEntry);
        struct stat after = {};
        QCOMPARE(::stat(QFile::encodeName(victim).constData(), &after), 0);
        // Same inode and device: the victim was neither rewritten in place (its contents match)
        // nor replaced by a rename.
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_dev, before.st_dev);
        // The link is still a link, to the same target, so the rewrite did not replace it either.
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(QFileInfo(link).symLinkTarget(), target);
    } else {
        // lstat, so a link would not be followed: the entry must keep its original type.
        struct stat after = {};
        QCOMPARE(::lstat(QFile::encodeName(entry).constData(), &after), 0);
        QVERIFY(kind == QLatin1String("fifo")           ? S_ISFIFO(after.st_mode)
                        : kind == QLatin1String("huge") ? S_ISREG(after.st_mode)
                                                        : S_ISDIR(after.st_mode));
    }
}

// The file modes the rewritten entry must come back with, whatever the umask.
void tst_DesktopIntegration::keepsMode_data()
{
    QTest::addColumn<int>("mode");

    QTest::newRow("0640") << 0640;
    QTest::newRow("0600") << 0600;
    QTest::newRow("0755") << 0755;
    QTest::newRow("0444") << 0444;
}

void tst_DesktopIntegration::keepsMode()
{
    QFETCH(int, mode);

    const QString directory = path(QStringLiteral("inst"));
    const QString file = directory + QLatin1String("/icons/tavrin-orvex.desktop");
    // writeFile gives the file this exact mode before the rewrite.
    QVERIFY(writeFile(file, shippedEntry, mode));
    // A umask that would take bits away from a file created with the mode asked for.
    const mode_t previousMask = ::umask(077);
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    installer.rewriteDesktopFile(directory, QStringLiteral("tavrin-orvex.desktop"),
                                 QStringLiteral("orvex"));
    ::umask(previousMask);

    // The suffix on Name shows the rewrite happened; without it, an unchanged file would pass the
    // mode check trivially.
    QVERIFY(contents(file).contains("\nName=Tavrin Orvex 26.0.2\n"));
    struct stat status = {};
    QCOMPARE(::lstat(QFile::encodeName(file).constData(), &status), 0);
    QVERIFY(S_ISREG(status.st_mode));
    // 07777 also keeps the setuid, setgid and sticky bits, so extra bits would fail the comparison
    // too.
    QCOMPARE(int(status.st_mode & 07777), mode);
    QCOMPARE(allEntries(directory + QLatin1String("/icons")),
             QStringList {QStringLiteral("tavrin-orvex.desktop")});
}

// With a Makefile found, installMenuIcons() leaves the shipped entry exactly as it was, but still
// runs all five scripts.
void tst_DesktopIntegration::makefileKeepsEntry()
{
    const QString directory = makeInstallation();
    QVERIFY(!directory.isEmpty());
    // hasMakefile() is false before the file is written, which initTestCase() ensures, so the
    // Makefile below is what changes the answer.
    QVERIFY(!hasMakefile());
    // The working directory is one of the places looked at.
    QVERIFY(writeFile(path(QStringLiteral("Makefile")), "all:\n"));
    QVERIFY(hasMakefile());

    BoxAnswerer boxes;
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    installer.installMenuIcons(directory);
    QFile entry(directory + QLatin1String("/icons/tavrin-orvex.desktop"));
    QVERIFY(entry.open(QIODevice::ReadOnly));
    QCOMPARE(entry.readAll(), shippedEntry);
    QCOMPARE(log().size(), 5);
}

// Here the registration goes through the system's real xdg-icon-resource and xdg-desktop-menu.
// init() points XDG_DATA_HOME into the test's home, so the files land there.
void tst_DesktopIntegration::realDesktopTools()
{
    // The distribution's own scripts, as it ships them: Debian's xdg-utils.
    const QString directory = makeInstallation(false);
    QVERIFY(!directory.isEmpty());
    QVERIFY(QDir().mkpath(directory + QLatin1String("/libexec")));
    for (const char *script : {"xdg-icon-resource", "xdg-desktop-menu"}) {
        const QString system = QStandardPaths::findExecutable(QLatin1String(script));
        // The script name is the failure message, so a system without xdg-utils fails with the
        // missing script named.
        QVERIFY2(!system.isEmpty(), script);
        QVERIFY(QFile::copy(system,
                            directory + QLatin1String("/libexec/") + QLatin1String(script)));
    }

    BoxAnswerer boxes;
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    installer.installMenuIcons(directory);
    // Exact zero: the real scripts succeeded, and the rewrite raised no error.
    QCOMPARE(boxes.count, 0);

    const QString data = path(QStringLiteral("home/.local/share"));
    const QString menuEntry = data + QLatin1String("/applications/tavrin-orvex.desktop");
    QVERIFY2(QFileInfo::exists(menuEntry), qPrintable(menuEntry));
    // The real xdg-icon-resource puts each size under the hicolor theme in NxN/apps.
    for (int size : {16, 24, 32, 48}) {
        const QString icon =
                QStringLiteral("%1/icons/hicolor/%2x%2/apps/tavrin-orvex.png").arg(data).arg(size);
        QVERIFY2(QFileInfo::exists(icon), qPrintable(icon));
    }
    QFile registered(menuEntry);
    QVERIFY(registered.open(QIODevice::ReadOnly));
    const QByteArray text = registered.readAll();
    // The registered copy carries the rewritten lines, so the rewrite took place before
    // xdg-desktop-menu copied the entry.
    QVERIFY(text.contains("\nExec=" + directory.toLocal8Bit() + "/bin/orvex -gui\n"));
    QVERIFY(text.contains("\nTryExec=" + directory.toLocal8Bit() + "/bin/orvex\n"));
    QVERIFY(text.contains("\nName=Tavrin Orvex 26.0.2\n"));

    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {menuEntry});
    QVERIFY(validate.waitForFinished(30000));
    // readAll() reads standard output, the current read channel, and standard error is added to
    // it. Any warning from the validator fails the test, not only errors.
    QCOMPARE(validate.readAll() + validate.readAllStandardError(), QByteArray());
    QCOMPARE(validate.exitCode(), 0);
}

// Installation directory names with characters that Exec quoting must handle. The last row
// combines every one except percent.
void tst_DesktopIntegration::glibLaunch_data()
{
    QTest::addColumn<QString>("subdirectory"); // of the test's directory: the installation

    QTest::newRow("plain") << QStringLiteral("inst");
    QTest::newRow("double quote") << QStringLiteral("in\"st");
    QTest::newRow("backtick") << QStringLiteral("in`st");
    QTest::newRow("dollar") << QStringLiteral("in$st");
    QTest::newRow("backslash") << QStringLiteral("in\\st");
    QTest::newRow("backslash before a digit") << QStringLiteral("in\\1st");
    QTest::newRow("percent") << QStringLiteral("in%st");
    QTest::newRow("space and single quote") << QStringLiteral("in st'");
    QTest::newRow("all of them but percent") << QStringLiteral("a\"b`c$d\\e f'g;h");
}

void tst_DesktopIntegration::glibLaunch()
{
    // GLib's own loader reads the rewritten entry, checks TryExec and starts the program from
    // Exec: what a GNOME menu does with it.
    QFETCH(QString, subdirectory);

    const QString directory = path(subdirectory);
    const QString entry = directory + QLatin1String("/icons/tavrin-orvex.desktop");
    const QString arguments = path(QStringLiteral("arguments"));
    QVERIFY(writeFile(entry, shippedEntry));
    // The test's own directory holds no character that the shell would read in double quotes.
    QVERIFY(writeFile(directory + QLatin1String("/bin/orvex"),
                      "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" + arguments.toLocal8Bit() +
                              "\"\n",
                      0755));

    BoxAnswerer boxes;
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    // The program name is resolved as <directory>/bin/orvex, the script written above.
    installer.rewriteDesktopFile(directory, QStringLiteral("tavrin-orvex.desktop"),
                                 QStringLiteral("orvex"));
    QCOMPARE(boxes.count, 0);

    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {entry});
    QVERIFY(validate.waitForFinished(30000));
    QCOMPARE(validate.readAllStandardOutput() + validate.readAllStandardError(), QByteArray());
    QCOMPARE(validate.exitCode(), 0);

    // No display and no session bus: gio neither needs them for an entry without Terminal nor
    // reaches the real user's session (XDG_RUNTIME_DIR would lead it to the bus).
    QVERIFY(QDir().mkpath(path(QStringLiteral("runtime"))));
    // Owner-only access. The directory is created fresh in the test's directory, so gio finds no
    // bus socket there.
    QVERIFY(QFile::setPermissions(path(QStringLiteral("runtime")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removed from gio's copy of the environment only. The test process keeps its own.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
    QProcess gio;
    gio.setProcessEnvironment(environment);
    gio.start(QStringLiteral("gio"), {QStringLiteral("launch"), entry});
    QVERIFY(gio.waitForFinished(30000));
    QCOMPARE(gio.exitStatus(), QProcess::NormalExit);
    // Abort ends only this row at the failed comparison, so the arguments check below is not
    // reached for it. Every other row must pass both.
    QEXPECT_FAIL("percent",
                 "GLib (2.74) looks for the program named by Exec before it turns %% back into %, "
                 "so it does not find it and refuses the entry",
                 Abort);
    QCOMPARE(gio.exitCode(), 0);
    // Retried for up to 30 seconds, because gio can exit before the program it started has written
    // its file.
    QTRY_COMPARE_WITH_TIMEOUT(contents(arguments),
                              (directory + QLatin1String("/bin/orvex\n-gui\n")).toLocal8Bit(),
                              30000);
}

// description is "file" for the shipped description, "none" for no file, and "pipe" for a FIFO put
// in its place after installation.
void tst_DesktopIntegration::mimeTypes_data()
{
    QTest::addColumn<QString>("description"); // "file", "none" or "pipe"
    QTest::addColumn<bool>("xdgMimeOnPath");

    QTest::newRow("registered") << QStringLiteral("file") << true;
    QTest::newRow("no description") << QStringLiteral("none") << true;
    // PATH points at a directory that is never created, so no xdg-mime is found. There is no box
    // either, and the file is still removed.
    QTest::newRow("no xdg-mime") << QStringLiteral("file") << false;
    // xdg-mime would wait for ever to copy it; it is passed over, and consumed all the same.
    QTest::newRow("description is a pipe") << QStringLiteral("pipe") << true;
}

void tst_DesktopIntegration::mimeTypes()
{
    QFETCH(QString, description);
    QFETCH(bool, xdgMimeOnPath);
    // Only a real file counts: the pipe row behaves like "none" for what gets registered.
    const bool withDescription = description == QLatin1String("file");

    // A real installation puts the description where the step looks for it.
    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source));
    if (withDescription) {
        // ORVEX_DEMO_SUITE_DIR is a path fixed at build time; the test copies the description from
        // there.
        QFile shipped(QStringLiteral(ORVEX_DEMO_SUITE_DIR "/hok-mime.xml"));
        QVERIFY(shipped.open(QIODevice::ReadOnly));
        QVERIFY(writeFile(source + QLatin1String("/hok-mime.xml"), shipped.readAll()));
    }
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    // The installation records the destination that the later steps use: installMimeTypes() looks
    // in dest and not in source.
    QVERIFY(installAndWait(installer, source, path(QStringLiteral("dest"))));
    // mkfifo works here only because the pipe row ships no description, so nothing already exists
    // at that name.
    if (description == QLatin1String("pipe"))
        QVERIFY(::mkfifo(QFile::encodeName(path(QStringLiteral("dest/hok-mime.xml"))).constData(),
                         0644) == 0);

    // As after the desktop step of a session: per-user, never the system's database (this
    // matters when the tests run as root, for whom xdg-utils would otherwise go system-wide).
    setEnv("XDG_UTILS_INSTALL_MODE", QByteArray("user"));
    if (!xdgMimeOnPath)
        setEnv("PATH", path(QStringLiteral("empty-path")).toLocal8Bit());
    BoxAnswerer boxes;
    installer.installMimeTypes();
    QCOMPARE(boxes.count, 0);
    // Removed in every row: registered, skipped or passed over.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("dest/hok-mime.xml"))));

    const QString registered = path(QStringLiteral("home/.local/share/mime/packages/hok-mime.xml"));
    QCOMPARE(QFileInfo::exists(registered), withDescription && xdgMimeOnPath);
    if (withDescription && xdgMimeOnPath) {
        // The real xdg-mime must now classify this file as the type the description registers.
        QVERIFY(writeFile(path(QStringLiteral("run.hok")), "HOKPROF 1\n"));
        QProcess query;
        query.start(QStringLiteral("xdg-mime"),
                    {QStringLiteral("query"), QStringLiteral("filetype"),
                     path(QStringLiteral("run.hok"))});
        QVERIFY(query.waitForFinished(30000));
        QCOMPARE(query.readAllStandardOutput().trimmed(),
                 QByteArray("application/x-tavrin-hok-profile"));
    }
    // A second call has nothing left to do.
    installer.installMimeTypes();
    QCOMPARE(boxes.count, 0);
}

// xdg-mime copies the description into the desktop's database (the system's for root): one that
// another user may write is not handed over, and stays.
void tst_DesktopIntegration::mimeTypesOthersCanChange()
{
    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source));
    QFile shipped(QStringLiteral(ORVEX_DEMO_SUITE_DIR "/hok-mime.xml"));
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    QVERIFY(writeFile(source + QLatin1String("/hok-mime.xml"), shipped.readAll()));
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    QVERIFY(installAndWait(installer, source, path(QStringLiteral("dest"))));
    const QString description = path(QStringLiteral("dest/hok-mime.xml"));
    QVERIFY(::chmod(QFile::encodeName(description).constData(), 0666) == 0);

    setEnv("XDG_UTILS_INSTALL_MODE", QByteArray("user"));
    BoxAnswerer boxes;
    installer.installMimeTypes();
    QCOMPARE(
            boxes.texts,
            QStringList {QStringLiteral("\"xdg-mime\" was not run: another user can change \"%1\".")
                                 .arg(description)});
    QVERIFY(QFileInfo::exists(description));
    QVERIFY(!QFileInfo::exists(
            path(QStringLiteral("home/.local/share/mime/packages/hok-mime.xml"))));
}

// mode is the script's file mode, exitStatus is what it exits with, and runs is whether it is
// expected to write to post.log.
void tst_DesktopIntegration::postInstallScript_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<bool>("runs");
    // What belongs to another user, who could swap it for their own before the script runs:
    // a directory above the installation, or the directory of the interpreter the script names.
    QTest::addColumn<QString>("theirs");

    QTest::newRow("succeeds") << 0755 << 0 << true << QString();
    // A script that exits 1 still counts as run: the test expects no box and the script removed.
    QTest::newRow("fails") << 0755 << 1 << true << QString();
    // Without execute bits the script is neither run nor reported: there is no box, and it stays
    // in place.
    QTest::newRow("not executable") << 0644 << 0 << false << QString();
    QTest::newRow("parent another user owns") << 0755 << 0 << false << QStringLiteral("parent");
    QTest::newRow("interpreter in another user's directory")
            << 0755 << 0 << false << QStringLiteral("interpreter");
}

void tst_DesktopIntegration::postInstallScript()
{
    QFETCH(int, mode);
    QFETCH(int, exitStatus);
    QFETCH(bool, runs);
    QFETCH(QString, theirs);

    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source));
    QString destination = path(QStringLiteral("dest"));
    QByteArray interpreter = "/bin/sh";
    if (!theirs.isEmpty()) {
        // The user named "nobody" must exist, and giving a directory to it needs the rights to
        // chown.
        const struct passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QVERIFY(QDir().mkdir(path(QStringLiteral("theirs"))));
        QVERIFY(::chown(QFile::encodeName(path(QStringLiteral("theirs"))).constData(),
                        nobody->pw_uid, nobody->pw_gid) == 0);
        if (theirs == QLatin1String("parent")) {
            destination = path(QStringLiteral("theirs/dest"));
        } else {
            // A copy of /bin/sh in the other user's directory, named in the script's first line as
            // its interpreter.
            QVERIFY(QFile::copy(QStringLiteral("/bin/sh"), path(QStringLiteral("theirs/sh"))));
            interpreter = QFile::encodeName(path(QStringLiteral("theirs/sh")));
        }
    }
    // -e stops the script at the first failing command. The line records the working directory and
    // the mode the script was started with.
    const QByteArray script = "#!" + interpreter +
            " -e\n"
            "echo \"ran in $(pwd) mode=$XDG_UTILS_INSTALL_MODE\" >> \"" +
            path(QStringLiteral("post.log")).toLocal8Bit() + "\"\nexit " +
            QByteArray::number(exitStatus) + "\n";
    QVERIFY(writeFile(source + QLatin1String("/post-install.sh"), script, mode));

    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    QVERIFY(installAndWait(installer, source, destination));

    setEnv("XDG_UTILS_INSTALL_MODE", QByteArray("user"));
    BoxAnswerer boxes;
    // Called twice. A script that ran is gone, so the second call does nothing; a refused script
    // stays and is refused again.
    installer.runPostInstallScript();
    installer.runPostInstallScript();
    QFile log(path(QStringLiteral("post.log")));
    if (runs) {
        QVERIFY(log.open(QIODevice::ReadOnly));
        // Once, in the installer's own working directory and environment.
        QCOMPARE(log.readAll(), "ran in " + QDir::currentPath().toLocal8Bit() + " mode=user\n");
    } else {
        QVERIFY(!log.exists());
    }
    // A script that was not run stays for the administrator to read and run.
    QCOMPARE(QFileInfo::exists(destination + QLatin1String("/post-install.sh")), !runs);
    if (!theirs.isEmpty()) {
        const QString refusal = QStringLiteral("\"%1/post-install.sh\" was not run: another user "
                                               "can change \"%2\".")
                                        .arg(destination, path(QStringLiteral("theirs")));
        // Two identical refusals, one for each call, both naming the directory the other user
        // owns.
        QCOMPARE(boxes.texts, QStringList({refusal, refusal}));
        QCOMPARE(boxes.title, QStringLiteral("Installation Error"));
    } else {
        QCOMPARE(boxes.count, 0);
    }
}

// A post-install script can take minutes: the window's thread keeps running its event loop (it
// draws, its timers fire) while it waits, and the script, which nobody can answer, finds its
// standard input closed rather than waiting on it for ever.
void tst_DesktopIntegration::postInstallScriptKeepsTheLoopRunning()
{
    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source));
    // read gets end of input at once and returns status 1 with an empty answer. sleep 1 then gives
    // the timer a full second to show that the event loop is running.
    const QByteArray script = "#!/bin/sh\n"
                              "read answer\n"
                              "status=$?\n"
                              "sleep 1\n"
                              "echo \"read '$answer' status $status\" > \"" +
            path(QStringLiteral("post.log")).toLocal8Bit() + "\"\n";
    QVERIFY(writeFile(source + QLatin1String("/post-install.sh"), script, 0755));

    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    QVERIFY(installAndWait(installer, source, path(QStringLiteral("dest"))));

    int ticks = 0;
    QTimer ticker;
    // The lambda captures ticks by reference. The timer only fires while this thread's event loop
    // runs, so ticks counts the loop turns made during the call.
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start(20);
    installer.runPostInstallScript();
    ticker.stop();
    QFile log(path(QStringLiteral("post.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    // Status 1 means read hit end of input rather than waiting for an answer.
    QCOMPARE(log.readAll(), QByteArray("read '' status 1\n"));
    // Fifty in the second the script sleeps; blocked, there would be none.
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("dest/post-install.sh"))));
}

// %E in the link column is replaced by the absolute path of the directory outside. used says
// whether the step acts on what the link leads to.
void tst_DesktopIntegration::linkedStepFiles_data()
{
    QTest::addColumn<QString>("name");    // the step's file in the installation
    QTest::addColumn<QByteArray>("link"); // where the payload's link leads; %E: the outside
    QTest::addColumn<bool>("used");

    QTest::newRow("description leads out")
            << QStringLiteral("hok-mime.xml") << QByteArray("%E/important.xml") << false;
    // Relative to dest, "../elsewhere" resolves to the test's own elsewhere directory, which is
    // outside the installation.
    QTest::newRow("description leads out, relative")
            << QStringLiteral("hok-mime.xml") << QByteArray("../elsewhere/important.xml") << false;
    QTest::newRow("description stays inside")
            << QStringLiteral("hok-mime.xml") << QByteArray("share/hok.xml") << true;
    QTest::newRow("script leads out")
            << QStringLiteral("post-install.sh") << QByteArray("%E/tool.sh") << false;
    QTest::newRow("script stays inside")
            << QStringLiteral("post-install.sh") << QByteArray("bin/post.sh") << true;
    // A dangling link: bin/gone.sh is never written, so there is nothing inside to use.
    QTest::newRow("script leads nowhere")
            << QStringLiteral("post-install.sh") << QByteArray("bin/gone.sh") << false;
}

// The steps consume the installation's own file, which a payload may make a symbolic link: the
// link goes, never what it leads to. A file outside the installation is neither registered nor
// run; one inside is, by its resolved name, and stays.
void tst_DesktopIntegration::linkedStepFiles()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, link);
    QFETCH(bool, used);

    const QString elsewhere = path(QStringLiteral("elsewhere"));
    const QString log = path(QStringLiteral("ran.log"));
    // A logging script records its own name and arguments, so the log shows which file was run and
    // with what.
    const QByteArray logLine = "echo \"$0 $*\" >> \"" + QFile::encodeName(log) + "\"\n";
    const QByteArray description = "<mime-info/>\n";
    // What the steps find outside the installation and inside it.
    QVERIFY(writeFile(elsewhere + QLatin1String("/important.xml"), description));
    QVERIFY(writeFile(elsewhere + QLatin1String("/tool.sh"), "#!/bin/sh\n" + logLine, 0755));
    const QString suite = path(QStringLiteral("suite"));
    QVERIFY(writeSuite(suite));
    QVERIFY(writeFile(suite + QLatin1String("/share/hok.xml"), description));
    QVERIFY(writeFile(suite + QLatin1String("/bin/post.sh"), "#!/bin/sh\n" + logLine, 0755));
    link.replace("%E", QFile::encodeName(elsewhere));
    // ::symlink stores the text as given, so relative links stay relative in the archive and
    // resolve against the installed directory.
    QVERIFY(::symlink(link.constData(), QFile::encodeName(suite + QLatin1Char('/') + name)) == 0);
    const QString source = path(QStringLiteral("source"));
    QVERIFY(QDir().mkpath(source));
    // The source directory holds only the archive, so the installation unpacks the suite, links
    // included.
    QVERIFY(packWithTar(suite, source + QLatin1String("/orvex.tgz")));
    // The destination beside the outside directory, so that "../elsewhere" leaves it.
    const QString destination = path(QStringLiteral("dest"));

    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    QVERIFY(installAndWait(installer, source, destination));
    const QString installed = destination + QLatin1Char('/') + name;
    // The installation kept the link as a link instead of copying what it leads to.
    QVERIFY(QFileInfo(installed).isSymLink());
    // An xdg-mime that only logs its call comes first on PATH, so no real registration happens.
    QVERIFY(writeFile(path(QStringLiteral("bin/xdg-mime")), "#!/bin/sh\n" + logLine, 0755));
    setEnv("PATH", path(QStringLiteral("bin")).toLocal8Bit() + ":/usr/bin:/bin");
    setEnv("XDG_UTILS_INSTALL_MODE", QByteArray("user"));

    BoxAnswerer boxes;
    if (name == QLatin1String("hok-mime.xml"))
        installer.installMimeTypes();
    else
        installer.runPostInstallScript();

    QFile ran(log);
    if (used) {
        QCOMPARE(boxes.count, 0);
        QVERIFY(ran.open(QIODevice::ReadOnly));
        // By the name it resolves to, inside the installation.
        const QString target = destination + QLatin1Char('/') + QFile::decodeName(link);
        // The logged xdg-mime line is "<path of xdg-mime> install <resolved description>". The
        // script, run without arguments, logs its resolved name followed by a space from the empty
        // "$*".
        QCOMPARE(QString::fromLocal8Bit(ran.readAll()),
                 name == QLatin1String("hok-mime.xml")
                         ? QStringLiteral("%1 install %2\n")
                                   .arg(path(QStringLiteral("bin/xdg-mime")), target)
                         : target + QStringLiteral(" \n"));
        // What the link led to inside the installation is left in place: only the link is
        // consumed.
        QVERIFY(QFileInfo(target).isFile());
    } else {
        QCOMPARE(boxes.count, 1);
        QCOMPARE(boxes.title, QStringLiteral("Installation Error"));
        QCOMPARE(boxes.text,
                 QStringLiteral("\"%1\" was not run: \"%2\" does not lead to a file in the "
                                "installation.")
                         .arg(name == QLatin1String("hok-mime.xml") ? QStringLiteral("xdg-mime")
                                                                    : installed,
                              installed));
        QVERIFY(!ran.exists());
    }
    // Only the link went: what it led to, inside or out, is all there.
    QVERIFY(!entryExists(installed));
    QCOMPARE(contents(elsewhere + QLatin1String("/important.xml")), description);
    QCOMPARE(contents(elsewhere + QLatin1String("/tool.sh")), "#!/bin/sh\n" + logLine);
    QCOMPARE(contents(destination + QLatin1String("/share/hok.xml")), description);
    QVERIFY(QFileInfo(destination + QLatin1String("/bin/post.sh")).isFile());
}

// Each row moves the installation away after installing, either with another user's rights
// (byNobody) or as root, and then runs the step that uses the named file.
void tst_DesktopIntegration::stepsAfterTheDestinationMoved_data()
{
    QTest::addColumn<QString>("name"); // the step's file
    QTest::addColumn<bool>("byNobody");
    QTest::newRow("description, moved by another user") << QStringLiteral("hok-mime.xml") << true;
    QTest::newRow("description, moved by root") << QStringLiteral("hok-mime.xml") << false;
    QTest::newRow("script, moved by another user") << QStringLiteral("post-install.sh") << true;
    QTest::newRow("script, moved by root") << QStringLiteral("post-install.sh") << false;
    QTest::newRow("desktop entry, moved by another user")
            << QStringLiteral("icons/tavrin-orvex.desktop") << true;
    QTest::newRow("desktop entry, moved by root")
            << QStringLiteral("icons/tavrin-orvex.desktop") << false;
}

// Once the files are in place, the installation is renamed and a link to a directory of root's,
// with a description, a script and a desktop entry of its own, put in its place: by nobody, in
// whose directory it lies, or by root itself. The steps use none of them (an error says why,
// naming what could be changed or the path that no longer leads to the installation), and
// remove or rewrite nothing.
void tst_DesktopIntegration::stepsAfterTheDestinationMoved()
{
    QFETCH(QString, name);
    QFETCH(bool, byNobody);
    // Handing directories to another user needs root, so the test is skipped for anyone else.
    if (::geteuid() != 0)
        QSKIP("another user needs root");
    // The temporary directory is created accessible to its owner only. 0755 lets the other user
    // reach the directory placed inside it.
    QVERIFY(::chmod(QFile::encodeName(work->path()).constData(), 0755) == 0);
    const QString log = path(QStringLiteral("ran.log"));
    const QByteArray logLine = "echo \"$0 $*\" >> \"" + QFile::encodeName(log) + "\"\n";
    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source));
    QVERIFY(writeFile(source + QLatin1String("/hok-mime.xml"), "<mime-info/>\n"));
    QVERIFY(writeFile(source + QLatin1String("/post-install.sh"), "#!/bin/sh\n" + logLine, 0755));
    // Root's own files with the same names as the installation's. After the move, the steps would
    // find these through the link.
    const QString victim = path(QStringLiteral("victim"));
    QVERIFY(writeFile(victim + QLatin1String("/hok-mime.xml"), "<root-s/>\n"));
    QVERIFY(writeFile(victim + QLatin1String("/post-install.sh"),
                      "#!/bin/sh\necho root-s >> \"" + QFile::encodeName(log) + "\"\n", 0755));
    QVERIFY(writeFile(victim + QLatin1String("/icons/tavrin-orvex.desktop"), shippedEntry));
    QVERIFY(writeFile(source + QLatin1String("/icons/tavrin-orvex.desktop"), shippedEntry));
    QString destination = path(QStringLiteral("dest"));
    if (byNobody) {
        // With byNobody, the installation goes into a directory of the other user's, who can then
        // rename it.
        QVERIFY(makeTheirs(path(QStringLiteral("theirs"))));
        destination = path(QStringLiteral("theirs/dest"));
    }
    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    QVERIFY(installAndWait(installer, source, destination));
    // Renames the installation to "<destination>.moved" and puts a link to victim at its old path,
    // acting as the other user when byNobody is set.
    QVERIFY(moveAway(destination, victim, byNobody));
    QVERIFY(writeFile(path(QStringLiteral("bin/xdg-mime")), "#!/bin/sh\n" + logLine, 0755));
    setEnv("PATH", path(QStringLiteral("bin")).toLocal8Bit() + ":/usr/bin:/bin");
    setEnv("XDG_UTILS_INSTALL_MODE", QByteArray("user"));

    BoxAnswerer boxes;
    const bool description = name == QLatin1String("hok-mime.xml");
    const bool menu = name.startsWith(QLatin1String("icons/"));
    if (description)
        installer.installMimeTypes();
    else if (menu)
        installer.installMenuIcons(destination);
    else
        installer.runPostInstallScript();

    // The program that the refusal names: xdg-mime for the description, otherwise the script path
    // under the old destination.
    const QString program =
            description ? QStringLiteral("xdg-mime") : destination + QLatin1Char('/') + name;
    if (menu)
        QCOMPARE(boxes.texts,
                 QStringList {QStringLiteral("The menu entry was not registered: \"%1\" is no "
                                             "longer the directory the installation went into.")
                                      .arg(destination)});
    else
        QCOMPARE(boxes.texts,
                 QStringList {byNobody ? QStringLiteral("\"%1\" was not run: another user can "
                                                        "change \"%2\".")
                                                 .arg(program, path(QStringLiteral("theirs")))
                                       : QStringLiteral("\"%1\" was not run: \"%2\" is no longer "
                                                        "the directory the installation went "
                                                        "into.")
                                                 .arg(program, destination)});
    QCOMPARE(boxes.title, QStringLiteral("Installation Error"));
    // Nothing ran, neither the installation's script nor root's.
    QVERIFY(!QFileInfo::exists(log));
    // Root's files are byte for byte as written before the step, and the entry was not rewritten.
    QCOMPARE(contents(victim + QLatin1String("/hok-mime.xml")), QByteArray("<root-s/>\n"));
    QVERIFY(QFileInfo(victim + QLatin1String("/post-install.sh")).isFile());
    QCOMPARE(contents(victim + QLatin1String("/icons/tavrin-orvex.desktop")), shippedEntry);
    // Not used, so not consumed: the installation's own stays too.
    QVERIFY(QFileInfo::exists(destination + QLatin1String(".moved/") + name));
}

// Files that are links out of the source tree; each row runs the step that uses its file.
void tst_DesktopIntegration::treeLinksOutAreNotUsed_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("description") << QStringLiteral("hok-mime.xml");
    QTest::newRow("script") << QStringLiteral("post-install.sh");
}

// Installed from a tree, a description or a script that is a link out of the tree stays a link
// (to where it leads), not a copy of what lies outside: the steps do not use it, and only the
// link goes. Copied, a description only its owner could read went into the desktop's database.
void tst_DesktopIntegration::treeLinksOutAreNotUsed()
{
    QFETCH(QString, name);
    const QString log = path(QStringLiteral("ran.log"));
    const QByteArray logLine = "echo \"$0 $*\" >> \"" + QFile::encodeName(log) + "\"\n";
    const QString elsewhere = path(QStringLiteral("elsewhere"));
    const QString outsideFile = elsewhere + QLatin1Char('/') + name;
    // Owner-only modes, 0600 and 0700: files that other users cannot read.
    const QByteArray outsideText =
            name == QLatin1String("hok-mime.xml") ? "<mime-info/>\n" : "#!/bin/sh\n" + logLine;
    QVERIFY(writeFile(outsideFile, outsideText,
                      name == QLatin1String("hok-mime.xml") ? 0600 : 0700));
    const QString source = path(QStringLiteral("source"));
    QVERIFY(writeSuite(source));
    // An absolute link in the source tree, leading outside it.
    QVERIFY(QFile::link(outsideFile, source + QLatin1Char('/') + name));
    const QString destination = path(QStringLiteral("dest"));

    Installer installer;
    MessageBoxPrompts boxPrompts;
    installer.setPrompts(&boxPrompts);
    QVERIFY(installAndWait(installer, source, destination));
    const QString installed = destination + QLatin1Char('/') + name;
    // Installed as a link to the same outside file, not as a copy of it.
    QCOMPARE(QFileInfo(installed).symLinkTarget(), outsideFile);
    QVERIFY(writeFile(path(QStringLiteral("bin/xdg-mime")), "#!/bin/sh\n" + logLine, 0755));
    setEnv("PATH", path(QStringLiteral("bin")).toLocal8Bit() + ":/usr/bin:/bin");
    setEnv("XDG_UTILS_INSTALL_MODE", QByteArray("user"));

    BoxAnswerer boxes;
    if (name == QLatin1String("hok-mime.xml"))
        installer.installMimeTypes();
    else
        installer.runPostInstallScript();
    // The same refusal as for an archive link that leads out: the program is named and the link
    // path is quoted.
    QCOMPARE(boxes.texts,
             QStringList {
                     QStringLiteral("\"%1\" was not run: \"%2\" does not lead to a file in the "
                                    "installation.")
                             .arg(name == QLatin1String("hok-mime.xml") ? QStringLiteral("xdg-mime")
                                                                        : installed,
                                  installed)});
    QVERIFY(!QFileInfo::exists(log));
    QVERIFY(!entryExists(installed));
    // What lies outside is unchanged; only the link inside the installation was removed.
    QCOMPARE(contents(outsideFile), outsideText);
}

// Builds the application object, which the message boxes need, and runs each private test slot in
// order. Each _data slot supplies the rows for the test of the same name.
QTEST_MAIN(tst_DesktopIntegration)
#include "tst_desktopintegration.moc"
