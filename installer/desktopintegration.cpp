// Installer's desktop steps: the desktop entry, launch icons and menu entry, the profiler's file
// type and the distribution's post-install script.
#include "desktopintegration.h"

#include "buildinfo.h"
#include "filedescriptor.h"
#include "installationfiles.h"
#include "installer.h"
#include "installthread.h"
#include "productidentity.h"
#include "tar.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTextStream>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The desktop looks for the icon in these sizes; the installer's own icon has more.
const int menuIconSizes[] = {16, 24, 32, 48};

// A new file in the directory, under a name that nobody else has (O_EXCL): a name that the
// payload placed there beforehand, a link in particular, is never written through.
FileDescriptor createTemporary(int directory, const QByteArray &entryName, QByteArray *name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = '.' + entryName + '.' +
                QByteArray::number(QRandomGenerator::global()->generate(), 36);
        const int fd = ::openat(directory, name->constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return FileDescriptor(fd);
    }
    return FileDescriptor(-1);
}

// Writes the text beside the entry and renames it over the entry's name: a failure half-way
// leaves the old entry, never a truncated one. The rename replaces the name itself, whatever
// lies there by now. Failures are silent; the temporary file does not stay behind.
void replaceEntry(int directory, const QByteArray &entryName, mode_t mode, const QString &text)
{
    QByteArray temporaryName;
    FileDescriptor temporary = createTemporary(directory, entryName, &temporaryName);
    if (!temporary.isOpen())
        return;
    bool written = false;
    {
        QFile out;
        if (out.open(temporary.get(), QIODevice::WriteOnly | QIODevice::Text,
                     QFileDevice::DontCloseHandle)) {
            QTextStream stream(&out);
            stream << text;
            stream.flush();
            written = stream.status() == QTextStream::Ok && out.flush();
        }
    }
    // The mode is given explicitly: the creation mode went through the umask.
    written = written && ::fchmod(temporary.get(), mode & 07777) == 0 &&
            ::fsync(temporary.get()) == 0;
    written = temporary.close() && written;
    if (!written ||
        ::renameat(directory, temporaryName.constData(), directory, entryName.constData()) != 0) {
        ::unlinkat(directory, temporaryName.constData(), 0);
        return;
    }
    ::fsync(directory);
}

// The general escapes of a string value in a desktop entry, which a reader undoes before
// anything else. A leading space is escaped too: readers drop spaces after the equals sign.
QString escapedStringValue(const QString &value)
{
    QString escaped;
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('\\'))
            escaped += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            escaped += QLatin1String("\\n");
        else if (c == QLatin1Char('\t'))
            escaped += QLatin1String("\\t");
        else if (c == QLatin1Char('\r'))
            escaped += QLatin1String("\\r");
        else if (c == QLatin1Char(' ') && i == 0)
            escaped += QLatin1String("\\s");
        else
            escaped += c;
    }
    return escaped;
}

// One argument of an Exec command line, before the string escapes. An argument with a reserved
// character must be enclosed in double quotes, inside which a double quote, a backtick, a dollar
// sign and a backslash take a backslash; a percent sign, doubled, is not taken for a field code
// (quoted or not). The destination comes from the user, so any of these can be in it. GLib
// (2.74 at least) looks for the program before it undoes the doubled percent sign and so
// refuses such an entry; the entry is still the one the format asks for.
QString quotedExecArgument(const QString &argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    static const QString escapedInQuotes = QStringLiteral("\"`$\\");
    bool quote = argument.isEmpty();
    for (const QChar c : argument)
        quote = quote || reserved.contains(c);
    QString quoted;
    if (quote)
        quoted += QLatin1Char('"');
    for (const QChar c : argument) {
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        else if (quote && escapedInQuotes.contains(c))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    if (quote)
        quoted += QLatin1Char('"');
    return quoted;
}

// Any "Exec=" up to the end of its line gets the command line, so keys like X-KDE-Exec are
// pointed at the program too; a TryExec key gets the program alone. TryExec names a file that
// desktops look for before they show or start the entry: with arguments in it, the file is
// never found and GLib-based desktops hide the entry.
QString withProgram(const QString &text, const QString &commandLine, const QString &program)
{
    static const QRegularExpression exec(QStringLiteral("Exec=[^\n]*"));
    const QLatin1String tryPrefix("Try");
    QString result;
    int done = 0;
    QRegularExpressionMatchIterator it = exec.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const int start = match.capturedStart();
        const int keyStart = start - tryPrefix.size();
        const bool tryExec = keyStart >= 0 &&
                text.midRef(keyStart, tryPrefix.size()) == tryPrefix &&
                (keyStart == 0 || text.at(keyStart - 1) == QLatin1Char('\n'));
        result += text.midRef(done, start - done);
        result += QLatin1String("Exec=");
        result += tryExec ? program : commandLine;
        done = match.capturedEnd();
    }
    result += text.midRef(done);
    return result;
}

// Runs a program to its end, with its output on ours, and gives what QProcess::execute() gives:
// the exit status, -2 when it could not be started, -1 when it crashed. Unlike execute(), the
// wait runs this thread's event loop, so that the window keeps drawing (and a terminal program
// keeps hearing its signals) while the desktop's scripts or the distribution's post-install
// script take their time, minutes for some suites. Its standard input is closed: nobody could
// answer a script that asked something, and it must not wait for ever.
int runToTheEnd(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    QEventLoop loop;
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
                     &QEventLoop::quit);
    process.start(program, arguments);
    if (!process.waitForStarted(-1))
        return -2;
    process.closeWriteChannel();
    if (process.state() != QProcess::NotRunning)
        loop.exec();
    // The loop also ends when the application quits; the program is still waited for.
    if (process.state() != QProcess::NotRunning)
        process.waitForFinished(-1);
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

bool hasMakefile()
{
    return hasMakefile(QCoreApplication::applicationDirPath(), QDir::currentPath());
}

bool hasMakefile(const QString &programDirectory, const QString &workingDirectory)
{
    const QStringList candidates = installationCandidates(programDirectory, workingDirectory);
    // One that another user could put there, or take away, decides nothing: it would have the
    // desktop entry registered as shipped, starting whatever "orvex" the search path finds.
    for (const QString &candidate : candidates) {
        const QString makefile = candidate + QLatin1String("/Makefile");
        if (entryExists(makefile) && namedPathOthersCanChange(makefile).isEmpty())
            return true;
    }
    return false;
}

bool inDesktopSession()
{
    const QString kde = QString::fromLocal8Bit(qgetenv("KDE_FULL_SESSION"));
    const QString gnome = QString::fromLocal8Bit(qgetenv("GNOME_DESKTOP_SESSION_ID"));
    return kde == QLatin1String("true") || !gnome.isEmpty();
}

void Installer::installMenuIcons(const QString &directory)
{
    // After an installation, its directory: the entry is rewritten in the directory the files went
    // into, or not at all.
    const int held = installThread ? installThread->destinationDirectory() : -1;
    if (held >= 0 && directory == installDir && !leadsToDirectory(directory, held)) {
        reportError(tr("Installation Error"),
                    tr("The menu entry was not registered: \"%1\" is no longer the directory the "
                       "installation went into.")
                            .arg(directory));
        return;
    }
    const QString entry = QStringLiteral("tavrin-orvex.desktop");
    if (!hasMakefile())
        rewriteDesktopFile(directory, entry, QStringLiteral("orvex"));
    installDesktopMenu(directory, entry, QStringLiteral("tavrin-orvex.png"));
}

void Installer::rewriteDesktopFile(const QString &directory, const QString &entryName,
                                   const QString &programName)
{
    const QString path = directory + QLatin1String("/icons/") + entryName;
    // The entry and its directory come from the payload: a link in either would have the rewrite
    // read and replace a file anywhere the installer may write. Only D itself may be a link (the
    // user chose it); below it, nothing is followed, and everything after this works on the
    // descriptors, so a name swapped in between cannot lead elsewhere.
    const FileDescriptor installation(
            ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const FileDescriptor icons(installation.isOpen()
                                       ? ::openat(installation.get(), "icons",
                                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                       : -1);
    const QByteArray entryFileName = QFile::encodeName(entryName);
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer forever.
    const FileDescriptor entry(icons.isOpen()
                                       ? ::openat(icons.get(), entryFileName.constData(),
                                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                       : -1);
    struct stat status;
    QFile file;
    // A desktop entry is a few lines; one of gigabytes (a sparse file costs the payload nothing)
    // would be read whole into memory.
    constexpr off_t largestEntry = 1 << 20;
    if (!entry.isOpen() || ::fstat(entry.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > largestEntry ||
        !file.open(entry.get(), QIODevice::ReadOnly | QIODevice::Text,
                   QFileDevice::DontCloseHandle)) {
        reportError(tr("Installation Error"), tr("Could not open \"%1\" for reading.").arg(path));
        return;
    }
    QTextStream in(&file);
    QString text = in.readAll();
    file.close();

    // Built by hand rather than with a replacement text, which would read "\1" in a directory
    // name as a back-reference.
    const QString program = directory + QLatin1String("/bin/") + programName;
    text = withProgram(text,
                       escapedStringValue(quotedExecArgument(program) + QLatin1String(" -gui")),
                       escapedStringValue(program));
    // Name and GenericName lines get the version; localised keys (Name[de]=) do not match.
    text.replace(QRegularExpression(QStringLiteral("Name=([^\n]*)")),
                 QLatin1String("Name=\\1 ") + identityText(buildInfo.version));

    replaceEntry(icons.get(), entryFileName, status.st_mode, text);
}

bool Installer::refuseSpecialFile(const QString &path)
{
    // The scripts copy what they are given into the desktop's own directories: a pipe would
    // keep them (and this window) waiting for ever, a link to a device would fill the disk. A
    // missing file is left to the script to report.
    if (!entryExists(path) || isRegularFile(path))
        return true;
    reportError(tr("Installation Error"), tr("\"%1\" is not a regular file.").arg(path));
    return false;
}

void Installer::installDesktopMenu(const QString &directory, const QString &entryName,
                                   const QString &iconName)
{
    if (!inDesktopSession())
        return;

    const QString icons = directory + QLatin1String("/icons");
    const QString libexec = directory + QLatin1String("/libexec");
    QString iconScript = libexec + QLatin1String("/xdg-icon-resource");
    QString menuScript = libexec + QLatin1String("/xdg-desktop-menu");
    if (!entryExists(icons)) {
        reportError(tr("Missing Installation Files"),
                    tr("%1 icon files not found in \"%2\".")
                            .arg(identityText(productIdentity.productName), icons));
        return;
    }
    if (!entryExists(iconScript)) {
        reportError(tr("Missing Installation Files"),
                    tr("Required script xdg-icon-resource not found in \"%1\".").arg(libexec));
        return;
    }
    if (!entryExists(menuScript)) {
        reportError(tr("Missing Installation Files"),
                    tr("Required script xdg-desktop-menu not found in \"%1\".").arg(libexec));
        return;
    }

    // The scripts, and the entry that goes into the system's menu (its Exec line is run by
    // whoever picks it), are used by the names they resolve to now, which no other user can
    // change.
    QString entry = icons + QLatin1Char('/') + entryName;
    QStringList used {iconScript, menuScript};
    if (entryExists(entry))
        used.append(entry);
    QStringList resolved;
    if (!safeToRun(iconScript, used, &resolved))
        return;
    iconScript = resolved.at(0);
    menuScript = resolved.at(1);
    if (resolved.size() > 2)
        entry = resolved.at(2);

    // Set before the icons, not only before the menu entry: xdg-utils run by root would otherwise
    // put the icons into the system's theme while the menu entry goes to the user's. It stays
    // set for the rest of the process, so xdg-mime and the post-install script inherit it.
    qputenv("XDG_UTILS_INSTALL_MODE", installMode == 0 ? "system" : "user");
    for (int size : menuIconSizes) {
        const QString sizeText = QString::number(size);
        const QString icon = QStringLiteral("%1/%2x%2/%3").arg(icons, sizeText, iconName);
        if (!refuseSpecialFile(icon))
            return;
        // -2: the script could not be started; -1: it crashed. Both are failures.
        const int status = runToTheEnd(
                iconScript, {QStringLiteral("install"), QStringLiteral("--size"), sizeText, icon});
        if (status != 0) {
            reportError(tr("Installation Error"),
                        tr("xdg-icon-resource exited with status %1.").arg(status));
            return;
        }
    }

    if (!refuseSpecialFile(entry))
        return;
    const int status = runToTheEnd(menuScript, {QStringLiteral("install"), entry});
    if (status != 0) {
        reportError(tr("Installation Error"),
                    tr("xdg-desktop-menu exited with status %1.").arg(status));
    }
}

bool Installer::leadsInside(const QString &program, const QString &name)
{
    // The installation's own path may lead through links (the user chose it); what counts is
    // where the file is once every link is followed.
    const QString installation = QFileInfo(installDir).canonicalFilePath();
    const QString target = QFileInfo(name).canonicalFilePath();
    const QString inside = installation.endsWith(QLatin1Char('/'))
            ? installation
            : installation + QLatin1Char('/');
    if (!installation.isEmpty() && target.startsWith(inside))
        return true;
    reportError(tr("Installation Error"),
                tr("\"%1\" was not run: \"%2\" does not lead to a file in the installation.")
                        .arg(program, name));
    return false;
}

bool Installer::installationStillHere(const QString &program)
{
    const QString changeable = namedPathOthersCanChange(installDir);
    if (!changeable.isEmpty()) {
        reportError(
                tr("Installation Error"),
                tr("\"%1\" was not run: another user can change \"%2\".").arg(program, changeable));
        return false;
    }
    if (!installThread || !leadsToDirectory(installDir, installThread->destinationDirectory())) {
        reportError(tr("Installation Error"),
                    tr("\"%1\" was not run: \"%2\" is no longer the directory the installation "
                       "went into.")
                            .arg(program, installDir));
        return false;
    }
    return true;
}

void Installer::consume(const char *name)
{
    if (installThread)
        ::unlinkat(installThread->destinationDirectory(), name, 0);
}

void Installer::installMimeTypes()
{
    const QString name = installDir + QLatin1String("/hok-mime.xml");
    if (!entryExists(name))
        return;
    // Left in place when the installation's path is not to be trusted: it may not be ours.
    if (!installationStillHere(QStringLiteral("xdg-mime")))
        return;
    // The step consumes the installation's own file: the name goes, never what a link there
    // leads to. A link out of the installation (a payload may hold one, a tree's copy keeps one)
    // would have another file registered, and then deleted, wherever it lies.
    if (!leadsInside(QStringLiteral("xdg-mime"), name)) {
        consume("hok-mime.xml");
        return;
    }
    // xdg-mime copies the description into the desktop's database, the system's for root.
    QStringList resolved;
    if (!safeToRun(QStringLiteral("xdg-mime"), {name}, &resolved))
        return;
    const QString description = resolved.at(0);
    // Neither the outcome nor a missing xdg-mime is the user's concern here. xdg-mime copies the
    // file into the desktop's database: a pipe would keep it waiting for ever, a link to a
    // device would fill the disk.
    if (isRegularFile(description))
        runToTheEnd(QStringLiteral("xdg-mime"), {QStringLiteral("install"), description});
    consume("hok-mime.xml");
}

namespace {

// The interpreter a script names on its first line ("#!/bin/sh -e" names /bin/sh); empty for
// anything else. The kernel runs it by that name, so it is as much a part of what is run.
QString interpreterOf(const QString &path)
{
    QFile file(path);
    if (!isRegularFile(path) || !file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray line = file.read(256);
    if (!line.startsWith("#!"))
        return QString();
    const QByteArray rest = line.mid(2).trimmed();
    int end = 0;
    while (end < rest.size() && rest.at(end) != ' ' && rest.at(end) != '\t' && rest.at(end) != '\n')
        ++end;
    return QFile::decodeName(rest.left(end));
}

} // namespace

bool Installer::safeToRun(const QString &program, const QStringList &paths, QStringList *resolved)
{
    resolved->clear();
    for (const QString &path : paths) {
        QString name;
        QString changeable = pathOthersCanChange(path, &name);
        const QString interpreter = changeable.isEmpty() ? interpreterOf(name) : QString();
        if (!interpreter.isEmpty()) {
            QString interpreterName;
            changeable = pathOthersCanChange(interpreter, &interpreterName);
        }
        if (!changeable.isEmpty()) {
            reportError(tr("Installation Error"),
                        tr("\"%1\" was not run: another user can change \"%2\".")
                                .arg(program, changeable));
            return false;
        }
        resolved->append(name);
    }
    return true;
}

void Installer::runPostInstallScript()
{
    const QString name = installDir + QLatin1String("/post-install.sh");
    if (!entryExists(name))
        return;
    // Left in place when it is not run: the administrator can look at it and run it.
    if (!installationStillHere(name))
        return;
    // As with the file-type description: a script outside the installation is not this
    // installation's to run, nor to delete; only the link to it goes.
    if (!leadsInside(name, name)) {
        consume("post-install.sh");
        return;
    }
    if (!QFileInfo(name).isFile() || ::access(QFile::encodeName(name).constData(), X_OK) != 0)
        return;
    QStringList resolved;
    if (!safeToRun(name, {name}, &resolved))
        return;
    runToTheEnd(resolved.at(0), {});
    consume("post-install.sh");
}
