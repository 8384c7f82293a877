#include "processstartup.h"

#include "settings.h"
#include "systemidentification.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *oldLimitVariable = "ORVEX_OLD_STACK_LIMIT";
constexpr rlim_t lowestKept = 8ull * 1024 * 1024;
constexpr rlim_t highestKept = 64ull * 1024 * 1024;
constexpr rlim_t wanted = 16ull * 1024 * 1024;

// The soft limit of the first run, read back in the restarted one: a decimal number and nothing
// else. Anything else (a variable set by hand, say) is no limit to put back: a limit of 0 would
// leave every program this one starts without a stack.
bool parseLimit(const char *text, rlim_t *limit)
{
    if (!text || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *limit = rlim_t(value);
    return true;
}

} // namespace

void ensureStackLimit(int argc, char **argv)
{
    if (Settings::ignoreStackLimit.value())
        return;
    struct rlimit limit
    { };
    if (::getrlimit(RLIMIT_STACK, &limit) != 0) {
        std::perror("getrlimit");
        return;
    }
    if (const char *old = std::getenv(oldLimitVariable)) {
        // Gone from the environment whatever it holds: the programs this one starts are not
        // restarts.
        const QByteArray text(old);
        ::unsetenv(oldLimitVariable);
        rlim_t previous = 0;
        // Only a restart of ours starts with 16 MiB: a variable found in any other process was
        // left there by someone else, and the limit is looked at as for a first run.
        if (limit.rlim_cur == wanted) {
            if (!parseLimit(text.constData(), &previous)) {
                std::fprintf(stderr, "%s: not a stack limit, left alone\n", oldLimitVariable);
                return;
            }
            // The user's limit goes back for the programs this one starts, unless it is below
            // the 16 MiB the process started with: the first thread's stack grows only as far
            // as the limit of the moment allows, so a lower one would take back what the
            // restart was for. The programs started then get 16 MiB.
            if (previous != RLIM_INFINITY && previous < wanted)
                return;
            limit.rlim_cur = previous;
            if (::setrlimit(RLIMIT_STACK, &limit) != 0)
                std::perror("setrlimit");
            return;
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY ||
        (limit.rlim_cur >= lowestKept && limit.rlim_cur <= highestKept))
        return;
    // Lives as long as the process: putenv keeps the pointer, not a copy.
    static char assignment[64];
    std::snprintf(assignment, sizeof assignment, "%s=%lu", oldLimitVariable,
                  static_cast<unsigned long>(limit.rlim_cur));
    ::putenv(assignment);
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_STACK, &limit) != 0) {
        // A hard limit below 16 MiB: nothing to restart for, and the variable must not make the
        // next program of the suite take its own limit for one to put back.
        std::perror("setrlimit");
        ::unsetenv(oldLimitVariable);
        return;
    }
    QByteArray program = "/proc/" + QByteArray::number(::getpid()) + "/exe";
    if (!QFile::exists(QString::fromLatin1(program))) {
        // Only a path: a bare name would be whatever file of that name the working directory
        // holds, not this program.
        program = argc > 0 && argv && argv[0] ? QByteArray(argv[0]) : QByteArray();
        if (!program.contains('/') || !QFile::exists(QString::fromLocal8Bit(program))) {
            ::unsetenv(oldLimitVariable);
            return;
        }
    }
    std::vector<char *> arguments(argv, argv + qMax(argc, 0));
    arguments.push_back(nullptr);
    ::execv(program.constData(), arguments.data());
    std::perror("execv");
    ::unsetenv(oldLimitVariable);
}

int ignoreSigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action
        { };
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGPIPE, &action, nullptr);
    });
    return 0;
}

QString machineName()
{
    // A function-local static is initialised once, even when several threads ask first.
    static const QString name = SystemIdentification::uname().machine;
    return name;
}
