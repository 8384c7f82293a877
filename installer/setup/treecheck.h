#ifndef TREECHECK_H
#define TREECHECK_H

#include "payloadreader.h"
#include "treerules.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// The tree the payload would unpack to, kept in memory: every check the writer makes of the
// names (TreeWriter), made without writing, so that --check and --list refuse what the unpacking
// would refuse, with the same sentence: a path through a file or a link, a name twice, a hard
// link before its file, a symbolic link that leads out alone or through others, a chain of more
// links than the system follows. What the entries hold is not kept.
class TreeCheck : public PayloadSink
{
public:
    TreeCheck();
    ~TreeCheck() override;

    bool entry(const PayloadEntry &entry) override;
    bool data(const char *, std::size_t) override { return true; }
    bool endFile() override { return true; }
    std::string error() const override { return failure; }

    // Follows every symbolic link through the tree, as the writer does once everything is
    // written.
    bool finish();
    // The parts of link texts that finish() walked (for the tests: it stays within the texts'
    // length however the links run through each other).
    std::uint64_t linkSteps() const { return symbolicLinks.steps(); }

private:
    struct Node
    {
        enum Kind { Directory, File, Link };
        Kind kind = Directory;
        std::map<std::string, std::unique_ptr<Node>> children;
    };

    bool fail(const std::string &text);
    // The directory that holds path, made on the way as the writer makes it (create) or only
    // looked up; its last component in base. Null with the reason when a component is not a
    // directory (or, without create, is missing).
    Node *parentOf(const std::string &path, std::string *base, bool create);

    Node top;
    TreeRules::LinkTree symbolicLinks;
    std::string failure;
};

#endif // TREECHECK_H
