#include "supervision.h"

#include "messages.h"
#include "privatedirectory.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

volatile sig_atomic_t caughtSignal = 0;

namespace {

const int handledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Ignored while we run, so that a closed standard error or a file size limit fails a write
// instead of ending us with the directory left behind; the installer gets them back.
const int ignoredSignals[] = {SIGPIPE, SIGXFSZ};
bool ignoredByUs[2] = {false, false};
volatile sig_atomic_t forwardedSignal = 0;
volatile pid_t installerPid = 0;

int terminal = -1;
termios terminalModes;

bool fileLimitRaised = false;
struct rlimit givenFileLimit;

// Sets the terminal's modes back to those it had when we started, if they changed meanwhile and
// our process group has the terminal: in the background, whoever is in the foreground set them.
void restoreTerminalModes()
{
    termios now;
    if (terminal < 0 || ::tcgetpgrp(terminal) != ::getpgrp() || ::tcgetattr(terminal, &now) != 0 ||
        std::memcmp(&now, &terminalModes, sizeof now) == 0)
        return;
    ::tcsetattr(terminal, TCSANOW, &terminalModes);
}

void onSignal(int signalNumber, siginfo_t *info, void *)
{
    caughtSignal = signalNumber;
    // A signal from the terminal reached the installer as well; one sent to us alone (kill)
    // is passed on, so that the installer stops first and we clean up after it.
    const pid_t child = installerPid;
    if (child > 0 && info && info->si_code <= 0) {
        forwardedSignal = signalNumber;
        ::kill(child, signalNumber);
    }
}

} // namespace

void takeSignals()
{
    // Interrupts end the unpacking and remove what was unpacked; later they are passed on to the
    // installer. A signal that was ignored when we started (nohup) stays ignored.
    for (const int signalNumber : handledSignals) {
        struct sigaction current;
        if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        struct sigaction handler = {};
        handler.sa_sigaction = onSignal;
        handler.sa_flags = SA_SIGINFO;
        sigemptyset(&handler.sa_mask);
        ::sigaction(signalNumber, &handler, nullptr);
    }

    for (int i = 0; i < 2; ++i) {
        struct sigaction current;
        if (::sigaction(ignoredSignals[i], nullptr, &current) == 0 &&
            current.sa_handler != SIG_IGN) {
            ::signal(ignoredSignals[i], SIG_IGN);
            ignoredByUs[i] = true;
        }
    }
}

void saveTerminalModes()
{
    terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0 && ::tcgetattr(terminal, &terminalModes) != 0) {
        ::close(terminal);
        terminal = -1;
    }
}

void raiseFileLimit()
{
    struct rlimit files;
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max)
        return;
    givenFileLimit = files;
    files.rlim_cur = files.rlim_max;
    fileLimitRaised = ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

[[noreturn]] void endBySignal(int signalNumber)
{
    cleanUp();
    ::signal(signalNumber, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signalNumber);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signalNumber);
    std::_Exit(128 + signalNumber);
}

namespace {

// Kills and reaps the processes that came to us from a killed installer (a script it ran that
// went on), and theirs as they come, so that nothing keeps running in a directory being removed.
void killOrphans()
{
    const std::string list = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
    for (int round = 0; round < 100; ++round) {
        std::vector<pid_t> orphans;
        if (FILE *children = std::fopen(list.c_str(), "re")) {
            long pid;
            while (std::fscanf(children, "%ld", &pid) == 1)
                orphans.push_back(pid_t(pid));
            std::fclose(children);
        }
        if (orphans.empty())
            return;
        for (const pid_t orphan : orphans)
            ::kill(orphan, SIGKILL);
        for (const pid_t orphan : orphans)
            ::waitpid(orphan, nullptr, 0);
    }
}

} // namespace

int runInstaller(const std::string &program, const std::vector<char *> &arguments)
{
    std::vector<char *> argv;
    std::string programName = program;
    argv.push_back(&programName[0]);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(nullptr);
    // The installer's own children come to us when it ends, so that those of an installer that
    // had to be killed can be killed too.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t all, previous;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &previous);
    const pid_t child = ::fork();
    if (child == 0) {
        for (const int signalNumber : handledSignals) {
            struct sigaction current;
            if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
                ::signal(signalNumber, SIG_DFL);
        }
        for (int i = 0; i < 2; ++i)
            if (ignoredByUs[i])
                ::signal(ignoredSignals[i], SIG_DFL);
        // A program that takes select() for its descriptors, or sizes a table by the limit,
        // gets the limit it would have had without us.
        if (fileLimitRaised)
            ::setrlimit(RLIMIT_NOFILE, &givenFileLimit);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::execv(program.c_str(), argv.data());
        say("can't start \"%s\": %s.", program.c_str(), std::strerror(errno));
        std::_Exit(127);
    }
    if (child < 0) {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        say("can't start \"%s\": %s.", program.c_str(), std::strerror(errno));
        return 1;
    }
    installerPid = child;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    // A signal that came while the installer was being started was not passed on.
    if (caughtSignal && !forwardedSignal) {
        forwardedSignal = caughtSignal;
        ::kill(child, caughtSignal);
    }

    timespec deadline {};
    bool killed = false;
    for (;;) {
        // Waited for without reaping it: until it is reaped, its number cannot go to another
        // process, so a signal passed on meanwhile cannot reach a stranger.
        siginfo_t info {};
        const int waited = ::waitid(P_PID, id_t(child), &info,
                                    WEXITED | WNOWAIT | (forwardedSignal ? WNOHANG : 0));
        if (waited == 0 && info.si_pid == child)
            break;
        if (waited < 0 && errno != EINTR)
            break;
        if (!forwardedSignal)
            continue;
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (deadline.tv_sec == 0) {
            deadline = now;
            deadline.tv_sec += 10;
        } else if (!killed &&
                   (now.tv_sec > deadline.tv_sec ||
                    (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))) {
            ::kill(child, SIGKILL);
            killed = true;
        }
        const timespec pause {0, 20 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    ::sigprocmask(SIG_BLOCK, &all, &previous);
    installerPid = 0;
    int status = 0;
    const pid_t reaped = ::waitpid(child, &status, 0);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (reaped != child)
        return 1;
    // Stopped on request: what it started and left behind goes as well.
    if (killed || forwardedSignal)
        killOrphans();
    if (killed) {
        restoreTerminalModes();
        // Below whatever the installer or its pager left on the last line.
        if (::isatty(STDERR_FILENO) == 1)
            std::fputc('\n', stderr);
        say("the installer had not ended ten seconds after the signal; it was killed.");
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    const int signalNumber = WTERMSIG(status);
    if (signalNumber != SIGINT && signalNumber != SIGTERM && signalNumber != SIGHUP &&
        signalNumber != SIGQUIT && signalNumber != SIGKILL)
        say("the installer ended by signal %d (%s).", signalNumber, strsignal(signalNumber));
    return 128 + signalNumber;
}

bool displayThere()
{
    const char *variable = std::getenv("DISPLAY");
    if (!variable || !*variable)
        return false;
    const std::string display = variable;
    const std::size_t colon = display.rfind(':');
    if (colon == std::string::npos)
        return true;
    const std::string host = display.substr(0, colon);
    const std::string rest = display.substr(colon + 1);
    char *end = nullptr;
    const long number = std::strtol(rest.c_str(), &end, 10);
    if (end == rest.c_str() || number < 0 || number > 60000 || (*end && *end != '.'))
        return true;
    bool reached = false;
    if (host.empty() || host == "unix") {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        // The abstract name first, as Xlib tries it, then the file.
        address.sun_path[0] = '\0';
        std::memcpy(address.sun_path + 1, path.c_str(), path.size());
        reached = fd >= 0 &&
                ::connect(fd, reinterpret_cast<sockaddr *>(&address),
                          socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size())) == 0;
        if (fd >= 0 && !reached) {
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            reached = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        }
        if (fd >= 0)
            ::close(fd);
    } else {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(6000 + number));
        if (host == "localhost")
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        else if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
            return true;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        reached = fd >= 0 &&
                ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        if (fd >= 0)
            ::close(fd);
    }
    if (!reached)
        say("the display \"%s\" does not answer; starting the text installer.", variable);
    return reached;
}
