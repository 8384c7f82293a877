/*
 * Answers questions about processes by reading their /proc entries through ProcFiles, using signal
 * 0 as the existence test. Most functions read a status file into a stack buffer and pick one
 * field from it; a file that cannot be read means the process is treated as gone. The tree queries
 * build a parent-to-children map in one pass over the process list and then walk it. Start times
 * pair with pids so that callers can tell a reused number from the process they meant.
 */
#include "processinspection.h"

#include "procfiles.h"
#include "systemcalls.h"

#include <QHash>

#include <csignal>
#include <cstring>
#include <unistd.h>

bool processExists(pid_t pid)
{
    // Signal 0 only checks that the process exists and may be signalled. A zombie passes, which is
    // why isProcessRunning() looks further, and a process that refuses the signal (another user's)
    // counts as absent.
    return pid > 0 && sc_kill(pid, 0) == 0;
}

bool isProcessRunning(pid_t pid)
{
    if (!processExists(pid))
        return false;
    char buffer[ProcFiles::statusSize];
    const int size = ProcFiles::read(pid, "status", buffer, sizeof buffer);
    if (size < 0)
        return false;
    const QByteArray state = ProcFiles::field(buffer, size, "State:");
    if (state.isNull())
        return false;
    // Only a zombie state needs the per-thread check; any other state counts as running.
    if (!state.contains("Z "))
        return true;
    // The first thread shows as a zombie once it has ended, while the others may run on (a
    // program whose main() called pthread_exit): the process runs while any thread does.
    for (const pid_t thread : ProcFiles::threadIds(pid)) {
        const int threadSize = ProcFiles::readThread(pid, thread, "status", buffer, sizeof buffer);
        const QByteArray threadState =
                threadSize > 0 ? ProcFiles::field(buffer, threadSize, "State:") : QByteArray();
        // A thread counts as running unless its state is zombie or dead, or cannot be read at all.
        if (!threadState.isNull() && !threadState.contains("Z ") && !threadState.contains("X "))
            return true;
    }
    return false;
}

bool isOwnThread(pid_t pid)
{
    // Every thread of this process is listed under /proc/<own pid>/task, so an id found there is
    // one of ours.
    return pid > 0 &&
            (pid == ::getpid() || ProcFiles::exists(::getpid(), "task/" + QByteArray::number(pid)));
}

bool isProcessId(pid_t pid)
{
    char buffer[ProcFiles::statusSize];
    const int size = ProcFiles::read(pid, "status", buffer, sizeof buffer);
    // Only the thread-group leader has a Tgid equal to its own id; for any other thread, Tgid is
    // the leader's.
    return size > 0 && ProcFiles::number(ProcFiles::field(buffer, size, "Tgid:")) == pid;
}

QString executablePath(pid_t pid)
{
    return ProcFiles::link(pid, "exe");
}

QString workingDirectory(pid_t pid)
{
    if (!ProcFiles::exists(pid, "cwd"))
        return QString();
    return ProcFiles::link(pid, "cwd");
}

QString commandLine(pid_t pid)
{
    bool ok = false;
    QByteArray text = ProcFiles::readAll(pid, "cmdline", &ok);
    if (!ok)
        return QString();
    // The terminating zero of the last argument becomes a trailing space, which trimmed() removes,
    // so "a\0b\0" gives "a b".
    for (char &c : text)
        if (c == '\0' || c == '\n')
            c = ' ';
    return QString::fromLocal8Bit(text).trimmed();
}

QList<pid_t> listProcessIds(int onlyMine)
{
    const QList<pid_t> all = ProcFiles::processIds();
    if (onlyMine <= 0)
        return all;
    const uid_t me = sc_getuid();
    QList<pid_t> mine;
    char buffer[ProcFiles::statusSize];
    for (const pid_t pid : all) {
        const int size = ProcFiles::read(pid, "status", buffer, sizeof buffer);
        if (size < 0)
            continue;
        bool ok = false;
        // The Uid line holds the real, effective, saved and filesystem ids, separated by tabs;
        // value(0) takes the real one. An entry whose line does not parse is left out.
        const uid_t user = uid_t(
                ProcFiles::field(buffer, size, "Uid:").trimmed().split('\t').value(0).toUInt(&ok));
        if (ok && user == me)
            mine << pid;
    }
    return mine;
}

pid_t parentProcessId(pid_t pid)
{
    if (pid <= 0)
        return -1;
    char buffer[ProcFiles::statusSize];
    const int size = ProcFiles::read(pid, "status", buffer, sizeof buffer);
    if (size < 0)
        return -1;
    return ProcFiles::number(ProcFiles::field(buffer, size, "PPid:"));
}

namespace {

// One pass over /proc: every process and its parent. With stopAt above 0 the pass ends at the
// first child of stopAt, which is then the only one reported.
QHash<pid_t, QList<pid_t>> childrenByParent(pid_t stopAt, pid_t *firstFound)
{
    QHash<pid_t, QList<pid_t>> children;
    char buffer[ProcFiles::statusSize];
    for (const pid_t entry : ProcFiles::processIds()) {
        const int size = ProcFiles::read(entry, "status", buffer, sizeof buffer);
        if (size < 0)
            continue;
        const pid_t pid = ProcFiles::number(ProcFiles::field(buffer, size, "Pid:"));
        const pid_t parent = ProcFiles::number(ProcFiles::field(buffer, size, "PPid:"));
        // Negative values are skipped, so no entry is filed under a negative parent.
        if (pid < 0 || parent < 0)
            continue;
        // Stopping early leaves the map incomplete; firstChild() discards it and uses only
        // firstFound.
        if (stopAt > 0 && parent == stopAt) {
            *firstFound = pid;
            break;
        }
        children[parent] << pid;
    }
    return children;
}

} // namespace

QSet<pid_t> descendants(pid_t pid)
{
    QSet<pid_t> found;
    if (pid <= 0)
        return found;
    const QHash<pid_t, QList<pid_t>> children = childrenByParent(0, nullptr);
    QList<pid_t> next = children.value(pid);
    while (!next.isEmpty()) {
        const pid_t current = next.takeFirst();
        // Each pid is taken once, even if it is reached twice, so the breadth-first walk ends and
        // never reports pid itself.
        if (current == pid || found.contains(current))
            continue;
        found.insert(current);
        next += children.value(current);
    }
    return found;
}

QSet<pid_t> descendantsAndSelf(pid_t pid)
{
    QSet<pid_t> found = descendants(pid);
    if (pid > 0)
        found.insert(pid);
    return found;
}

pid_t firstChild(pid_t pid)
{
    pid_t child = -1;
    if (pid > 0)
        childrenByParent(pid, &child);
    return child;
}

unsigned long long processStartTime(pid_t pid)
{
    pid_t parent;
    // The parent read alongside is discarded.
    return processStartTime(pid, &parent);
}

unsigned long long processStartTime(pid_t pid, pid_t *parent)
{
    char buffer[1024];
    const int size = ProcFiles::read(pid, "stat", buffer, sizeof buffer);
    *parent = size > 0 ? ProcFiles::parent(buffer, size) : -1;
    return size > 0 ? ProcFiles::startTime(buffer, size) : 0;
}

qint64 residentMemoryKb(pid_t pid)
{
    static const long pageSize = ::sysconf(_SC_PAGESIZE);
    char buffer[256];
    const int size = ProcFiles::read(pid, "statm", buffer, sizeof buffer);
    const long long pages = size > 0 ? ProcFiles::residentPages(buffer, size) : -1;
    // Example: 2500 resident pages of 4096 bytes give 2500 * 4096 / 1024 = 10000 KiB. An
    // unreadable statm, or zero pages, gives 0.
    return pages > 0 ? pages * pageSize / 1024 : 0;
}

void signalAll(const QList<pid_t> &pids, int signal, bool raiseSelf)
{
    const pid_t self = sc_getpid();
    bool selfListed = false;
    for (const pid_t pid : pids) {
        // The caller is only noted here. That way every other listed process gets the signal
        // before the caller raises it on itself, since a fatal signal raised inside the loop would
        // end it early.
        if (pid == self) {
            selfListed = true;
            continue;
        }
        // One of our own threads' ids would signal this process as well.
        if (pid > 0 && !isOwnThread(pid))
            sc_kill(pid, signal);
    }
    if (selfListed && raiseSelf)
        ::raise(signal);
}
