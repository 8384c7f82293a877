// orvex-setup: the program at the front of a self-extracting distribution (a .run file). It
// checks its whole file, unpacks the distribution into a private directory, starts the installer
// (the wizard with a display, the text installer without one) and removes the directory again,
// whatever way the installer ends.
//
// It depends on the C library and zlib only, both linked in, so that it starts on a bare node.

#include "payloadreader.h"
#include "selfextracting.h"
#include "sha256.h"
#include "treewriter.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace SE = SelfExtracting;

// The marker record that the packer patches (selfextracting.h). It is written out byte by byte
// so that the magic exists nowhere else in this program: the packer patches the first copy it
// finds. Read through volatile, since the compiler would otherwise take the zeros below for
// the values it holds at run time.
struct alignas(16) MarkerRecord
{
    unsigned char bytes[SE::recordBytes];
};
extern "C" {
__attribute__((used)) volatile MarkerRecord orvexSetupRecord = {
        {'M', 'A', 'G', 'I', 'C', 'x', '_', 'P', 0,   0,   0,   0,
         0,   0,   0,   0,   'O', 'r', 'v', 'e', 'x', 'S', 'u', 'm'}};
}

namespace {

const char usageText[] =
        "Usage: %s [SETUP OPTION]... [--] [INSTALLER ARGUMENT]...\n"
        "Check this self-extracting distribution of Tavrin Orvex, unpack it into a private\n"
        "temporary directory and start its installer: the wizard when a display is there\n"
        "(DISPLAY is set), the text installer orvex-install otherwise. The temporary directory\n"
        "is removed afterwards, also when the installer is interrupted or fails.\n"
        "\n"
        "Setup options, taken before the installer's arguments:\n"
        "      --check         check the whole file against its checksums and stop\n"
        "      --list          list the files of the distribution and stop\n"
        "      --extract DIR   unpack the distribution into DIR and stop, to read it or run\n"
        "                      its installer by hand\n"
        "      --info          show the version, the sizes and the recorded checksum\n"
        "      --help          display this help and exit\n"
        "\n"
        "Everything from the first other argument on, or after \"--\", goes to the installer:\n"
        "try '%s -- --help'. The directory is made under TMPDIR (else /tmp); where programs\n"
        "cannot run there (a noexec mount), beside this file or in the home directory.\n"
        "\n"
        "Exit status: the installer's; 1 when the file is damaged or could not be unpacked,\n"
        "2 for a wrong setup option.\n";

volatile sig_atomic_t caughtSignal = 0;
volatile pid_t installerPid = 0;

void onSignal(int signalNumber, siginfo_t *info, void *)
{
    caughtSignal = signalNumber;
    // A signal from the terminal reached the installer as well; one sent to us alone (kill)
    // is passed on, so that the installer stops first and we clean up after it.
    const pid_t child = installerPid;
    if (child > 0 && info && info->si_code <= 0)
        ::kill(child, signalNumber);
}

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    std::fputs("orvex-setup: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
}

std::uint64_t littleEndian(const unsigned char *bytes)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

// The record as the packer left it in this program's file, read from the loaded copy.
void loadedRecord(unsigned char record[SE::recordBytes])
{
    for (std::size_t i = 0; i < SE::recordBytes; ++i)
        record[i] = orvexSetupRecord.bytes[i];
}

std::string directoryOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// This program's own file: the kernel's link to it, else the name it was started by.
int openSelf(const char *argv0, std::string *path)
{
    char link[4096];
    const ssize_t length = ::readlink("/proc/self/exe", link, sizeof link - 1);
    if (length > 0) {
        link[length] = '\0';
        *path = link;
        const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            return fd;
    }
    if (std::strchr(argv0, '/')) {
        *path = argv0;
        return ::open(argv0, O_RDONLY | O_CLOEXEC);
    }
    const char *search = std::getenv("PATH");
    std::string directories = search ? search : "";
    std::size_t start = 0;
    while (start <= directories.size()) {
        std::size_t end = directories.find(':', start);
        if (end == std::string::npos)
            end = directories.size();
        const std::string candidate =
                (end > start ? directories.substr(start, end - start) : std::string(".")) + "/" +
                argv0;
        const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            *path = candidate;
            return fd;
        }
        start = end + 1;
    }
    *path = argv0;
    return -1;
}

// What the file's record says of it.
struct Layout
{
    std::uint64_t fileBytes = 0;
    std::uint64_t stubBytes = 0;
    std::uint64_t payloadBytes = 0;
    unsigned char payloadDigest[SE::digestBytes] = {};
    unsigned char stubDigest[SE::digestBytes] = {};
};

void damaged(const std::string &name, const char *what)
{
    say("\"%s\" is damaged: %s. Nothing was unpacked; download it again.", name.c_str(), what);
}

// Reads the record and compares the file's size with it: a file cut short is found before
// anything is read or written. Prints the reason and returns false otherwise.
bool readLayout(int fd, const std::string &name, Layout *layout)
{
    unsigned char record[SE::recordBytes];
    loadedRecord(record);
    layout->stubBytes = littleEndian(record + 8);
    if (layout->stubBytes == 0) {
        say("this program carries no distribution: it is the stub that orvex-pack --stub puts "
            "in front of one.");
        return false;
    }
    layout->payloadBytes = littleEndian(record + SE::payloadBytesAt);
    std::memcpy(layout->payloadDigest, record + SE::payloadDigestAt, SE::digestBytes);
    std::memcpy(layout->stubDigest, record + SE::stubDigestAt, SE::digestBytes);
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        say("can't read \"%s\": %s.", name.c_str(), std::strerror(errno));
        return false;
    }
    layout->fileBytes = std::uint64_t(info.st_size);
    if (layout->payloadBytes == 0) {
        say("\"%s\" records no checksum, so it cannot be checked: it was written where it "
            "could not be read back. Pack it again into a file.",
            name.c_str());
        return false;
    }
    // Summed only where the sum cannot wrap: a damaged record may hold any numbers.
    const bool fits = layout->stubBytes <= layout->fileBytes &&
            layout->payloadBytes <= layout->fileBytes - layout->stubBytes;
    const std::uint64_t expected = layout->stubBytes + layout->payloadBytes;
    if (!fits && expected < layout->stubBytes) {
        damaged(name, "its record of where the payload lies cannot be right");
        return false;
    }
    if (!fits) {
        say("\"%s\" is incomplete: it has %llu bytes of the %llu it should have (a download "
            "cut short?). Nothing was unpacked; download it again.",
            name.c_str(), static_cast<unsigned long long>(layout->fileBytes),
            static_cast<unsigned long long>(expected));
        return false;
    }
    if (layout->fileBytes != expected) {
        const std::uint64_t more = layout->fileBytes - expected;
        say("\"%s\" is damaged: it has %llu byte%s more than it should have. Nothing was "
            "unpacked; download it again.",
            name.c_str(), static_cast<unsigned long long>(more), more == 1 ? "" : "s");
        return false;
    }
    return true;
}

bool readAt(int fd, unsigned char *buffer, std::size_t size, std::uint64_t at)
{
    while (size > 0) {
        const ssize_t got = ::pread(fd, buffer, size, off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer += got;
        size -= std::size_t(got);
        at += std::uint64_t(got);
    }
    return true;
}

// The program part of the file against its digest. Its record is found as the packer found it,
// the first at a multiple of 16, and must be the record this program was loaded with.
bool checkStub(int fd, const std::string &name, const Layout &layout)
{
    unsigned char loaded[SE::recordBytes];
    loadedRecord(loaded);
    std::vector<unsigned char> stub(layout.stubBytes);
    if (!readAt(fd, stub.data(), stub.size(), 0)) {
        say("can't read \"%s\": %s.", name.c_str(), errno ? std::strerror(errno) : "it ends early");
        return false;
    }
    std::size_t record = 0;
    for (; record + SE::recordBytes <= stub.size(); record += SE::markerBytes)
        if (std::memcmp(stub.data() + record, loaded, 8) == 0)
            break;
    if (record + SE::recordBytes > stub.size() ||
        std::memcmp(stub.data() + record, loaded, SE::recordBytes) != 0) {
        damaged(name, "its program part does not hold the record it was started with");
        return false;
    }
    std::memset(stub.data() + record + SE::filledFrom, 0, SE::recordBytes - SE::filledFrom);
    Sha256 digest;
    digest.add(stub.data(), stub.size());
    unsigned char result[Sha256::digestBytes];
    digest.finish(result);
    if (std::memcmp(result, layout.stubDigest, sizeof result) != 0) {
        damaged(name, "the checksum of its program part does not match");
        return false;
    }
    return true;
}

// A percentage on the terminal while a large payload is read; nothing on a pipe or a log.
class Progress
{
public:
    Progress(std::uint64_t total, const char *what)
        : total(total), what(what), shown(::isatty(STDERR_FILENO) == 1 && total > (32u << 20))
    { }
    ~Progress() { clear(); }
    void update(std::uint64_t done)
    {
        if (!shown)
            return;
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long milliseconds = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
        if (drawn && milliseconds - last < 100)
            return;
        last = milliseconds;
        std::fprintf(stderr, "\r%s: %3d%%", what, int(done * 100 / total));
        std::fflush(stderr);
        drawn = true;
    }
    void clear()
    {
        if (drawn)
            std::fputs("\r\033[K", stderr);
        drawn = false;
    }

private:
    const std::uint64_t total;
    const char *const what;
    const bool shown;
    bool drawn = false;
    long long last = 0;
};

enum class PayloadResult { Good, Damaged, Failed, Interrupted };

// Reads the payload once, giving each piece to the digest and to the reader, and compares the
// digest at the end. Says what went wrong unless interrupted.
PayloadResult readPayload(int fd, const std::string &name, const Layout &layout, PayloadSink &sink,
                          const char *activity)
{
    PayloadReader reader(sink);
    Sha256 digest;
    std::vector<unsigned char> buffer(1 << 20);
    Progress progress(layout.payloadBytes, activity);
    std::uint64_t at = layout.stubBytes;
    const std::uint64_t end = layout.stubBytes + layout.payloadBytes;
    // After the reader gave up, the rest is still read for the digest: a file damaged on the
    // way says so, whatever the damage did to the archive first.
    bool parsing = true;
    while (at < end) {
        if (caughtSignal)
            return PayloadResult::Interrupted;
        const std::size_t want = std::size_t(std::min<std::uint64_t>(buffer.size(), end - at));
        const ssize_t got = ::pread(fd, buffer.data(), want, off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            progress.clear();
            say("can't read \"%s\": %s.", name.c_str(),
                got < 0 ? std::strerror(errno) : "it ends early");
            return PayloadResult::Failed;
        }
        digest.add(buffer.data(), std::size_t(got));
        if (parsing && !reader.feed(buffer.data(), std::size_t(got))) {
            parsing = false;
            // A sink that refused (a full disk) is no damage of the file.
            if (!sink.error().empty() && reader.error() == sink.error())
                return PayloadResult::Failed;
        }
        at += std::uint64_t(got);
        progress.update(at - layout.stubBytes);
    }
    progress.clear();
    if (caughtSignal)
        return PayloadResult::Interrupted;
    unsigned char result[Sha256::digestBytes];
    digest.finish(result);
    if (std::memcmp(result, layout.payloadDigest, sizeof result) != 0) {
        damaged(name, "the checksum of its payload does not match the one it records");
        return PayloadResult::Damaged;
    }
    if (!parsing || !reader.finish()) {
        damaged(name, reader.error().c_str());
        return PayloadResult::Damaged;
    }
    return PayloadResult::Good;
}

// Keeps nothing: for --check.
class NoSink : public PayloadSink
{
public:
    bool entry(const PayloadEntry &) override { return true; }
    bool data(const char *, std::size_t) override { return true; }
    bool endFile() override { return true; }
    std::string error() const override { return std::string(); }
};

// The names, printed only once the whole file has proved sound.
class ListSink : public NoSink
{
public:
    bool entry(const PayloadEntry &entry) override
    {
        names.push_back(entry.type == PayloadEntry::Directory ? entry.path + "/" : entry.path);
        return true;
    }
    std::vector<std::string> names;
};

// The private directory the distribution is unpacked in, removed by cleanUp().
std::string temporaryDirectory;

void cleanUp()
{
    if (temporaryDirectory.empty())
        return;
    const std::string parent = directoryOf(temporaryDirectory);
    const std::string base = temporaryDirectory.substr(temporaryDirectory.rfind('/') + 1);
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || !removeTree(fd, base.c_str()))
        say("could not remove the temporary directory \"%s\".", temporaryDirectory.c_str());
    if (fd >= 0)
        ::close(fd);
    temporaryDirectory.clear();
}

// Ends the way the signal would have ended us, once everything is cleaned up.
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

bool allowsPrograms(const std::string &directory)
{
    struct statvfs info;
    return ::statvfs(directory.c_str(), &info) == 0 && !(info.f_flag & ST_NOEXEC);
}

// Makes the private directory: under TMPDIR (else /tmp), or, where programs cannot run there,
// beside the file, or in the home directory.
bool makeTemporaryDirectory(const std::string &selfPath)
{
    const char *tmpdir = std::getenv("TMPDIR");
    std::vector<std::string> places {tmpdir && *tmpdir ? tmpdir : "/tmp", directoryOf(selfPath)};
    if (const char *home = std::getenv("HOME"); home && *home)
        places.push_back(home);
    std::string refused;
    for (const std::string &place : places) {
        std::string pattern = place + "/orvex-setup.XXXXXX";
        if (!::mkdtemp(&pattern[0]))
            continue;
        if (!allowsPrograms(pattern)) {
            ::rmdir(pattern.c_str());
            refused += (refused.empty() ? "\"" : ", \"") + place + "\"";
            continue;
        }
        // Said once the directory is known, so the user knows where to look.
        if (!refused.empty())
            say("programs cannot run in %s (mounted noexec); unpacking in \"%s\" instead.",
                refused.c_str(), place.c_str());
        // Absolute, since the installer runs from it and we remove it from anywhere.
        if (pattern[0] != '/') {
            char cwd[4096];
            if (::getcwd(cwd, sizeof cwd))
                pattern = std::string(cwd) + "/" + pattern;
        }
        temporaryDirectory = pattern;
        return true;
    }
    say("found no directory where the installer can be unpacked and run: the temporary "
        "directory, the file's directory and the home directory are not writable or do not "
        "allow programs. Set TMPDIR to a directory that does, or unpack with --extract DIR.");
    return false;
}

mode_t currentUmask()
{
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// Unpacks into directory (which exists and is empty or ours). Says what failed.
PayloadResult unpack(int fd, const std::string &name, const Layout &layout,
                     const std::string &directory, mode_t mask, std::unique_ptr<TreeWriter> &writer)
{
    const int root = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        say("can't open \"%s\": %s.", directory.c_str(), std::strerror(errno));
        return PayloadResult::Failed;
    }
    writer = std::make_unique<TreeWriter>(root, mask);
    PayloadResult result = readPayload(fd, name, layout, *writer, "Checking and unpacking");
    if (result == PayloadResult::Good && !writer->finish())
        result = PayloadResult::Failed;
    if (result == PayloadResult::Failed && !writer->error().empty())
        say("can't unpack into \"%s\": %s.", directory.c_str(), writer->error().c_str());
    ::close(root);
    return result;
}

int extractInto(int fd, const std::string &name, const Layout &layout, const std::string &target)
{
    bool made = false;
    if (::mkdir(target.c_str(), 0777) == 0) {
        made = true;
    } else if (errno != EEXIST) {
        say("can't make the directory \"%s\": %s.", target.c_str(), std::strerror(errno));
        return 1;
    }
    // Unpacked below the target first and moved into it once the whole file proved sound, so
    // that a damaged file leaves nothing behind.
    std::string staging = target + "/.orvex-setup.XXXXXX";
    if (!::mkdtemp(&staging[0])) {
        say("can't write into \"%s\": %s.", target.c_str(), std::strerror(errno));
        if (made)
            ::rmdir(target.c_str());
        return 1;
    }
    temporaryDirectory = staging;
    std::unique_ptr<TreeWriter> writer;
    const PayloadResult result = unpack(fd, name, layout, staging, currentUmask(), writer);
    const auto giveUp = [&]() {
        cleanUp();
        if (made)
            ::rmdir(target.c_str());
    };
    if (result == PayloadResult::Interrupted) {
        giveUp();
        endBySignal(caughtSignal);
    }
    if (result != PayloadResult::Good) {
        giveUp();
        return 1;
    }
    const int from = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int to = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = from >= 0 && to >= 0;
    for (const std::string &top : writer->topLevelNames()) {
        struct stat info;
        if (ok && ::fstatat(to, top.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            say("\"%s/%s\" exists already; nothing was extracted.", target.c_str(), top.c_str());
            ok = false;
        }
    }
    std::size_t moved = 0;
    for (const std::string &top : writer->topLevelNames()) {
        if (!ok)
            break;
        if (::renameat2(from, top.c_str(), to, top.c_str(), RENAME_NOREPLACE) != 0) {
            say("can't move \"%s\" into \"%s\": %s.", top.c_str(), target.c_str(),
                std::strerror(errno));
            ok = false;
            break;
        }
        ++moved;
    }
    // What was moved already goes back, so that a failure leaves the directory as it was.
    if (!ok)
        for (std::size_t i = 0; i < moved; ++i)
            ::renameat2(to, writer->topLevelNames()[i].c_str(), from,
                        writer->topLevelNames()[i].c_str(), RENAME_NOREPLACE);
    if (from >= 0)
        ::close(from);
    if (to >= 0)
        ::close(to);
    if (!ok) {
        giveUp();
        return 1;
    }
    cleanUp();
    std::printf("Extracted the distribution into \"%s\". Start \"%s/orvex-installer\" with a "
                "display, or \"%s/orvex-install\" without one.\n",
                target.c_str(), target.c_str(), target.c_str());
    return 0;
}

// Starts the installer with the arguments, waits for it, and returns its exit status. A signal
// to us stops it first; one it does not obey within ten seconds is followed by SIGKILL.
int runInstaller(const std::string &program, const std::vector<char *> &arguments)
{
    std::vector<char *> argv;
    std::string programName = program;
    argv.push_back(&programName[0]);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(nullptr);
    sigset_t all, previous;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &previous);
    const pid_t child = ::fork();
    if (child == 0) {
        for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction current;
            if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
                ::signal(signalNumber, SIG_DFL);
        }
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
    if (caughtSignal)
        ::kill(child, caughtSignal);

    int status = 0;
    timespec deadline {};
    bool killed = false;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, caughtSignal ? WNOHANG : 0);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR) {
            status = 1 << 8;
            break;
        }
        if (!caughtSignal)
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
    installerPid = 0;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    const int signalNumber = WTERMSIG(status);
    if (signalNumber != SIGINT && signalNumber != SIGTERM && signalNumber != SIGHUP &&
        signalNumber != SIGKILL)
        say("the installer ended by signal %d (%s).", signalNumber, strsignal(signalNumber));
    return 128 + signalNumber;
}

// Whether DISPLAY names an X server that answers. A stale DISPLAY (an ssh session without
// forwarding, a desktop that has gone) would only make the wizard fail: the text installer is
// the one that works then. Local displays are tried at their socket, and TCP displays on this
// machine (ssh's forwarding, localhost:10) at their port; a display on another host is taken
// at its word, since looking its name up would need the resolver this program does without.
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

bool fileExists(const std::string &path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *invokedAs = argc > 0 ? argv[0] : "orvex-setup";
    enum class Action { Install, Check, List, Extract, Info, Help } action = Action::Install;
    std::string extractTo;
    int next = 1;
    const auto setAction = [&](Action wanted) {
        if (action != Action::Install && action != wanted) {
            say("give only one of --check, --list, --extract, --info and --help.");
            std::fprintf(stderr, "Try '%s --help' for more information.\n", invokedAs);
            std::exit(2);
        }
        action = wanted;
    };
    for (; next < argc; ++next) {
        const std::string argument = argv[next];
        if (argument == "--") {
            ++next;
            break;
        }
        if (argument == "--check")
            setAction(Action::Check);
        else if (argument == "--list")
            setAction(Action::List);
        else if (argument == "--info")
            setAction(Action::Info);
        else if (argument == "--help")
            setAction(Action::Help);
        else if (argument == "--extract" || argument.rfind("--extract=", 0) == 0) {
            setAction(Action::Extract);
            if (argument == "--extract") {
                if (next + 1 >= argc) {
                    say("--extract needs a directory.");
                    std::fprintf(stderr, "Try '%s --help' for more information.\n", invokedAs);
                    return 2;
                }
                extractTo = argv[++next];
            } else {
                extractTo = argument.substr(10);
            }
            if (extractTo.empty()) {
                say("--extract needs a directory.");
                std::fprintf(stderr, "Try '%s --help' for more information.\n", invokedAs);
                return 2;
            }
        } else {
            break;
        }
    }
    if (action == Action::Help) {
        std::printf(usageText, invokedAs, invokedAs);
        return 0;
    }
    if (action != Action::Install && next < argc) {
        say("unexpected argument \"%s\" after a setup option that stops before the installer.",
            argv[next]);
        std::fprintf(stderr, "Try '%s --help' for more information.\n", invokedAs);
        return 2;
    }

    // Interrupts end the unpacking and remove what was unpacked; later they are passed on to the
    // installer. A signal that was ignored when we started (nohup) stays ignored.
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        struct sigaction handler = {};
        handler.sa_sigaction = onSignal;
        handler.sa_flags = SA_SIGINFO;
        sigemptyset(&handler.sa_mask);
        ::sigaction(signalNumber, &handler, nullptr);
    }

    std::string selfPath;
    const int self = openSelf(invokedAs, &selfPath);
    if (self < 0) {
        say("can't open this program's own file \"%s\": %s.", selfPath.c_str(),
            std::strerror(errno));
        return 1;
    }
    Layout layout;
    if (!readLayout(self, selfPath, &layout))
        return 1;

    if (action == Action::Info) {
        unsigned char first = 0;
        const bool compressed = readAt(self, &first, 1, layout.stubBytes) && first == 0x1f;
        std::printf("Tavrin Orvex %s for %s, a self-extracting distribution\n"
                    "File:     %s\n"
                    "Size:     %llu bytes\n"
                    "Program:  %llu bytes\n"
                    "Payload:  %llu bytes (%s)\n"
                    "SHA-256 of the payload: %s\n"
                    "(as recorded in the file; --check verifies the file against it)\n",
                    ORVEX_VERSION, ORVEX_MACHINE, selfPath.c_str(),
                    static_cast<unsigned long long>(layout.fileBytes),
                    static_cast<unsigned long long>(layout.stubBytes),
                    static_cast<unsigned long long>(layout.payloadBytes),
                    compressed ? "a tar archive, gzip-compressed" : "a tar archive",
                    Sha256::hex(layout.payloadDigest).c_str());
        return 0;
    }

    if (!checkStub(self, selfPath, layout))
        return 1;

    if (action == Action::Check || action == Action::List) {
        ListSink list;
        NoSink none;
        const PayloadResult result = readPayload(
                self, selfPath, layout,
                action == Action::List ? static_cast<PayloadSink &>(list) : none, "Checking");
        if (result == PayloadResult::Interrupted)
            endBySignal(caughtSignal);
        if (result != PayloadResult::Good)
            return 1;
        if (action == Action::List) {
            for (const std::string &name : list.names)
                std::printf("%s\n", name.c_str());
        } else {
            std::printf("%s: OK\nSHA-256 of the payload: %s\n", selfPath.c_str(),
                        Sha256::hex(layout.payloadDigest).c_str());
        }
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    if (action == Action::Extract)
        return extractInto(self, selfPath, layout, extractTo);

    if (!makeTemporaryDirectory(selfPath))
        return 1;
    if (::chmod(temporaryDirectory.c_str(), 0700) != 0) {
        say("can't make \"%s\" private: %s.", temporaryDirectory.c_str(), std::strerror(errno));
        cleanUp();
        return 1;
    }
    std::unique_ptr<TreeWriter> writer;
    const PayloadResult result = unpack(self, selfPath, layout, temporaryDirectory, 022, writer);
    writer.reset();
    ::close(self);
    if (result == PayloadResult::Interrupted)
        endBySignal(caughtSignal);
    if (result != PayloadResult::Good) {
        cleanUp();
        return 1;
    }

    const std::string program =
            temporaryDirectory + (displayThere() ? "/orvex-installer" : "/orvex-install");
    if (!fileExists(program)) {
        say("the distribution holds no installer \"%s\".",
            program.substr(temporaryDirectory.size() + 1).c_str());
        cleanUp();
        return 1;
    }
    const int status = runInstaller(program, std::vector<char *>(argv + next, argv + argc));
    cleanUp();
    return status;
}
