#ifndef TREEWRITER_H
#define TREEWRITER_H

#include "payloadreader.h"
#include "treerules.h"

#include <csignal>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

// Writes the payload's entries below a new, private directory, through descriptors: every
// directory on the way is opened without following a symbolic link, so that no entry can write
// outside the directory whatever the archive holds; a name that exists already is refused, never
// replaced. Everything in the directory is the archive's, so a hard link may name any regular
// file in it.
// Modes lose the set-user and set-group bits and the umask given; directories get theirs in
// finish(), once everything below them is written.
class TreeWriter : public PayloadSink
{
public:
    // root stays the caller's.
    TreeWriter(int root, mode_t umask);
    ~TreeWriter() override;
    TreeWriter(const TreeWriter &) = delete;
    TreeWriter &operator=(const TreeWriter &) = delete;

    bool entry(const PayloadEntry &entry) override;
    bool data(const char *bytes, std::size_t size) override;
    bool endFile() override;
    std::string error() const override { return failure; }

    // Checks that every symbolic link, followed through the links of the tree, stays inside the
    // directory, and gives the directories their modes.
    bool finish();
    // The parts of link texts that finish() walked (for the tests).
    std::uint64_t linkSteps() const { return symbolicLinks.steps(); }
    // A flag (set by a signal handler) that stops the writing at the next entry.
    void setStopFlag(const volatile sig_atomic_t *flag) { stop = flag; }
    // Whether the failure was the system's (a full disk, a denied write) rather than the
    // archive's (a name twice, a path through a file or a link).
    bool systemFailure() const override { return systemFailed; }
    // The entries written at the top, in archive order.
    const std::vector<std::string> &topLevelNames() const { return topLevel; }
    // For a tree whose top-level names are moved into another directory once written
    // (--extract): finish() leaves the top-level directories open to their owner, since a
    // directory can only be moved to another when its owner may write to it, and
    // finishTopLevel() gives them their modes and times in the directory they were moved into.
    void keepTopLevelOpen() { topLevelOpen = true; }
    bool finishTopLevel(int directory);

private:
    bool fail(const std::string &text);
    bool failWithErrno(const std::string &what, const std::string &path);
    bool stopped();
    // A descriptor of the directory that holds path (made on the way when create), and the
    // last component in base; -1 on a failure. The root and the cached directory are not the
    // caller's to close: release them with releaseParent().
    int openParent(const std::string &path, std::string *base, bool create);
    void releaseParent(int fd);
    void noteTopLevel(const std::string &path);

    const int root;
    const mode_t mask;
    int file = -1;
    PayloadEntry current;
    std::string failure;
    bool systemFailed = false;
    std::set<std::string> topLevelSeen;
    // Followed in memory, as the check that writes nothing follows them: the directory is ours
    // alone, so the names written are the names kept.
    TreeRules::LinkTree symbolicLinks;
    std::vector<std::string> topLevel;
    struct Directory
    {
        std::string path;
        std::uint32_t mode;
        std::int64_t mtime;
    };
    std::vector<Directory> directories;
    // The directories of the last entries: a distribution holds runs of files in a few
    // directories, and walking to a deep one for each entry would cost its depth every time.
    struct Cached
    {
        std::string path;
        int fd = -1;
    };
    static constexpr int cacheSize = 16;
    Cached cache[cacheSize];
    int nextSlot = 0;
    const volatile sig_atomic_t *stop = nullptr;
    bool topLevelOpen = false;
};

// Removes name below the directory parent and everything below it, following no symbolic
// link; directories that deny their owner are opened up first. False when something remains.
bool removeTree(int parent, const char *name);

#endif // TREEWRITER_H
