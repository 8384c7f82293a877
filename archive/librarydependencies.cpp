#include "librarydependencies.h"
#include "tar.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <csignal>
#include <sys/types.h>

namespace {

std::atomic<int> timeLimit {60000};

} // namespace

int lddTimeLimit()
{
    return timeLimit;
}

void setLddTimeLimit(int milliseconds)
{
    timeLimit = milliseconds;
}

QStringList lddReport(const QString &file, const std::atomic<bool> *cancel)
{
    // ldd has the dynamic loader load the file's libraries, and a library that is a pipe (the
    // payload decides what lies beside its programs) keeps the loader waiting in open() for
    // ever. So the wait is bounded and gives way to a cancel. ldd runs in a session of its own
    // (setsid does not fork here: a child of ours leads no process group), so that stopping it
    // ends the loader it started too, and nothing is left waiting on the pipe.
    QProcess ldd;
    ldd.setProcessChannelMode(QProcess::SeparateChannels);
    ldd.start(QStringLiteral("setsid"), {QStringLiteral("ldd"), file}, QIODevice::ReadWrite);
    if (!ldd.waitForStarted(30000))
        return {};
    ldd.closeWriteChannel();
    const QDeadlineTimer deadline(lddTimeLimit());
    while (!ldd.waitForFinished(50) && ldd.state() != QProcess::NotRunning) {
        if ((cancel && *cancel) || deadline.hasExpired()) {
            ::kill(-pid_t(ldd.processId()), SIGKILL);
            ldd.waitForFinished(-1);
            return {};
        }
    }
    QByteArray output = ldd.readAllStandardOutput();
    const int zero = output.indexOf('\0');
    if (zero >= 0)
        output.truncate(zero);

    QStringList lines;
    const QStringList all = QString::fromLatin1(output).trimmed().split(QLatin1Char('\n'));
    for (const QString &line : all) {
        if (line.isEmpty())
            break;
        lines.append(line);
    }
    return lines;
}

QSet<QString> missingLibraries(const QString &file)
{
    // A function-local static is initialised once, thread-safely, on first use from any thread.
    static const QRegularExpression pattern(QStringLiteral("^\\s*([^\\s]+)\\s*=>\\s*([^\\s].*)$"));

    QSet<QString> missing;
    const QStringList report = lddReport(file);
    for (const QString &line : report) {
        const QRegularExpressionMatch match = pattern.match(line);
        if (match.hasMatch() && match.captured(2) == QLatin1String("not found"))
            missing.insert(match.captured(1));
    }
    return missing;
}

QStringList Tar::libraryDependencies(const QString &file, QStringList *missing) const
{
    // A resolved line ("libz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x...)") gives its path up
    // to the first space; a missing one ends in "not found". The loader's own line and the
    // virtual system library have no "=>" and are passed over.
    static const QRegularExpression pattern(
            QStringLiteral("^\\s*([^\\s].*[^\\s])\\s*=>\\s*(?:(/[^ ]*)|not found$)"));

    QStringList resolved;
    const QStringList report = lddReport(file, &cancelRequested);
    for (const QString &line : report) {
        const QRegularExpressionMatch match = pattern.match(line);
        if (!match.hasMatch())
            continue;
        if (match.capturedLength(2) > 0)
            resolved.append(QDir::cleanPath(match.captured(2)));
        else if (missing)
            missing->append(match.captured(1));
    }
    return resolved;
}

void Tar::copyWithDependencies(const QString &file, const QString &prefix)
{
    const QStringList libraries = libraryDependencies(file);
    for (const QString &library : libraries)
        copyFile(library, prefix + QFileInfo(library).fileName());
}
