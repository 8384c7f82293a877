#ifndef LOGFILEOPEN_P_H
#define LOGFILEOPEN_P_H

#include <QString>

#include <functional>

// Opens a log file for writing, where the logs may lie in a directory that other users can write
// to (LOGS pointing at a shared or sticky directory, or at one another user owns). What they may
// have put at the name, or on the way to it, is never harmed:
// - the path is walked a component at a time, and every symbolic link met (at the name, further
//   along its chain, or in the directory's path) is followed only when it is ours or root's,
//   whoever owns the directory it lies in: the kernel's protected_symlinks also trusts the
//   directory's owner, which suits sticky shared directories, not one that another user owns
//   outright (some machines switch it off anyway). One of root's is followed only from a
//   directory nobody else may write to (anyone may move root's links out of a tree of theirs
//   that root installed into), and one of ours there only when it has no second name. At most
//   40 links, as the kernel; the kernel's own links in /proc (/dev/stderr's way) it follows;
// - a regular file is written (and truncated) only when it is ours and has no other hard link;
// - a pipe is opened without waiting: one without a reader is refused at once, and one of another
//   user is refused, since that user would read the log;
// - a character device only when it is ours, /dev/null, or the terminal the process runs on:
//   another user's terminal is theirs to read, and to stop.
// The descriptor is blocking and closed on exec; -1, with a sentence in error, on failure.
int openLogDescriptor(const QString &path, bool truncate, QString *error);

// Called inside openLogDescriptor() after the name has been looked at and before it is opened
// (with the path): lets tests change what is at the name at that moment. Empty otherwise.
extern std::function<void(const QString &)> betweenLogLookAndOpen;

#endif // LOGFILEOPEN_P_H
