#ifndef CHILDPROCESSES_H
#define CHILDPROCESSES_H

// What the processes a test started are doing, read from /proc.

#include <QDir>
#include <QFile>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QStringList>

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// The id of a child that has ended and been reaped: a number no process of ours has any more (a
// stale pid file's, say). -1 when the fork failed.
inline pid_t endedChildPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child ? child : -1;
}

// Sends the signal to the child, and only to it: a process object that runs nothing (it never
// started, or its end was already seen) reports id 0, and kill(0) would reach the whole process
// group, ctest and every test running beside this one. True when the signal was sent.
inline bool signalChild(const QProcess &process, int signalNumber)
{
    const pid_t pid = pid_t(process.processId());
    return pid > 0 && ::kill(pid, signalNumber) == 0;
}

// The processes this one started, and the ones they started in turn.
inline QList<pid_t> descendants()
{
    QMap<pid_t, pid_t> parents;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = file.readAll();
        // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            parents.insert(pid, pid_t(fields.at(1).toInt()));
    }
    QList<pid_t> found;
    QList<pid_t> frontier {::getpid()};
    while (!frontier.isEmpty()) {
        const pid_t parent = frontier.takeFirst();
        for (auto it = parents.cbegin(); it != parents.cend(); ++it)
            if (it.value() == parent) {
                found.append(it.key());
                frontier.append(it.key());
            }
    }
    return found;
}

// Whether one of them waits in open() for the other end of a pipe ("wait_for_partner" is the
// kernel's name for that wait).
inline bool descendantWaitsOnPipe()
{
    for (pid_t pid : descendants()) {
        QFile wchan(QStringLiteral("/proc/%1/wchan").arg(pid));
        if (wchan.open(QIODevice::ReadOnly) && wchan.readAll() == "wait_for_partner")
            return true;
    }
    return false;
}

#endif // CHILDPROCESSES_H
