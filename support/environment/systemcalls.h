#ifndef SYSTEMCALLS_H
#define SYSTEMCALLS_H

#include <QString>

#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/types.h>

// The one way the support library reaches the system's process, file and environment calls:
// each passes its arguments on to the C library call of the same role and returns its result.
// Paths are given as text and passed in the local 8-bit encoding.

// kill(pid, signo), unless the text setting DEBUG_SC_KILL contains "ignore{signo}": then a debug
// line tells so and nothing is sent (0 is returned). Every call with the setting non-empty and a
// signal other than 0 writes the line "sc_kill(pid,signo): PID SIGNO ignore true|false".
// Negative pids reach process groups, as kill's do: callers that mean a group say so.
int sc_kill(pid_t pid, int signo);

pid_t sc_fork();
int sc_unlink(const QString &path);
struct passwd *sc_getpwuid(uid_t uid);
pid_t sc_getpid();
pid_t sc_getppid();
uid_t sc_getuid();
int sc_chmod(const QString &path, mode_t mode);
int sc_rename(const QString &oldPath, const QString &newPath);
int sc_mkdir(const QString &path, mode_t mode);
int sc_mkfifo(const char *path, mode_t mode);
pid_t sc_waitpid(pid_t pid, int *status, int options);
// nanosleep for the whole seconds and the rest; 0.
int sc_usleep(unsigned long microseconds);
// nanosleep; the seconds left when interrupted.
unsigned int sc_sleep(unsigned int seconds);
int sc_isatty(int fd);
int sc_execv(const char *path, char *const argv[]);
int sc_execvp(const char *file, char *const argv[]);
int sc_open(const char *path, int flags);
int sc_open(const char *path, int flags, mode_t mode);
int sc_close(int fd);
int sc_access(const char *path, int mode);
ssize_t sc_write(int fd, const void *buffer, size_t count);
int sc_setenv(const char *name, const char *value, int overwrite);
int sc_putenv(char *assignment);
int sc_unsetenv(const char *name);
// A null name gives a null result without a lookup.
struct hostent *sc_gethostbyname(const char *name);
int sc_gethostname(char *name, size_t length);

// The C library's text for an error number, as a user reads it.
QString sc_strerror(int error);

#endif // SYSTEMCALLS_H
