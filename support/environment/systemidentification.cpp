/*
 * Identifies the machine and inspects scripts. describe() builds a one-line description from
 * uname(2) and, on Linux, from lsb_release or the first readable release file below a root
 * directory; operatingSystemDescription() computes that once for this machine. scriptInterpreter()
 * hands a script's "#!" line to splitArguments(), which applies shell-like quoting, and
 * runCommand() runs lsb_release and collects its output.
 */
#include "systemidentification.h"

#include "settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/utsname.h>

namespace {

struct Release
{
    const char *file;
    const char *label;
};

// Searched in this order, and only the first file that opens is used, so an earlier entry wins
// over any later one present on the same system.
const Release releases[] = {
        {"/etc/cray_xt", "Cray XT Compute Node"},
        {"/etc/centos-release", "CentOS"},
        {"/etc/whitebox-release", "White Box Enterprise Linux"},
        {"/etc/fedora-release", "Fedora Core"},
        {"/etc/yellowdog-release", "Yellow Dog Linux"},
        {"/etc/turbolinux-release", "Turbolinux"},
        {"/etc/slackware-version", "Slackware Linux"},
        {"/etc/mandriva-release", "Mandriva Linux"},
        {"/etc/mandrake-release", "Mandrake Linux"},
        {"/etc/redhat-release", "Red Hat Linux"},
        {"/etc/rawhide-release", "Raw Hide"},
        {"/etc/SuSE-release", "SuSE Linux"},
        {"/etc/gentoo-release", "Gentoo Linux"},
        {"/etc/ubuntu_version", "Ubuntu"},
        {"/etc/debian_version", "Debian GNU/Linux"},
};

} // namespace

bool isCrayNode()
{
    for (const char *path : {"/etc/cray/nid", "/proc/cray_xt/nid", "/sys/cray", "/etc/opt/cray"})
        if (QFileInfo::exists(QString::fromLatin1(path)))
            return true;
    return false;
}

bool isScript(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(2) == "#!";
}

QStringList scriptInterpreter(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    // readLine(1025) stops after 1024 bytes, so a longer first line is cut there, and the cut text
    // is split as if the line ended.
    QString line = QString::fromLocal8Bit(file.readLine(1025));
    if (!line.startsWith(QLatin1String("#!")))
        return QStringList();
    line.remove(0, 2);
    line.remove(QLatin1Char('\n'));
    // For example, "#!/bin/sh -e\n" leaves "/bin/sh -e", which is split into "/bin/sh" and "-e".
    return splitArguments(line);
}

QStringList splitArguments(const QString &text)
{
    const bool newlineIsText = Settings::allowNewlineInArgs.value();
    QStringList arguments;
    QString current;
    // A null current means no argument has begun, so runs of separators add nothing: "a  b" gives
    // "a" and "b", not an empty argument between them.
    const auto finish = [&] {
        if (!current.isNull())
            arguments << current;
        current = QString();
    };
    // Appending to a null text keeps it null when nothing is appended: an empty quoted section
    // must give an empty argument, so it starts one explicitly.
    const auto start = [&] {
        if (current.isNull())
            current = QLatin1String("");
    };
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char(' ') || (c == QLatin1Char('\n') && !newlineIsText)) {
            finish();
        } else if (c == QLatin1Char('\'')) {
            start();
            // Copies up to the closing quote and leaves i on it, so the outer ++i steps past it;
            // with no closing quote, i reaches the end and both loops stop.
            for (++i; i < text.size() && text.at(i) != QLatin1Char('\''); ++i)
                current += text.at(i);
        } else if (c == QLatin1Char('"')) {
            start();
            for (++i; i < text.size() && text.at(i) != QLatin1Char('"'); ++i) {
                // A backslash is skipped and the character after it copied, so "a\"b" gives a"b; a
                // backslash that is the last character of the text is copied itself.
                if (text.at(i) == QLatin1Char('\\') && i + 1 < text.size())
                    ++i;
                current += text.at(i);
            }
        } else if (c == QLatin1Char('\\')) {
            // The next character is taken as any other would be: a space after it still
            // separates, a quote after it still opens a section.
            continue;
        } else {
            start();
            current += c;
        }
    }
    // Flushes the last argument, which has no separator after it; "'' x" gives an empty argument
    // and "x".
    finish();
    return arguments;
}

QStringList runCommand(const QString &commandLine, QProcess::ProcessChannelMode mode, bool quiet,
                       const QString &inputFile)
{
    QProcess process;
    process.setProcessChannelMode(mode);
    if (!inputFile.isEmpty())
        process.setStandardInputFile(inputFile);
    // An empty command line leaves no program, so start fails and the not-started path below is
    // taken.
    QStringList arguments = QProcess::splitCommand(commandLine);
    const QString program = arguments.isEmpty() ? QString() : arguments.takeFirst();
    process.start(program, arguments);
    if (!process.waitForStarted(30000)) {
        if (!quiet)
            qWarning("%s",
                     qPrintable(QCoreApplication::translate("SystemIdentification",
                                                            "Failed to run '%1'")
                                        .arg(commandLine)));
        return QStringList();
    }
    process.waitForFinished(-1);
    QByteArray output = process.readAllStandardOutput();
    const int zero = output.indexOf('\0');
    if (zero >= 0)
        output.truncate(zero);
    return QString::fromLocal8Bit(output).trimmed().split(QLatin1Char('\n'));
}

SystemIdentification::Uname SystemIdentification::uname()
{
    struct utsname system
    { };
    // On failure every field stays empty, so describe() then takes the non-Linux branch and yields
    // an empty description.
    if (::uname(&system) != 0)
        return Uname();
    return {QString::fromLocal8Bit(system.sysname), QString::fromLocal8Bit(system.release),
            QString::fromLocal8Bit(system.machine)};
}

QString SystemIdentification::describe(const QString &root, const Uname &system)
{
    QString name = system.system;
    QString version;
    QString machine;
    // Only Linux consults distribution files; any other system is described as sysname, release
    // and machine joined by single spaces, with empty parts left out.
    if (system.system == QLatin1String("Linux")) {
        const QString lsbRelease = root + QStringLiteral("/usr/bin/lsb_release");
        bool described = false;
        if (QFileInfo::exists(lsbRelease)) {
            const QStringList lines = runCommand(lsbRelease + QStringLiteral(" -d"),
                                                 QProcess::SeparateChannels, false);
            // mid(12) drops the 12 characters of "Description:", so "Description:\tSome Linux 1.0"
            // gives "Some Linux 1.0".
            if (!lines.isEmpty() && lines.first().contains(QLatin1String("Description:"))) {
                name = lines.first().mid(12).trimmed();
                described = true;
            }
        }
        if (!described) {
            for (const Release &release : releases) {
                QFile file(root + QString::fromLatin1(release.file));
                if (!file.open(QIODevice::ReadOnly))
                    continue;
                QString line;
                while (line.isEmpty() && !file.atEnd())
                    line = QString::fromLocal8Bit(file.readLine()).trimmed();
                static const QRegularExpression named(QStringLiteral("^[^0-9]+[0-9.]+"));
                static const QRegularExpression bare(QStringLiteral("^[0-9.]+"));
                // A line with text before a number is a full name and is used whole, with no
                // version; a bare number such as "12.7" gets the table's label in front of it;
                // anything else keeps the name "Linux" and shows the kernel release.
                if (!line.isEmpty() && named.match(line).hasMatch()) {
                    name = line;
                } else if (!line.isEmpty() && bare.match(line).hasMatch()) {
                    name = QString::fromLatin1(release.label);
                    version = line;
                } else {
                    version = system.release;
                }
                // Stops at the first file that opens, even when its text fits neither pattern. If
                // no file opens and lsb_release gave nothing, the result is just "Linux".
                break;
            }
        }
    } else {
        version = system.release;
        machine = system.machine;
    }
    QString description = name;
    if (!version.isEmpty())
        description += QLatin1Char(' ') + version;
    if (!machine.isEmpty())
        description += QLatin1Char(' ') + machine;
    return description;
}

// An empty root makes describe() read the files at their absolute paths, which are this machine's
// own.
QString operatingSystemDescription()
{
    // Initialised once, even when two threads ask first.
    static const QString description =
            SystemIdentification::describe(QString(), SystemIdentification::uname());
    return description;
}
