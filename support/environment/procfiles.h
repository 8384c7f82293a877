#ifndef PROCFILES_H
#define PROCFILES_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

// Reading /proc/<pid>/... with as few calls as the kernel allows: one open and one read into the
// caller's buffer. Trees of thousands of processes are built from these, so no file objects and
// no allocation per file.
namespace ProcFiles {

// Room for a status file: about 1.5 KiB on current kernels; the fields wanted come first.
constexpr int statusSize = 4096;

// Reads the start of /proc/<pid>/<name> into buffer; the number of bytes, or -1 when the file
// cannot be read (a pid of 0 or below included).
int read(pid_t pid, const char *name, char *buffer, int capacity);
// The same for /proc/<pid>/task/<thread>/<name>.
int readThread(pid_t pid, pid_t thread, const char *name, char *buffer, int capacity);
// The entries of /proc/<pid>/task: the ids of the process's threads.
QList<pid_t> threadIds(pid_t pid);
// The whole file; ok tells whether it could be opened.
QByteArray readAll(pid_t pid, const char *name, bool *ok);
// The target of the link /proc/<pid>/<name>; empty (not null) when it cannot be read.
// Whether /proc/<pid>/<name> exists (a link counts, whether or not it can be read).
bool exists(pid_t pid, const QByteArray &name);
QString link(pid_t pid, const char *name);
// The text after the first tab of the line that begins with key, up to the line's end; null when
// no line begins with it.
QByteArray field(const char *buffer, int size, const char *key);
// A decimal number that fits pid_t, or -1.
pid_t number(const QByteArray &text);
// The start time (field 22) of a stat file's text, in clock ticks after boot; 0 when the text
// has no such field. The command name in it may hold anything, parentheses and spaces included.
unsigned long long startTime(const char *buffer, int size);
// The parent (field 4) of a stat file's text; -1 when the text has no such field.
pid_t parent(const char *buffer, int size);
// The resident pages (second field) of a statm file's text, up to its first zero byte; -1 when
// there is no second field.
long long residentPages(const char *buffer, int size);
// The numeric entries of /proc, in text order.
QList<pid_t> processIds();

} // namespace ProcFiles

#endif // PROCFILES_H
