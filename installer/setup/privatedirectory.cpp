#include "privatedirectory.h"

#include "messages.h"
#include "treewriter.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>
#include <vector>

int temporaryParent = -1;
std::string temporaryName;
std::string temporaryDirectory;

namespace {

std::string directoryOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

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
