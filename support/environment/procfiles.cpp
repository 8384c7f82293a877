/*
 * Reads files under /proc for a process or one of its threads, and parses the formats used:
 * "Key:\tvalue" status lines, the stat line whose fields follow the last ")", the statm line, and
 * the numeric directory entries that list processes and threads. Functions that build a path
 * reject a pid of 0 or below, and any path that would not fit, with -1, an empty result or false.
 * The parsers take a buffer and the size read returned, so one read can serve several fields.
 */
#include "procfiles.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool pathOf(pid_t pid, const char *name, char *path, size_t size)
{
    // snprintf returns the length it would have written, so a value of size or more means the path
    // was cut short.
    return pid > 0 && std::snprintf(path, size, "/proc/%d/%s", int(pid), name) < int(size);
}

} // namespace

namespace {

// Fills at most capacity bytes, retrying on EINTR. Returns the count read, or -1 on an open or
// read error. Adds no terminator, and drops anything past capacity.
int readPath(const char *path, char *buffer, int capacity)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int size = 0;
    while (size < capacity) {
        const ssize_t got = ::read(fd, buffer + size, size_t(capacity - size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0)
                size = -1;
            break;
        }
        size += int(got);
    }
    ::close(fd);
    return size;
}

// Keeps only all-digit names. They are sorted as text, so "10" comes before "9". A name above
// INT_MAX is dropped by number(), and an unopenable directory gives an empty list.
QList<pid_t> numericEntries(const char *directoryPath)
{
    std::vector<std::string> names;
    if (DIR *directory = ::opendir(directoryPath)) {
        while (const dirent *entry = ::readdir(directory)) {
            const char *name = entry->d_name;
            if (*name == '\0' || std::strspn(name, "0123456789") != std::strlen(name))
                continue;
            names.emplace_back(name);
        }
        ::closedir(directory);
    }
    std::sort(names.begin(), names.end());
    QList<pid_t> pids;
    pids.reserve(int(names.size()));
    for (const std::string &name : names) {
        const pid_t pid = ProcFiles::number(QByteArray::fromStdString(name));
        if (pid > 0)
            pids << pid;
    }
    return pids;
}

} // namespace

int ProcFiles::read(pid_t pid, const char *name, char *buffer, int capacity)
{
    char path[64];
    return pathOf(pid, name, path, sizeof path) ? readPath(path, buffer, capacity) : -1;
}

int ProcFiles::readThread(pid_t pid, pid_t thread, const char *name, char *buffer, int capacity)
{
    char path[96];
    if (pid <= 0 || thread <= 0 ||
        std::snprintf(path, sizeof path, "/proc/%d/task/%d/%s", int(pid), int(thread), name) >=
                int(sizeof path))
        return -1;
    return readPath(path, buffer, capacity);
}

QList<pid_t> ProcFiles::threadIds(pid_t pid)
{
    char path[64];
    return pathOf(pid, "task", path, sizeof path) ? numericEntries(path) : QList<pid_t>();
}

// Reads the whole file, with no size bound, in 4 KiB chunks. ok is set only on a clean end of
// file, which tells an empty file apart from a failure.
QByteArray ProcFiles::readAll(pid_t pid, const char *name, bool *ok)
{
    *ok = false;
    char path[64];
    if (!pathOf(pid, name, path, sizeof path))
        return QByteArray();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QByteArray text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return QByteArray();
        }
        if (got == 0)
            break;
        text.append(chunk, int(got));
    }
    ::close(fd);
    *ok = true;
    return text;
}

bool ProcFiles::exists(pid_t pid, const QByteArray &name)
{
    char path[96];
    struct stat status
    { };
    // lstat is used, so a symbolic link counts as present even when its target does not resolve.
    return pathOf(pid, name.constData(), path, sizeof path) && ::lstat(path, &status) == 0;
}

QString ProcFiles::link(pid_t pid, const char *name)
{
    char path[64];
    if (!pathOf(pid, name, path, sizeof path))
        return QLatin1String("");
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t size = ::readlink(path, target.data(), target.size());
    // readlink adds no terminator; a result that fills the buffer may be cut short, so it counts
    // as a failure, as an error does.
    if (size <= 0 || size_t(size) >= target.size())
        return QLatin1String("");
    return QString::fromLocal8Bit(target.data(), int(size));
}

// The key must match at the start of a line and only as a prefix, so a caller includes the colon.
// For "Pid:\t42\n" and key "Pid:", the result is "42". A matching line with no tab gives an empty
// array that is not null; no matching line gives a null one.
QByteArray ProcFiles::field(const char *buffer, int size, const char *key)
{
    const int keyLength = int(std::strlen(key));
    for (int line = 0; line < size;) {
        const char *end =
                static_cast<const char *>(std::memchr(buffer + line, '\n', size_t(size - line)));
        const int lineEnd = end ? int(end - buffer) : size;
        if (lineEnd - line >= keyLength &&
            std::memcmp(buffer + line, key, size_t(keyLength)) == 0) {
            const char *tab = static_cast<const char *>(
                    std::memchr(buffer + line, '\t', size_t(lineEnd - line)));
            if (!tab)
                return QByteArray("");
            const int from = int(tab - buffer) + 1;
            return QByteArray(buffer + from, lineEnd - from);
        }
        line = lineEnd + 1;
    }
    return QByteArray();
}

pid_t ProcFiles::number(const QByteArray &text)
{
    // Accepts plain decimal digits only, with no sign or spaces. A value above INT_MAX gives -1,
    // and "0" gives 0.
    if (text.isEmpty())
        return -1;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
        if (value > INT_MAX)
            return -1;
    }
    return pid_t(value);
}

unsigned long long ProcFiles::startTime(const char *buffer, int size)
{
    // The fields follow the last ")": state is field 3, the start time field 22.
    const QByteArray text(buffer, qMax(0, size));
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return 0;
    // The last ")" is taken because the command name inside the parentheses may contain ")". Index
    // i here is field i + 3, so field 22 sits at index 19.
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    if (fields.size() <= 19)
        return 0;
    bool ok = false;
    const unsigned long long value = fields.at(19).toULongLong(&ok);
    return ok ? value : 0;
}

pid_t ProcFiles::parent(const char *buffer, int size)
{
    // The fields follow the last ")": state is field 3, the parent field 4.
    const QByteArray text(buffer, qMax(0, size));
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return -1;
    // Index 1 is field 4, the parent pid. A missing or non-numeric field gives -1.
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    return fields.size() > 1 ? number(fields.at(1)) : -1;
}

long long ProcFiles::residentPages(const char *buffer, int size)
{
    // The text ends at the first NUL within size. Of the space-separated fields, index 1 is the
    // resident count; a negative or unparsable one gives -1.
    const QByteArray text(buffer, int(qstrnlen(buffer, uint(qMax(0, size)))));
    const QList<QByteArray> fields = text.split(' ');
    if (fields.size() < 2)
        return -1;
    bool ok = false;
    const long long pages = fields.at(1).trimmed().toLongLong(&ok);
    return ok && pages >= 0 ? pages : -1;
}

QList<pid_t> ProcFiles::processIds()
{
    // Only numeric entries pass, so names such as "self" are left out.
    return numericEntries("/proc");
}
