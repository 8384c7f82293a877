/*
 * Finds and makes the directories the distribution is unpacked in, without trusting paths that
 * other users could redirect. openPath walks a path one component at a time through descriptors;
 * openSafePlace then climbs from the opened directory to the root through "..", checking the owner
 * and stickiness of each directory; makePrivateDirectory makes a fresh mode-0700 directory inside
 * it. makeTemporaryDirectory tries candidate places in turn until one passes those checks, has
 * room and allows programs. It records the result in the three globals that cleanUp() and
 * makeInstallerTemporaryDirectory() use later, so the latter only works after a successful
 * makeTemporaryDirectory().
 */
#include "privatedirectory.h"

#include "messages.h"
#include "treewriter.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>
#include <vector>

// Only makeTemporaryDirectory() sets these, all three together. While temporaryParent is -1 there
// is no private directory, and cleanUp() returns at once.
int temporaryParent = -1;
std::string temporaryName;
std::string temporaryDirectory;

namespace {

// The installer's temporary directory, named under temporaryParent. It stays empty when none was
// made, and cleanUp() then skips it.
std::string installerTemporaryName;

// For "/tmp/x" this gives "/tmp", for "/x" it gives "/", and for a name without a slash it gives
// ".".
std::string directoryOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether somebody other than the user and root could change what the directory holds: it is
// another user's, or others may write to it and it is not sticky.
bool othersCanChange(const struct stat &directory)
{
    return (directory.st_uid != 0 && directory.st_uid != ::geteuid()) ||
            ((directory.st_mode & (S_IWGRP | S_IWOTH)) && !(directory.st_mode & S_ISVTX));
}

// Empty components from repeated or trailing slashes are dropped, so "/a//b/" gives {"a", "b"}.
// "." and ".." stay as components for the caller to handle.
std::deque<std::string> componentsOf(const std::string &path)
{
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// O_NOFOLLOW makes the open fail on a symbolic link, so a link swapped in after the fstatat check
// is not followed.
int openDirectoryAt(int parent, const char *name)
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the directory that path names, one component at a time through the descriptor of the
// one before, so that what is checked is what is used. A symbolic link met on the way is
// followed only when it belongs to the user or to root and lies in a directory that nobody else
// can change: anybody else could point it anywhere, at the moment of their choosing, and the
// kernel's own protection of links in sticky directories (protected_symlinks) is off on many
// machines. With made, a last component that is missing is made, and made says where.
int openPath(const std::string &path, MadeDirectory *made, std::string *why)
{
    const auto cannot = [&](int error) {
        *why = "\"" + path + "\" cannot be used: " + std::strerror(error);
        return -1;
    };
    bool absolute = !path.empty() && path[0] == '/';
    // The walk starts from a descriptor of the root or of the working directory. Each step
    // replaces it, so current always holds exactly one open directory that the fail lambda closes.
    int current = ::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0)
        return cannot(errno);
    // The path walked so far as the user would write it, for the messages.
    std::string walked;
    std::deque<std::string> pending = componentsOf(path);
    // As many links as the kernel follows in one lookup.
    int links = 0;
    bool triedToMake = false;
    const auto fail = [&current](int result) {
        ::close(current);
        return result;
    };
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == ".")
            continue;
        const std::string shown = walked.empty() && !absolute ? name : walked + "/" + name;
        struct stat info;
        // The component is looked at without following it, so a symbolic link is seen as a link
        // and checked before its text is used.
        if (::fstatat(current, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            // Only a missing last component is made, and only once; any other failure ends the
            // walk.
            if (error != ENOENT || !pending.empty() || !made || triedToMake)
                return fail(cannot(error));
            triedToMake = true;
            // EEXIST means the name appeared between the check and mkdirat. In either case the
            // name is put back and looked at again, so it passes the same link checks as every
            // other component. A dup'd parent in made is the caller's to close.
            if (::mkdirat(current, name.c_str(), 0777) == 0) {
                made->parent = ::dup(current);
                made->name = name;
            } else if (errno != EEXIST) {
                *why = "can't make the directory \"" + shown + "\": " + std::strerror(errno);
                return fail(-1);
            }
            pending.push_front(name);
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            struct stat holder;
            if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
                *why = "\"" + shown + "\" is another user's symbolic link";
                return fail(-1);
            }
            // A link is used only when nobody else could have replaced it, so the directory
            // holding it (current) must also pass othersCanChange.
            if (::fstat(current, &holder) != 0 || othersCanChange(holder)) {
                *why = "the symbolic link \"" + shown + "\" lies in \"" +
                        (walked.empty() ? std::string(absolute ? "/" : ".") : walked) +
                        "\", which other users can change";
                return fail(-1);
            }
            if (++links > 40)
                return fail(cannot(ELOOP));
            char text[PATH_MAX];
            const ssize_t length = ::readlinkat(current, name.c_str(), text, sizeof text);
            // A result that fills the whole buffer may be cut short, so it is treated as too long.
            // An empty target is refused as well.
            if (length <= 0 || std::size_t(length) == sizeof text)
                return fail(cannot(length < 0 ? errno : ENAMETOOLONG));
            const std::string target(text, std::size_t(length));
            const std::deque<std::string> parts = componentsOf(target);
            // The target's components go in front of the pending ones, so a relative target is
            // resolved from the directory that holds the link. For example, with "a/l" pointing to
            // "b/c" and "d" still pending, the walk continues with b, c, d inside a.
            pending.insert(pending.begin(), parts.begin(), parts.end());
            // An absolute target restarts the walk at the root, and from then on the messages show
            // paths from "/".
            if (target[0] == '/') {
                const int top = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (top < 0)
                    return fail(cannot(errno));
                ::close(current);
                current = top;
                walked.clear();
                absolute = true;
            }
            continue;
        }
        // Only directories are opened: a regular file or other non-directory on the way makes
        // openat fail, and its errno becomes the reason.
        const int next = openDirectoryAt(current, name.c_str());
        if (next < 0)
            return fail(cannot(errno));
        ::close(current);
        current = next;
        walked = shown;
    }
    return current;
}

} // namespace

void cleanUp()
{
    if (temporaryParent < 0)
        return;
    // Removal goes through the held parent descriptor and the name. temporaryDirectory appears
    // only in the message.
    if (!removeTree(temporaryParent, temporaryName.c_str()))
        say("could not remove the temporary directory \"%s\".", temporaryDirectory.c_str());
    if (!installerTemporaryName.empty() &&
        !removeTree(temporaryParent, installerTemporaryName.c_str()))
        say("could not remove the temporary directory \"%s/%s\".",
            directoryOf(temporaryDirectory).c_str(), installerTemporaryName.c_str());
    installerTemporaryName.clear();
    ::close(temporaryParent);
    temporaryParent = -1;
    temporaryName.clear();
    temporaryDirectory.clear();
}

int openSafePlace(const std::string &directory, std::string *resolved, std::string *why,
                  MadeDirectory *made)
{
    const int fd = openPath(directory, made, why);
    if (fd < 0)
        return -1;
    struct stat top;
    if (::stat("/", &top) != 0) {
        ::close(fd);
        *why = "\"/\" cannot be looked at";
        return -1;
    }
    // The climb works on a copy, so fd itself stays on the directory that is returned.
    int current = ::dup(fd);
    // The climb stops at the root, recognised by its device and inode, or after 4096 levels. A
    // failed fstat or ".." open ends the loop, and the directory is then refused.
    for (int depth = 0; current >= 0 && depth < 4096; ++depth) {
        struct stat info;
        if (::fstat(current, &info) != 0)
            break;
        if (othersCanChange(info)) {
            ::close(current);
            ::close(fd);
            *why = "\"" + directory + "\" can be changed by other users";
            return -1;
        }
        // Reaching the root means that every directory from the target upward has passed
        // othersCanChange.
        if (info.st_dev == top.st_dev && info.st_ino == top.st_ino) {
            ::close(current);
            char path[PATH_MAX];
            // The kernel's link for the descriptor gives the directory's real path. realpath, and
            // then the name as given, serve as fallbacks.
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
    // There are 62 letters, so each random byte picks letters[byte % 62]: byte 200 gives
    // letters[14], which is 'o'.
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        // If getrandom cannot fill all six bytes, they are built from the clock's nanoseconds, the
        // process id and the attempt number, so each retry still tries a different mix.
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
        // The 0700 mode is given at creation, so others never get access. A name that already
        // exists only costs another attempt, up to 100 in all.
        if (::mkdirat(parent, name->c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        // Made by us, just now, in a place nobody else may change: checked all the same.
        const int fd =
                ::openat(parent, name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info;
        // fchmod sets exactly 0700, whatever the umask took away, and the owner check refuses a
        // directory that is not the effective user's.
        if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
            ::fchmod(fd, 0700) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        ::unlinkat(parent, name->c_str(), AT_REMOVEDIR);
        // The new directory failed its check and was removed again. EPERM reports that case, while
        // the EEXIST below means all 100 attempted names were taken.
        errno = EPERM;
        return -1;
    }
    errno = EEXIST;
    return -1;
}

bool roomFor(int directory, std::uint64_t need, const std::string &shown, std::string *why)
{
    struct statvfs info;
    // A need of 0, or a file system that cannot be asked, is not treated as a lack of room.
    if (need == 0 || ::fstatvfs(directory, &info) != 0)
        return true;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
    const std::uint64_t available = std::uint64_t(info.f_bavail) * info.f_frsize;
    if (available >= need)
        return true;
    // Rounded apart, so that the two figures never look equal.
    constexpr std::uint64_t mebibyte = 1 << 20;
    *why = "the distribution needs " + std::to_string((need + mebibyte - 1) / mebibyte) +
            " MiB in \"" + shown + "\", " + std::to_string(available / mebibyte) + " MiB free";
    return false;
}

int makeTemporaryDirectory(const std::string &selfPath, std::uint64_t need)
{
    const char *tmpdir = std::getenv("TMPDIR");
    // Places are tried in this order: TMPDIR if set and not empty, otherwise /tmp; then the
    // directory that holds the program; then HOME if it is set.
    std::vector<std::string> places {tmpdir && *tmpdir ? tmpdir : "/tmp", directoryOf(selfPath)};
    if (const char *home = std::getenv("HOME"); home && *home)
        places.push_back(home);
    std::string refused;
    // Each refusal is appended after "; ", so the final message lists every place that was tried
    // and why it was refused.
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
        if (!roomFor(parent, need, place, &why)) {
            refuse(why);
            ::close(parent);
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
        // On a noexec mount the unpacking would succeed but the installer could not start, so this
        // place is dropped and the directory just made is removed.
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
        // The path is built from the resolved place: a resolved "/tmp" and a name "p.abc123" give
        // "/tmp/p.abc123", while a resolved "/" gets no extra slash.
        temporaryDirectory = resolved + (resolved == "/" ? "" : "/") + name;
        return fd;
    }
    say("found no directory where the installer can be unpacked and run (%s). Set TMPDIR to a "
        "directory of your own that allows programs and has the room, or unpack with --extract "
        "DIR.",
        refused.c_str());
    return -1;
}

std::string makeInstallerTemporaryDirectory()
{
    std::string name;
    // The directory is made in temporaryParent, so it lies beside the private directory and the
    // same cleanUp() removes it. It is remembered only once it exists.
    const int fd = makePrivateDirectory(temporaryParent, "orvex-setup-tmp.", &name);
    if (fd < 0)
        return std::string();
    ::close(fd);
    installerTemporaryName = name;
    const std::string place = directoryOf(temporaryDirectory);
    // The path is built from the private directory's parent path, the same way temporaryDirectory
    // was.
    return place + (place == "/" ? "" : "/") + name;
}
