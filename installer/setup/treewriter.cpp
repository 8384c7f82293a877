#include "treewriter.h"

#include "treerules.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string systemText(int error)
{
    return std::strerror(error);
}

int openDirectory(int parent, const char *name)
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

TreeWriter::TreeWriter(int root, mode_t umask) : root(root), mask(umask) { }

TreeWriter::~TreeWriter()
{
    if (file >= 0)
        ::close(file);
    for (const Cached &slot : cache)
        if (slot.fd >= 0)
            ::close(slot.fd);
}

bool TreeWriter::stopped()
{
    if (!stop || !*stop)
        return false;
    systemFailed = true;
    return fail("interrupted");
}

bool TreeWriter::fail(const std::string &text)
{
    failure = text;
    return false;
}

bool TreeWriter::failWithErrno(const std::string &what, const std::string &path)
{
    const int error = errno;
    // What the archive asks for that cannot be: no fault of the system.
    systemFailed = error != EEXIST && error != ENOTDIR && error != ELOOP && error != EISDIR &&
            error != ENAMETOOLONG;
    return fail(what + " \"" + printableName(path) + "\": " + systemText(error));
}

void TreeWriter::noteTopLevel(const std::string &path)
{
    const std::string top = path.substr(0, path.find('/'));
    if (topLevelSeen.insert(top).second)
        topLevel.push_back(top);
}

int TreeWriter::openParent(const std::string &path, std::string *base, bool create)
{
    const std::size_t slash = path.rfind('/');
    *base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (slash == std::string::npos)
        return root;
    const std::string directory = path.substr(0, slash);
    for (const Cached &slot : cache)
        if (slot.fd >= 0 && slot.path == directory)
            return slot.fd;

    int fd = root;
    std::size_t start = 0;
    while (start <= directory.size()) {
        std::size_t end = directory.find('/', start);
        if (end == std::string::npos)
            end = directory.size();
        const std::string component = directory.substr(start, end - start);
        // Made as tar makes the directories an archive does not name: as the umask allows.
        if (create && ::mkdirat(fd, component.c_str(), 0777) != 0 && errno != EEXIST) {
            failWithErrno("can't make the directory", directory.substr(0, end));
            if (fd != root)
                ::close(fd);
            return -1;
        }
        const int next = openDirectory(fd, component.c_str());
        const int openError = errno;
        if (fd != root)
            ::close(fd);
        if (next < 0) {
            // A link or a file where a directory belongs: the archive tries to write through it.
            if (openError == ELOOP || openError == ENOTDIR || (!create && openError == ENOENT)) {
                fail(TreeRules::notADirectory(directory.substr(0, end)));
            } else {
                errno = openError;
                failWithErrno("can't open the directory", directory.substr(0, end));
            }
            return -1;
        }
        fd = next;
        start = end + 1;
    }
    if (create) {
        Cached &slot = cache[nextSlot];
        nextSlot = (nextSlot + 1) % cacheSize;
        if (slot.fd >= 0)
            ::close(slot.fd);
        slot.fd = fd;
        slot.path = directory;
    }
    return fd;
}

void TreeWriter::releaseParent(int fd)
{
    if (fd == root)
        return;
    for (const Cached &slot : cache)
        if (slot.fd == fd)
            return;
    ::close(fd);
}

bool TreeWriter::entry(const PayloadEntry &entry)
{
    if (stopped())
        return false;
    std::string base;
    const int parent = openParent(entry.path, &base, true);
    if (parent < 0)
        return false;
    noteTopLevel(entry.path);
    bool ok = true;
    switch (entry.type) {
    case PayloadEntry::Directory:
        if (::mkdirat(parent, base.c_str(), 0700) != 0) {
            struct stat info;
            // A directory met again (named before by an entry below it) is no conflict; anything
            // else under its name is.
            if (errno != EEXIST)
                ok = failWithErrno("can't make the directory", entry.path);
            else if (::fstatat(parent, base.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                     !S_ISDIR(info.st_mode))
                ok = fail(TreeRules::appearsTwice(entry.path));
        }
        if (ok)
            directories.push_back({entry.path, entry.mode, entry.mtime});
        break;
    case PayloadEntry::File:
        file = ::openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        if (file < 0)
            ok = errno == EEXIST ? fail(TreeRules::appearsTwice(entry.path))
                                 : failWithErrno("can't create", entry.path);
        current = entry;
        break;
    case PayloadEntry::SymbolicLink:
        if (::symlinkat(entry.target.c_str(), parent, base.c_str()) != 0)
            ok = errno == EEXIST ? fail(TreeRules::appearsTwice(entry.path))
                                 : failWithErrno("can't create the symbolic link", entry.path);
        else
            symbolicLinks.addLink(entry.path, entry.target);
        break;
    case PayloadEntry::HardLink: {
        // Only to a regular file: everything in the directory is this archive's.
        std::string targetBase;
        const int targetParent = openParent(entry.target, &targetBase, false);
        if (targetParent < 0) {
            // A path that does not lead to a file in the tree (not the system's failure).
            ok = systemFailed ? false : fail(TreeRules::namesNoFile(entry.path));
            break;
        }
        struct stat target;
        if (::fstatat(targetParent, targetBase.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(target.st_mode)) {
            releaseParent(targetParent);
            ok = fail(TreeRules::namesNoFile(entry.path));
            break;
        }
        if (::linkat(targetParent, targetBase.c_str(), parent, base.c_str(), 0) != 0)
            ok = errno == EEXIST ? fail(TreeRules::appearsTwice(entry.path))
                                 : failWithErrno("can't create the hard link", entry.path);
        releaseParent(targetParent);
        break;
    }
    }
    releaseParent(parent);
    return ok;
}

bool TreeWriter::data(const char *bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(file, bytes, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return failWithErrno("can't write", current.path);
        bytes += put;
        size -= std::size_t(put);
    }
    return true;
}

bool TreeWriter::endFile()
{
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(current.mtime), 0}};
    const bool ok = ::fchmod(file, mode_t(current.mode & 0777 & ~mask)) == 0 &&
            ::futimens(file, times) == 0;
    const int closed = ::close(file);
    file = -1;
    if (!ok || closed != 0)
        return failWithErrno("can't write", current.path);
    return true;
}

bool TreeWriter::finish()
{
    // Each link's text was checked on its own; one link's target may still run through another
    // ("a -> ..", then "b -> a/..").
    if (stopped() || !symbolicLinks.followAll(&failure))
        return false;
    // The deepest first, whatever the archive's order, so that a directory that denies its
    // owner is closed only after everything below it.
    std::stable_sort(directories.begin(), directories.end(),
                     [](const Directory &a, const Directory &b) {
                         return std::count(a.path.begin(), a.path.end(), '/') >
                                 std::count(b.path.begin(), b.path.end(), '/');
                     });
    for (const Directory &entry : directories) {
        if (stopped())
            return false;
        if (topLevelOpen && entry.path.find('/') == std::string::npos)
            continue;
        std::string base;
        const int parent = openParent(entry.path, &base, false);
        if (parent < 0)
            return false;
        const int fd = openDirectory(parent, base.c_str());
        releaseParent(parent);
        const timespec times[2] = {{0, UTIME_OMIT}, {time_t(entry.mtime), 0}};
        const bool ok = fd >= 0 && ::fchmod(fd, mode_t(entry.mode & 0777 & ~mask)) == 0 &&
                ::futimens(fd, times) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!ok)
            return failWithErrno("can't set the mode of", entry.path);
    }
    return true;
}

bool TreeWriter::finishTopLevel(int directory)
{
    // Every one is opened before any is closed to its owner, so that a failure leaves them all
    // movable back.
    std::vector<std::pair<const Directory *, int>> opened;
    const auto closeAll = [&opened]() {
        for (const auto &entry : opened)
            ::close(entry.second);
    };
    for (const Directory &entry : directories) {
        if (entry.path.find('/') != std::string::npos)
            continue;
        const int fd = openDirectory(directory, entry.path.c_str());
        if (fd < 0) {
            closeAll();
            return failWithErrno("can't set the mode of", entry.path);
        }
        opened.emplace_back(&entry, fd);
    }
    for (const auto &[entry, fd] : opened) {
        const timespec times[2] = {{0, UTIME_OMIT}, {time_t(entry->mtime), 0}};
        if (::fchmod(fd, mode_t(entry->mode & 0777 & ~mask)) != 0 || ::futimens(fd, times) != 0) {
            const int error = errno;
            closeAll();
            errno = error;
            return failWithErrno("can't set the mode of", entry->path);
        }
    }
    closeAll();
    return true;
}

bool removeTree(int parent, const char *name)
{
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT)
        return true;
    // Opened up before it is opened: a directory that denies its owner reading cannot be listed.
    struct stat info;
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
        return false;
    ::fchmodat(parent, name, 0700, 0);
    const int fd = openDirectory(parent, name);
    if (fd < 0)
        return false;
    DIR *listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    // Removing while listing can make readdir skip names; the listing is gone through again
    // until a pass removes nothing.
    for (bool removed = true; removed;) {
        removed = false;
        ::rewinddir(listing);
        while (const dirent *item = ::readdir(listing)) {
            if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
                continue;
            if (removeTree(fd, item->d_name))
                removed = true;
            else
                ok = false;
        }
        if (!ok)
            break;
    }
    ::closedir(listing);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}
