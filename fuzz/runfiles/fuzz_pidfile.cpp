// A pid file lies where other processes (on other hosts too) write: its content is whatever they
// left there. The first byte chooses whether host lines count (bit 0) and whether the file was
// last changed an hour ago (bit 1); the rest is the file. Whatever it holds, a lock taken must
// leave exactly this process's content behind, a file naming a live process of this host must not
// be taken, a file without a pid is held while young and taken once old, and unlock must leave no
// file.
#include "../quietmessages.h"
#include "pidfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <sys/time.h>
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

// Line 1, the whole content when it has no line feed (left(-1) would be empty).
QByteArray firstLine(const QByteArray &content)
{
    const int end = content.indexOf('\n');
    return end < 0 ? content : content.left(end);
}

// Whether line 1 names a live process, decided here independently.
bool namesLiveProcess(const QByteArray &content)
{
    const QByteArray line = firstLine(content);
    if (line.isEmpty() || line.size() > 10)
        return false;
    for (const char c : line)
        if (c < '0' || c > '9')
            return false;
    const long long pid = line.toLongLong();
    return pid > 0 && pid <= INT32_MAX && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Line 1 is no pid: not all decimal digits, empty, 0, or beyond the range of int.
bool namesNoPid(const QByteArray &content)
{
    const QByteArray line = firstLine(content);
    if (line.isEmpty())
        return true;
    long long value = 0;
    for (const char c : line) {
        if (c < '0' || c > '9')
            return true;
        value = value * 10 + (c - '0');
        if (value > INT32_MAX)
            return true;
    }
    return value == 0;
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
    const QByteArray content(reinterpret_cast<const char *>(data) + 1, int(size - 1));

    PidFile pidFile(QStringLiteral("fuzz.pid"), writeHost);
    const QString path = pidFile.filePath();
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            broken("cannot write the pid file");
        file.write(content);
    }
    if (old) {
        struct timeval times[2];
        ::gettimeofday(&times[0], nullptr);
        times[0].tv_sec -= 3600;
        times[1] = times[0];
        if (::utimes(QFile::encodeName(path).constData(), times) != 0)
            broken("cannot age the pid file");
    }
    const bool live = namesLiveProcess(content);
    const bool existed = pidFile.exists();
    if (live && !writeHost && !existed)
        broken("a live holder was not seen");
    const bool locked = pidFile.lock(false);
    if (locked && live && !writeHost)
        broken("a live holder's file was taken");
    if (locked != !existed)
        broken("lock and exists disagree");
    if (namesNoPid(content) && locked != old)
        broken(old ? "an old file without a pid was not taken"
                   : "a young file without a pid was taken");
    if (locked) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            broken("the taken file is gone");
        if (file.readAll().split('\n').value(0) != QByteArray::number(::getpid()))
            broken("the taken file does not name this process");
        pidFile.unlock();
        if (QFile::exists(path))
            broken("unlock left the file");
    }
    QFile::remove(path);
    if (QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden).size() != 0)
        broken("stray files beside the pid file");
    return 0;
}
