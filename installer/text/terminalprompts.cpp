#include "terminalprompts.h"

#include "console.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A path as one word of a shell command line.
QByteArray shellQuoted(const QString &path)
{
    QByteArray quoted = QFile::encodeName(path);
    quoted.replace('\'', "'\\''");
    return '\'' + quoted + '\'';
}

enum class PagerEnd { Shown, NotRun, Stopped };

long long monotonicMilliseconds()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Runs command through the shell as a child of ours and waits for it without holding up the
// event loop's signal notices for longer than a tenth of a second. mended: whether the terminal's
// modes had to be set back.
PagerEnd runPager(const QByteArray &command, const std::function<bool()> &interrupted, bool *mended)
{
    *mended = false;
    termios modes;
    const bool haveModes = ::tcgetattr(STDIN_FILENO, &modes) == 0;
    // Ctrl-C in less is less's (it stops a search): ignored here while the pager runs, as
    // system() ignores it. SIGTERM and SIGHUP still reach the installer's own handlers.
    struct sigaction ignore
    { };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previousInterrupt
    {
    }, previousQuit {};
    ::sigaction(SIGINT, &ignore, &previousInterrupt);
    ::sigaction(SIGQUIT, &ignore, &previousQuit);
    const pid_t pager = ::fork();
    if (pager == 0) {
        // What this program ignores for itself (SIGPIPE) is not the pager's to ignore; what it
        // handles, the pager gets as the default, and what it was started with ignored (nohup)
        // stays ignored.
        ::sigaction(SIGINT, &previousInterrupt, nullptr);
        ::sigaction(SIGQUIT, &previousQuit, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl("/bin/sh", "sh", "-c", command.constData(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    PagerEnd end = PagerEnd::Shown;
    if (pager < 0) {
        end = PagerEnd::NotRun;
    } else {
        // Woken as soon as the pager ends, where the kernel offers a descriptor for a process.
#ifdef SYS_pidfd_open
        const int watch = int(::syscall(SYS_pidfd_open, pager, 0));
#else
        const int watch = -1;
#endif
        long long stopAt = -1;
        bool killed = false;
        for (;;) {
            int status = 0;
            const pid_t ended = ::waitpid(pager, &status, WNOHANG);
            if (ended == pager) {
                // The shell could not run the pager (126, 127): the text is printed instead.
                if (end == PagerEnd::Shown && WIFEXITED(status) &&
                    (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
                    end = PagerEnd::NotRun;
                break;
            }
            if (ended < 0 && errno != EINTR)
                break;
            if (stopAt < 0 && interrupted()) {
                ::kill(pager, SIGTERM);
                stopAt = monotonicMilliseconds();
                end = PagerEnd::Stopped;
            } else if (stopAt >= 0 && !killed && monotonicMilliseconds() - stopAt >= 2000) {
                ::kill(pager, SIGKILL);
                killed = true;
            }
            pollfd exited {watch, POLLIN, 0};
            ::poll(watch >= 0 ? &exited : nullptr, watch >= 0 ? 1 : 0, 100);
        }
        if (watch >= 0)
            ::close(watch);
    }
    ::sigaction(SIGINT, &previousInterrupt, nullptr);
    ::sigaction(SIGQUIT, &previousQuit, nullptr);
    // A pager ended by force leaves the terminal as it had set it (no echo, no line editing).
    // Set back only while this process group has the terminal: in the background, whoever is in
    // the foreground set the modes it has.
    termios now;
    if (haveModes && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp() &&
        ::tcgetattr(STDIN_FILENO, &now) == 0 && std::memcmp(&now, &modes, sizeof now) != 0)
        *mended = ::tcsetattr(STDIN_FILENO, TCSADRAIN, &modes) == 0;
    return end;
}

} // namespace

TerminalPrompts::TerminalPrompts(Console *console, bool assumeYes)
    : console(console), assumeYes(assumeYes)
{ }

bool TerminalPrompts::confirm(const QString &, const QString &text)
{
    refused = false;
    if (assumeYes)
        return true;
    if (!console->inputIsTerminal()) {
        refused = true;
        console->printError(tr("%1 Refused: there is no terminal to answer on; pass --yes to "
                               "answer yes.")
                                    .arg(text));
        return false;
    }
    for (;;) {
        QString answer;
        // The end of the input, or a signal, is no yes.
        if (!console->ask(text + tr(" [y/N] "), &answer))
            return false;
        answer = answer.trimmed().toLower();
        if (answer == tr("y") || answer == tr("yes"))
            return true;
        if (answer.isEmpty() || answer == tr("n") || answer == tr("no"))
            return false;
    }
}

void TerminalPrompts::reportError(const QString &, const QString &text)
{
    ++warnings;
    console->printError(tr("Warning: %1").arg(text));
}

void TerminalPrompts::showThroughPager(const QString &text,
                                       const std::function<bool()> &interrupted)
{
    QString pager = QString::fromLocal8Bit(qgetenv("PAGER")).trimmed();
    if (pager.isEmpty() && !QStandardPaths::findExecutable(QStringLiteral("less")).isEmpty())
        pager = QStringLiteral("less");
    // Named for what it holds: a pager shows the name in its prompt. Removed with the object,
    // whichever way the pager ends.
    QTemporaryFile file(QDir::temp().filePath(QStringLiteral("licence-terms-XXXXXX.txt")));
    if (!pager.isEmpty() && file.open()) {
        file.write(text.toLocal8Bit());
        if (file.flush()) {
            console->flush();
            // Through the shell, as PAGER is meant ("less -R", say), which becomes the pager
            // (exec): stopping the shell would leave the pager running.
            const QByteArray command =
                    "exec " + pager.toLocal8Bit() + ' ' + shellQuoted(file.fileName());
            bool mended = false;
            switch (runPager(command, interrupted, &mended)) {
            case PagerEnd::Shown:
                return;
            case PagerEnd::Stopped:
                // A pager that did not put the terminal back did not clear its prompt either:
                // what follows starts a line of its own.
                if (mended) {
                    console->print(QString());
                    console->flush();
                }
                return;
            case PagerEnd::NotRun:
                break;
            }
        }
    }
    console->print(text);
    console->flush();
}
