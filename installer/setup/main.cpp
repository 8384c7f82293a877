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
#include <climits>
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
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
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

const int handledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Ignored while we run, so that a closed standard error or a file size limit fails a write
// instead of ending us with the directory left behind; the installer gets them back.
const int ignoredSignals[] = {SIGPIPE, SIGXFSZ};
bool ignoredByUs[2] = {false, false};
volatile sig_atomic_t caughtSignal = 0;
volatile sig_atomic_t forwardedSignal = 0;
volatile pid_t installerPid = 0;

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

// A file that arrived whole (its checksums hold) but holds an archive that cannot be unpacked:
// downloading it again would not help.
void madeWrong(const std::string &name, const char *what)
{
    say("\"%s\" cannot be unpacked: %s. Its checksums hold, so it was made this way; nothing was "
        "unpacked.",
        name.c_str(), what);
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
    const unsigned char none[SE::digestBytes] = {};
    if (layout->payloadBytes == 0 && std::memcmp(layout->payloadDigest, none, sizeof none) == 0 &&
        std::memcmp(layout->stubDigest, none, sizeof none) == 0) {
        say("\"%s\" records no checksum, so it cannot be checked: it was written where it "
            "could not be read back. Pack it again into a file.",
            name.c_str());
        return false;
    }
    if (layout->payloadBytes == 0) {
        damaged(name, "it records an empty payload");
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
    // Fed in slices, so that an interrupt is noticed soon even where a slice inflates a
    // thousandfold.
    constexpr std::size_t slice = 64 * 1024;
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
        for (std::size_t done = 0; parsing && done < std::size_t(got); done += slice) {
            if (caughtSignal)
                return PayloadResult::Interrupted;
            if (!reader.feed(buffer.data() + done, std::min(slice, std::size_t(got) - done))) {
                parsing = false;
                if (caughtSignal)
                    return PayloadResult::Interrupted;
                // A disk that is full is no damage of the file.
                if (sink.systemFailure())
                    return PayloadResult::Failed;
            }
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
        madeWrong(name, reader.error().c_str());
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

// The private directory the distribution is unpacked in, removed by cleanUp(): its name in a
// directory held open, so that removing it never depends on a path.
int temporaryParent = -1;
std::string temporaryName;
std::string temporaryDirectory;

void cleanUp()
{
    if (temporaryParent < 0)
        return;
    if (!removeTree(temporaryParent, temporaryName.c_str()))
        say("could not remove the temporary directory \"%s\".", temporaryDirectory.c_str());
    ::close(temporaryParent);
    temporaryParent = -1;
    temporaryName.clear();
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

// Opens directory (following links, as the user named it) and checks the directories it really
// lies in, through the descriptor, up to the root: each must belong to us or to root, and one
// that others may write must be sticky, so that nobody else can rename or replace what we make
// there between our unpacking and the installer's start. The descriptor, and the directory's
// real path in resolved; -1 with the reason in why otherwise.
int openSafePlace(const std::string &directory, std::string *resolved, std::string *why)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = "\"" + directory + "\" cannot be used: " + std::strerror(errno);
        return -1;
    }
    struct stat top;
    if (::stat("/", &top) != 0) {
        ::close(fd);
        *why = "\"/\" cannot be looked at";
        return -1;
    }
    int current = ::dup(fd);
    for (int depth = 0; current >= 0 && depth < 4096; ++depth) {
        struct stat info;
        if (::fstat(current, &info) != 0)
            break;
        if ((info.st_uid != 0 && info.st_uid != ::geteuid()) ||
            ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX))) {
            ::close(current);
            ::close(fd);
            *why = "\"" + directory + "\" can be changed by other users";
            return -1;
        }
        if (info.st_dev == top.st_dev && info.st_ino == top.st_ino) {
            ::close(current);
            char path[PATH_MAX];
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t length = ::readlink(self.c_str(), path, sizeof path - 1);
            if (length > 0 && path[0] == '/') {
                *resolved = std::string(path, std::size_t(length));
            } else if (::realpath(directory.c_str(), path)) {
                *resolved = path;
            } else {
                *resolved = directory;
            }
            return fd;
        }
        const int parent = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(current);
        current = parent;
    }
    if (current >= 0)
        ::close(current);
    ::close(fd);
    *why = "\"" + directory + "\" cannot be used";
    return -1;
}

// Makes a new directory below parent with a name from prefix and six random characters, mode
// 0700; its name in name and an open descriptor of it, or -1.
int makePrivateDirectory(int parent, const char *prefix, std::string *name)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
            timespec now;
            ::clock_gettime(CLOCK_REALTIME, &now);
            for (unsigned char &r : random)
                r = static_cast<unsigned char>((now.tv_nsec >> (&r - random) * 5) ^ ::getpid() ^
                                               attempt);
        }
        *name = prefix;
        for (const unsigned char r : random)
            *name += letters[r % (sizeof letters - 1)];
        if (::mkdirat(parent, name->c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        // Made by us, just now, in a place nobody else may change: checked all the same.
        const int fd =
                ::openat(parent, name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info;
        if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
            ::fchmod(fd, 0700) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        ::unlinkat(parent, name->c_str(), AT_REMOVEDIR);
        errno = EPERM;
        return -1;
    }
    errno = EEXIST;
    return -1;
}

// Makes the private directory: under TMPDIR (else /tmp), or, where programs cannot run there or
// others could change it, beside the file, or in the home directory. Returns its descriptor.
int makeTemporaryDirectory(const std::string &selfPath)
{
    const char *tmpdir = std::getenv("TMPDIR");
    std::vector<std::string> places {tmpdir && *tmpdir ? tmpdir : "/tmp", directoryOf(selfPath)};
    if (const char *home = std::getenv("HOME"); home && *home)
        places.push_back(home);
    std::string refused;
    const auto refuse = [&refused](const std::string &reason) {
        refused += (refused.empty() ? "" : "; ") + reason;
    };
    for (const std::string &place : places) {
        std::string resolved, why;
        const int parent = openSafePlace(place, &resolved, &why);
        if (parent < 0) {
            refuse(why);
            continue;
        }
        std::string name;
        const int fd = makePrivateDirectory(parent, "orvex-setup.", &name);
        if (fd < 0) {
            refuse("\"" + place + "\" cannot be written: " + std::strerror(errno));
            ::close(parent);
            continue;
        }
        struct statvfs info;
        if (::fstatvfs(fd, &info) != 0 || (info.f_flag & ST_NOEXEC)) {
            ::close(fd);
            ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
            ::close(parent);
            refuse("programs cannot run in \"" + place + "\" (mounted noexec)");
            continue;
        }
        // Said once the directory is known, so that the user knows where to look.
        if (!refused.empty())
            say("%s; unpacking in \"%s\" instead.", refused.c_str(), place.c_str());
        temporaryParent = parent;
        temporaryName = name;
        temporaryDirectory = resolved + (resolved == "/" ? "" : "/") + name;
        return fd;
    }
    say("found no directory where the installer can be unpacked and run (%s). Set TMPDIR to a "
        "directory of your own that allows programs, or unpack with --extract DIR.",
        refused.c_str());
    return -1;
}

mode_t currentUmask()
{
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// Unpacks into the directory root (new and ours). Says what failed.
PayloadResult unpack(int fd, const std::string &name, const Layout &layout, int root,
                     const std::string &shownAs, mode_t mask, std::unique_ptr<TreeWriter> &writer)
{
    writer = std::make_unique<TreeWriter>(root, mask);
    writer->setStopFlag(&caughtSignal);
    PayloadResult result = readPayload(fd, name, layout, *writer, "Checking and unpacking");
    // What the writer finds at the end (a link that leads out) is the archive's fault.
    if (result == PayloadResult::Good && !writer->finish()) {
        if (caughtSignal) {
            result = PayloadResult::Interrupted;
        } else if (writer->systemFailure()) {
            result = PayloadResult::Failed;
        } else {
            madeWrong(name, writer->error().c_str());
            result = PayloadResult::Damaged;
        }
    }
    if (result == PayloadResult::Failed && writer->systemFailure())
        say("can't unpack into \"%s\": %s.", shownAs.c_str(), writer->error().c_str());
    return result;
}

int extractInto(int fd, const std::string &name, const Layout &layout, std::string target)
{
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    bool made = false;
    if (::mkdir(target.c_str(), 0777) == 0) {
        made = true;
    } else if (errno != EEXIST) {
        say("can't make the directory \"%s\": %s.", target.c_str(), std::strerror(errno));
        return 1;
    }
    // The directory, and every one it lies in, must be the user's or root's and closed to
    // others (or sticky): files put where somebody else can write could be replaced, or the
    // unpacked tree swapped for one of the user's own directories, before anything else happens.
    std::string resolved, why;
    const int to = openSafePlace(target, &resolved, &why);
    if (to < 0) {
        say("%s; nothing was extracted.", why.c_str());
        if (made)
            ::rmdir(target.c_str());
        return 1;
    }
    // Unpacked below the target first and moved into it once the whole file proved sound, so
    // that a damaged file leaves nothing behind.
    std::string staging;
    const int root = makePrivateDirectory(to, ".orvex-setup.", &staging);
    if (root < 0) {
        say("can't write into \"%s\": %s.", target.c_str(), std::strerror(errno));
        ::close(to);
        if (made)
            ::rmdir(target.c_str());
        return 1;
    }
    temporaryParent = ::dup(to);
    temporaryName = staging;
    temporaryDirectory = resolved + "/" + staging;
    const auto giveUp = [&]() {
        cleanUp();
        ::close(to);
        if (made)
            ::rmdir(target.c_str());
    };
    std::unique_ptr<TreeWriter> writer;
    const PayloadResult result = unpack(fd, name, layout, root, target, currentUmask(), writer);
    if (result == PayloadResult::Interrupted) {
        ::close(root);
        giveUp();
        endBySignal(caughtSignal);
    }
    if (result != PayloadResult::Good) {
        ::close(root);
        giveUp();
        return 1;
    }
    bool ok = true;
    for (const std::string &top : writer->topLevelNames()) {
        struct stat existing;
        if (ok && ::fstatat(to, top.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            say("\"%s/%s\" exists already; nothing was extracted.", target.c_str(),
                printableName(top).c_str());
            ok = false;
        }
    }
    std::size_t moved = 0;
    for (const std::string &top : writer->topLevelNames()) {
        if (!ok)
            break;
        if (::renameat2(root, top.c_str(), to, top.c_str(), RENAME_NOREPLACE) != 0) {
            say("can't move \"%s\" into \"%s\": %s.", printableName(top).c_str(), target.c_str(),
                std::strerror(errno));
            ok = false;
            break;
        }
        ++moved;
    }
    // What was moved already goes back, so that a failure leaves the directory as it was.
    if (!ok)
        for (std::size_t i = 0; i < moved; ++i)
            ::renameat2(to, writer->topLevelNames()[i].c_str(), root,
                        writer->topLevelNames()[i].c_str(), RENAME_NOREPLACE);
    ::close(root);
    if (!ok) {
        giveUp();
        return 1;
    }
    cleanUp();
    ::close(to);
    std::printf("Extracted the distribution into \"%s\". Start \"%s/orvex-installer\" with a "
                "display, or \"%s/orvex-install\" without one.\n",
                resolved.c_str(), resolved.c_str(), resolved.c_str());
    return 0;
}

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

// Starts the installer with the arguments, waits for it, and returns its exit status. A signal
// sent to us alone is passed on; an installer that has not ended ten seconds after it is
// followed by SIGKILL. A signal from the terminal reached the installer by itself, which is
// left to answer it (a pager still open, a question to finish) for as long as it takes.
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
    if (killed)
        say("the installer had not ended ten seconds after the signal; it was killed.");
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    const int signalNumber = WTERMSIG(status);
    if (signalNumber != SIGINT && signalNumber != SIGTERM && signalNumber != SIGHUP &&
        signalNumber != SIGQUIT && signalNumber != SIGKILL)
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

    // A deep tree is walked with a descriptor a level, when it is written and when it is
    // removed: the soft limit goes as far as the hard one allows.
    struct rlimit files;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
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
                std::printf("%s\n", printableName(name).c_str());
        } else {
            std::printf("%s: OK\nSHA-256 of the payload: %s\n", selfPath.c_str(),
                        Sha256::hex(layout.payloadDigest).c_str());
        }
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    if (action == Action::Extract)
        return extractInto(self, selfPath, layout, extractTo);

    const int root = makeTemporaryDirectory(selfPath);
    if (root < 0)
        return 1;
    std::unique_ptr<TreeWriter> writer;
    const PayloadResult result =
            unpack(self, selfPath, layout, root, temporaryDirectory, 022, writer);
    writer.reset();
    ::close(root);
    ::close(self);
    if (result == PayloadResult::Interrupted)
        endBySignal(caughtSignal);
    if (result != PayloadResult::Good) {
        cleanUp();
        return 1;
    }

    const std::string program =
            temporaryDirectory + (displayThere() ? "/orvex-installer" : "/orvex-install");
    struct stat installer;
    const std::string installerName = program.substr(temporaryDirectory.size() + 1);
    if (::lstat(program.c_str(), &installer) != 0) {
        say("the distribution holds no installer \"%s\".", installerName.c_str());
        cleanUp();
        return 1;
    }
    if (!S_ISREG(installer.st_mode) || ::access(program.c_str(), X_OK) != 0) {
        say("the distribution's installer \"%s\" is not a program that can be run.",
            installerName.c_str());
        cleanUp();
        return 1;
    }
    const int status = runInstaller(program, std::vector<char *>(argv + next, argv + argc));
    cleanUp();
    // The text installer's status for terms it could not ask about: the terms it pointed to
    // were in the directory just removed.
    if (status == 3 && ::isatty(STDIN_FILENO) != 1 && program.size() >= 14 &&
        program.compare(program.size() - 14, 14, "/orvex-install") == 0)
        say("the licence terms are inside \"%s\": read them with \"%s --extract DIR\" (in "
            "DIR/license_terms), then run it again with --accept-license.",
            selfPath.c_str(), selfPath.c_str());
    // Interrupted, as the installer says: ended by the signal we were sent, so that a shell
    // running us stops as well, as it would for any program ended so.
    if (caughtSignal && status >= 128)
        endBySignal(caughtSignal);
    return status;
}
