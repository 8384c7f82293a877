// A pid file, and its companion lock, lie where other processes (on other hosts too) write: their
// content is whatever those left there. The first byte chooses whether host lines count (bit 0),
// whether the file was last changed an hour ago (bit 1) and whether the rest is the companion's
// content (the other bits 000111; the pid file then names a process that has ended) instead of
// the pid file's. A companion left behind costs lock() a second's pause, so that case is rare.
// Whatever they hold, a lock taken must leave exactly this process's content behind, a file (or a
// companion) naming a live process of this host that started before it was written must not be
// taken, a file without a pid is held while young and taken once old, and unlock must leave no
// file. A companion taken is gone afterwards; one not taken is left as it was.
#include "../quietmessages.h"
#include "networkaddresses.h"
#include "pidfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QTemporaryDir &directory()
{
    static QTemporaryDir temporary;
    return temporary;
}

[[noreturn]] void broken(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// What the reader looks at: the first 4096 bytes.
QList<QByteArray> linesOf(const QByteArray &content)
{
    return content.left(4096).split('\n');
}

// Line 1 as a pid, decided here independently: all decimal digits, from 1 to INT32_MAX; else 0.
long long pidOf(const QByteArray &content)
{
    const QByteArray line = linesOf(content).value(0);
    if (line.isEmpty() || line.size() > 10)
        return 0;
    for (const char c : line)
        if (c < '0' || c > '9')
            return 0;
    const long long pid = line.toLongLong();
    return pid <= INT32_MAX ? pid : 0;
}

bool alive(long long pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Seconds since the epoch at which the process started, read another way than the library does
// (the boot time /proc/stat gives, whole seconds), so a little early; -1 when unknown.
double startedAt(long long pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    QFile system(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly) || !system.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 20)
        return -1;
    const QList<QByteArray> lines = system.readAll().split('\n');
    for (const QByteArray &line : lines)
        if (line.startsWith("btime "))
            return line.mid(6).toDouble() + fields.at(19).toDouble() / ::sysconf(_SC_CLK_TCK);
    return -1;
}

enum class Verdict { Held, Free, EitherWay };

// Whether a live process named by the content counts as the holder of what was written at
// written (seconds since the epoch): clearly before, clearly after (a reused pid), or too close
// to tell with the library's margin.
Verdict byStartTime(long long pid, double written)
{
    const double started = startedAt(pid);
    if (started < 0)
        return Verdict::EitherWay;
    if (started < written + 0.9)
        return Verdict::Held;
    if (started > written + 3)
        return Verdict::Free;
    return Verdict::EitherWay;
}

double modifiedAt(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        broken("the written file is gone");
    return double(status.st_mtim.tv_sec) + double(status.st_mtim.tv_nsec) / 1e9;
}

void write(const QString &path, const QByteArray &content, bool old)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        broken("cannot write the file");
    file.write(content);
    file.close();
    if (old) {
        struct timeval times[2];
        ::gettimeofday(&times[0], nullptr);
        times[0].tv_sec -= 3600;
        times[1] = times[0];
        if (::utimes(QFile::encodeName(path).constData(), times) != 0)
            broken("cannot age the file");
    }
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

pid_t endedChild()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        broken("cannot make an ended process");
    return child;
}

// What lock() must do with a pid file (pid file: true) or a companion holding content.
Verdict expected(const QByteArray &content, bool compareHost, bool old, double written,
                 bool pidFile)
{
    const long long pid = pidOf(content);
    // A file without a pid is held while young; a companion without one likewise.
    if (pid == 0)
        return old ? Verdict::Free : Verdict::Held;
    const bool otherHost =
            compareHost && linesOf(content).value(1) != localHostName().toLocal8Bit();
    if (otherHost)
        return pidFile ? Verdict::Held : (old ? Verdict::Free : Verdict::Held);
    if (!alive(pid))
        return Verdict::Free;
    return byStartTime(pid, written);
}

void checkTaken(PidFile &pidFile, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        broken("the taken file is gone");
    if (file.readAll().split('\n').value(0) != QByteArray::number(::getpid()))
        broken("the taken file does not name this process");
    file.close();
    pidFile.unlock();
    if (QFile::exists(path))
        broken("unlock left the file");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool prepared = [] {
        quietMessages();
        qputenv("TMPDIR", QFile::encodeName(directory().path()));
        qputenv("ORVEX_USER_TEMP_NAME", "fuzz");
        qputenv("ORVEX_PIDFILE_DEBUG", "1");
        return directory().isValid();
    }();
    if (!prepared || size == 0)
        return 0;
    const bool writeHost = data[0] & 1;
    const bool old = data[0] & 2;
    const bool companionMode = (data[0] & 0xfc) == 0x1c;
    const QByteArray content(reinterpret_cast<const char *>(data) + 1, int(size - 1));

    PidFile pidFile(QStringLiteral("fuzz.pid"), writeHost);
    const QString path = pidFile.filePath();
    const QString companion = path + QStringLiteral(".lock");
    if (!companionMode) {
        write(path, content, old);
        const Verdict verdict = expected(content, writeHost, old, modifiedAt(path), true);
        const bool existed = pidFile.exists();
        if (verdict == Verdict::Held && !existed)
            broken("a live holder was not seen");
        if (verdict == Verdict::Free && existed)
            broken("a file without a live holder was seen as held");
        const bool locked = pidFile.lock(false);
        if (locked && verdict == Verdict::Held)
            broken("a live holder's file was taken");
        if (locked != !existed)
            broken("lock and exists disagree");
        if (locked)
            checkTaken(pidFile, path);
        else if (readAll(path) != content)
            broken("a file not taken was changed");
    } else {
        const QByteArray stale = QByteArray::number(endedChild()) + '\n' +
                (writeHost ? localHostName().toLocal8Bit() + '\n' : QByteArray());
        write(path, stale, false);
        write(companion, content, old);
        // Companions always name their host.
        const Verdict verdict = expected(content, true, old, modifiedAt(companion), false);
        const bool locked = pidFile.lock(false);
        if (locked && verdict == Verdict::Held)
            broken("a live holder's companion was taken");
        if (!locked && verdict == Verdict::Free)
            broken("a companion left behind was kept");
        if (locked) {
            if (QFile::exists(companion))
                broken("a companion was left after the lock was taken");
            checkTaken(pidFile, path);
        } else if (readAll(companion) != content || readAll(path) != stale) {
            broken("a companion not taken, or its pid file, was changed");
        }
    }
    QFile::remove(path);
    QFile::remove(companion);
    if (QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden).size() != 0)
        broken("stray files beside the pid file");
    return 0;
}
