#ifndef PROCESSINSPECTION_H
#define PROCESSINSPECTION_H

#include <QList>
#include <QSet>
#include <QString>

#include <sys/types.h>

// Questions about processes, answered from /proc. A process can end (and its id be taken by
// another) at any moment: whatever cannot be read counts as absent, or gives the documented
// default. Process ids of 0 or below name no single process and are absent here.

// Signal 0 can be sent to it.
bool processExists(pid_t pid);
// It exists and is not a zombie: one of its threads still runs.
bool isProcessRunning(pid_t pid);
// The calling process's own id, or the id of one of its threads.
bool isOwnThread(pid_t pid);
// pid names a process (a thread group), not one of the other threads of one.
bool isProcessId(pid_t pid);
// The target of /proc/<pid>/exe; empty when it cannot be read.
QString executablePath(pid_t pid);
// The target of /proc/<pid>/cwd; null when there is no such entry, empty when it cannot be read.
QString workingDirectory(pid_t pid);
// The arguments joined by single spaces (every zero byte and line feed becomes one), trimmed;
// null when it cannot be read.
QString commandLine(pid_t pid);
// The ids /proc lists, in text order ("10" before "9"); with onlyMine above 0 only those whose
// real user is the caller's.
QList<pid_t> listProcessIds(int onlyMine);
// -1 when unknown.
pid_t parentProcessId(pid_t pid);
// Children, their children and so on; never pid itself.
QSet<pid_t> descendants(pid_t pid);
// The same with pid itself.
QSet<pid_t> descendantsAndSelf(pid_t pid);
// One direct child, or -1.
pid_t firstChild(pid_t pid);
// When the process started, in clock ticks after boot; 0 when unknown. With the pid it names one
// process for good: a later process that gets the same number started later.
unsigned long long processStartTime(pid_t pid);
// The start time as processStartTime() gives it, and the parent (-1 when unknown), from one
// read: the parent is that of the process that started then, even if the number is another's
// by the time the caller looks at it.
unsigned long long processStartTime(pid_t pid, pid_t *parent);
// Resident memory in KiB, or 0.
qint64 residentMemoryKb(pid_t pid);
// The signal to every pid of the list in order, through sc_kill, except the caller and any id of
// 0 or below (those would reach process groups); if the caller was listed and raiseSelf is
// true, it raises the signal on itself last.
void signalAll(const QList<pid_t> &pids, int signal, bool raiseSelf);

#endif // PROCESSINSPECTION_H
