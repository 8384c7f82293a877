#ifndef LOGFILEOPEN_P_H
#define LOGFILEOPEN_P_H

#include <QString>

// Opens a log file for writing, where the logs may lie in a directory that other users can write
// to (LOGS pointing at a shared or sticky directory). What they may have put at the name is never
// harmed:
// - a symbolic link is followed only when it is ours or the directory owner's, the rule of the
//   kernel's protected_symlinks, which some machines switch off;
// - a regular file is written (and truncated) only when it is ours and has no other hard link;
// - a pipe is opened without waiting: one without a reader is refused at once, and one of another
//   user is refused, since that user would read the log;
// - a character device (/dev/null, a terminal, /dev/stderr) is written as it is.
// The descriptor is blocking and closed on exec; -1, with a sentence in error, on failure.
int openLogDescriptor(const QString &path, bool truncate, QString *error);

#endif // LOGFILEOPEN_P_H
