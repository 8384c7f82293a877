#ifndef PIDFILEHOLDER_P_H
#define PIDFILEHOLDER_P_H

#include "pidfile.h"

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

// Who holds a pid file or its companion lock: what a holder writes into it, what a reader finds
// there, and whether the process it names is still that holder.
//
// A holder writes its pid (line 1), its host name (line 2, empty when the pid file is not to name
// its host) and, on line 3, what tells it from every other process that has had or will have its
// pid: "boot=<boot id> pidns=<inode> timens=<inode> start=<ticks>", the kernel's boot, the pid
// and time namespaces it runs in, and its start in clock ticks after boot (field 22 of its stat
// file). Older versions wrote lines 1 and 2 alone, and read no further than line 2: they still
// read these files as before, and their files are judged here as they always were.
namespace PidFileHolder {

// What a process is, beyond its pid; empty (boot unknown) where /proc cannot tell.
struct Process
{
    QByteArray boot;
    quint64 pidNamespace = 0;
    quint64 timeNamespace = 0; // 0: the kernel has no time namespaces
    quint64 start = 0;
    bool known() const { return !boot.isEmpty() && pidNamespace != 0 && start != 0; }
};

// This process, read afresh after a fork.
Process self();
// Line 3 for process, or an empty text when it is not known.
QByteArray line(const Process &process);
// Line 3 as a process; not known() when the line says too little or anything it does not mean.
Process parse(const QByteArray &line);

// What a pid file or a companion held when it was read.
struct Content
{
    bool opened = false; // something is at the path
    int openError = 0;
    int pid = 0;    // 0 when line 1 is no pid
    QString host;   // line 2, null when there is none
    Process holder; // line 3
    bool regular = false;
    bool directory = false;
    uid_t owner = 0;
    timespec modified = {};
    PidFile::Identity identity;
};

Content read(const QString &file);

enum class Holder {
    NoPid,     // line 1 names no process
    OtherHost, // written on another host (or in another pid namespace of this one), whose
               // processes cannot be probed from here
    Alive,     // the process runs (this user's or another's) and is the one that wrote the file
    Gone       // no such process, or another one that has its pid now
};

// hostName: this host's name, when a host line that names another host counts; null otherwise.
Holder holderOf(const Content &content, const QString &hostName);
// A pid file's holder is gone: its pid is dead or reused, or nothing that could be a holder's
// file is there. hostName as for holderOf().
bool holderIsGone(const Content &content, const QString &hostName);
// What this process writes as a holder, its pid first; with hostName null, line 2 is left empty
// (and the file is as older versions wrote it, the pid alone, when line 3 cannot be had).
QByteArray holderLines(const QString &hostName);
// Whole seconds since time, by the wall clock.
qint64 ageInSeconds(const timespec &time);

PidFile::Identity identityOf(const struct stat &status);

} // namespace PidFileHolder

#endif // PIDFILEHOLDER_P_H
