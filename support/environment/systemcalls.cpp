/*
 * Wraps the C library's process, file, environment and host calls one to one, passing arguments
 * through and returning results unchanged. QString paths are converted with toLocal8Bit into a
 * temporary that lives only for the call. Only sc_kill, the two sleeps, sc_gethostbyname and
 * sc_strerror do more than forward.
 */
#include "systemcalls.h"

#include "settings.h"

#include <QtDebug>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int sc_kill(pid_t pid, int signo)
{
    // Signal 0 only probes whether a process exists, so it bypasses both the ignore check and the
    // log line.
    const QString debug = Settings::debugScKill.value();
    if (debug.isEmpty() || signo == 0)
        return ::kill(pid, signo);
    // The braces make the match exact: with the value "ignore{15}", signal 15 is skipped, but
    // signal 1 is sent, since "ignore{1}" does not occur in that text.
    const bool ignored = debug.contains(QStringLiteral("ignore{%1}").arg(signo));
    qDebug("sc_kill(pid,signo): %lld %d ignore %s", static_cast<long long>(pid), signo,
           ignored ? "true" : "false");
    return ignored ? 0 : ::kill(pid, signo);
}

pid_t sc_fork()
{
    return ::fork();
}

int sc_unlink(const QString &path)
{
    return ::unlink(path.toLocal8Bit().constData());
}

struct passwd *sc_getpwuid(uid_t uid)
{
    return ::getpwuid(uid);
}

pid_t sc_getpid()
{
    return ::getpid();
}

pid_t sc_getppid()
{
    return ::getppid();
}

uid_t sc_getuid()
{
    return ::getuid();
}

int sc_chmod(const QString &path, mode_t mode)
{
    return ::chmod(path.toLocal8Bit().constData(), mode);
}

int sc_rename(const QString &oldPath, const QString &newPath)
{
    return ::rename(oldPath.toLocal8Bit().constData(), newPath.toLocal8Bit().constData());
}

int sc_mkdir(const QString &path, mode_t mode)
{
    return ::mkdir(path.toLocal8Bit().constData(), mode);
}

int sc_mkfifo(const char *path, mode_t mode)
{
    return ::mkfifo(path, mode);
}

pid_t sc_waitpid(pid_t pid, int *status, int options)
{
    return ::waitpid(pid, status, options);
}

int sc_usleep(unsigned long microseconds)
{
    struct timespec wait
    { };
    // Splits the count for timespec: 2500000 µs gives tv_sec 2 and tv_nsec 500000000, keeping
    // tv_nsec below one second as nanosleep requires.
    wait.tv_sec = time_t(microseconds / 1000000);
    wait.tv_nsec = long(microseconds % 1000000) * 1000;
    ::nanosleep(&wait, nullptr);
    // The result of nanosleep is not looked at: an interrupted wait just ends early, and 0 is
    // still returned.
    return 0;
}

unsigned int sc_sleep(unsigned int seconds)
{
    struct timespec wait
    { };
    wait.tv_sec = time_t(seconds);
    struct timespec left
    { };
    // When a signal ends the wait, left holds the remainder; 2 s and 1 ns left gives 3.
    if (::nanosleep(&wait, &left) == 0)
        return 0;
    // Rounded up, as sleep() does: a wait cut short by a hair still has time left.
    return static_cast<unsigned int>(left.tv_sec + (left.tv_nsec > 0 ? 1 : 0));
}

int sc_isatty(int fd)
{
    return ::isatty(fd);
}

int sc_execv(const char *path, char *const argv[])
{
    return ::execv(path, argv);
}

int sc_execvp(const char *file, char *const argv[])
{
    return ::execvp(file, argv);
}

int sc_open(const char *path, int flags)
{
    return ::open(path, flags);
}

int sc_open(const char *path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}

int sc_close(int fd)
{
    return ::close(fd);
}

int sc_access(const char *path, int mode)
{
    return ::access(path, mode);
}

ssize_t sc_write(int fd, const void *buffer, size_t count)
{
    return ::write(fd, buffer, count);
}

int sc_setenv(const char *name, const char *value, int overwrite)
{
    return ::setenv(name, value, overwrite);
}

int sc_putenv(char *assignment)
{
    return ::putenv(assignment);
}

int sc_unsetenv(const char *name)
{
    return ::unsetenv(name);
}

struct hostent *sc_gethostbyname(const char *name)
{
    return name ? ::gethostbyname(name) : nullptr;
}

int sc_gethostname(char *name, size_t length)
{
    return ::gethostname(name, length);
}

QString sc_strerror(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
