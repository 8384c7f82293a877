#include "console.h"

#include <atomic>
#include <cerrno>

#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The redrawn line goes back to the start and clears what is left of the old text to its right.
const QByteArray startOfLine = QByteArrayLiteral("\r");
const QByteArray clearToEnd = QByteArrayLiteral("\033[K");
const QByteArray hideCursor = QByteArrayLiteral("\033[?25l");
const QByteArray showCursor = QByteArrayLiteral("\033[?25h");

// The descriptor on which the cursor is hidden now; -1 when it is shown.
std::atomic<int> hiddenCursorOn {-1};
// How often the process was stopped from the terminal, each time with the cursor shown.
std::atomic<unsigned> suspensions {0};

// Stops the process the way the terminal asked, with the cursor shown for the shell meanwhile.
// Only async-signal-safe calls: the handler runs on whichever thread took the signal.
void suspendFromSignal(int)
{
    const int savedErrno = errno;
    Console::restoreTerminalFromSignal();
    hiddenCursorOn.store(-1);
    suspensions.fetch_add(1);
    struct sigaction stop
    { };
    struct sigaction handler
    { };
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, &handler);
    // Raised while the handler blocks it, and stopped by as it is let through.
    ::raise(SIGTSTP);
    sigset_t suspend;
    sigemptyset(&suspend);
    sigaddset(&suspend, SIGTSTP);
    ::pthread_sigmask(SIG_UNBLOCK, &suspend, nullptr);
    // Going on (SIGCONT): the handler is back for the next Ctrl-Z.
    ::pthread_sigmask(SIG_BLOCK, &suspend, nullptr);
    ::sigaction(SIGTSTP, &handler, nullptr);
    errno = savedErrno;
}

} // namespace

void Console::restoreTerminalFromSignal()
{
    const int fd = hiddenCursorOn.load();
    if (fd < 0)
        return;
    static const char restore[] = "\r\n\033[?25h";
    [[maybe_unused]] const ssize_t written = ::write(fd, restore, sizeof restore - 1);
}

void Console::handleSuspend()
{
    struct sigaction current
    { };
    if (::sigaction(SIGTSTP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        return;
    struct sigaction suspend
    { };
    suspend.sa_handler = suspendFromSignal;
    sigemptyset(&suspend.sa_mask);
    suspend.sa_flags = SA_RESTART;
    ::sigaction(SIGTSTP, &suspend, nullptr);
}

Console::Console(int input, int output, int errors)
    : inputFd(input),
      outputFd(output),
      errorFd(errors),
      inputTerminal(::isatty(input) == 1),
      outputTerminal(::isatty(output) == 1)
{ }

Console::~Console()
{
    endLine();
    flush();
}

int Console::width() const
{
    struct winsize size
    { };
    if (::ioctl(outputFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

bool Console::terminalTakesEscapes()
{
    const QByteArray term = qgetenv("TERM");
    return !term.isEmpty() && term != "dumb";
}

void Console::writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        // A closed pipe or a full disk under the output: the installation matters more than
        // its report, and nothing would be gained by trying again.
        if (written <= 0)
            return;
        data += written;
        left -= written;
    }
}

void Console::flush()
{
    if (pending.isEmpty())
        return;
    writeAll(outputFd, pending);
    pending.clear();
}

void Console::print(const QString &line)
{
    if (lineOpen) {
        pending += startOfLine + line.toLocal8Bit() + clearToEnd + '\n' + bottomLine + clearToEnd;
        return;
    }
    pending += line.toLocal8Bit() + '\n';
}

void Console::printError(const QString &line)
{
    endLine();
    flush();
    writeAll(errorFd, line.toLocal8Bit() + '\n');
}

void Console::redraw(const QString &text)
{
    if (!outputTerminal)
        return;
    // A line as wide as the terminal would wrap, and the next redraw would start on the wrapped
    // part: one column is left free.
    QByteArray line = text.left(qMax(1, width() - 1)).toLocal8Bit();
    // Hidden with the first redraw, and again after a stop (Ctrl-Z) showed it: but then not
    // while the process runs in the background, where the cursor is the shell's.
    const unsigned stops = suspensions.load();
    const auto inForeground = [this] {
        const pid_t foreground = ::tcgetpgrp(outputFd);
        return foreground < 0 || foreground == ::getpgrp();
    };
    if (!lineOpen || (stops != cursorHiddenAt && inForeground())) {
        pending += hideCursor;
        hiddenCursorOn.store(outputFd);
        cursorHiddenAt = stops;
    }
    pending += startOfLine + line + clearToEnd;
    bottomLine = std::move(line);
    lineOpen = true;
}

void Console::endLine()
{
    if (!lineOpen)
        return;
    pending += '\n' + showCursor;
    bottomLine.clear();
    lineOpen = false;
    // Written by the next flush; shown twice, if a signal comes first, is no harm.
    hiddenCursorOn.store(-1);
}

bool Console::ask(const QString &question, QString *answer)
{
    endLine();
    flush();
    const int questionFd = outputTerminal ? outputFd : errorFd;
    writeAll(questionFd, question.toLocal8Bit());
    // What the user typed (or the ^C the terminal echoed) ends without a line end when the
    // answer does not come: the next line must not start behind it.
    const bool questionOnTerminal = ::isatty(questionFd) == 1;
    // Byte by byte: nothing typed after the line end is taken from a later reader. The wait is
    // cut into short polls, and between them the interrupt check runs: a signal that came just
    // before the wait began interrupts no read(), and would otherwise go unnoticed until the
    // user typed something.
    QByteArray line;
    const auto unanswered = [&] {
        if (questionOnTerminal)
            writeAll(questionFd, QByteArrayLiteral("\n"));
        return false;
    };
    for (;;) {
        if (interrupted && interrupted())
            return unanswered();
        pollfd input {inputFd, POLLIN, 0};
        const int ready = ::poll(&input, 1, 100);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        char c = 0;
        const ssize_t got = ready > 0 ? ::read(inputFd, &c, 1) : -1;
        if (got == 1) {
            if (c == '\n')
                break;
            line += c;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // The end of the input (Ctrl-D, a closed pipe) or an error: no answer, even after a
        // part of a line.
        return unanswered();
    }
    if (line.endsWith('\r'))
        line.chop(1);
    *answer = QString::fromLocal8Bit(line);
    return true;
}
