/*
 * Checks an archive's entries against an in-memory tree of names without writing anything. Each
 * entry() call places its path under a tree of Nodes rooted at top, built through parentOf().
 * Symbolic links are also handed to a LinkTree. Entries must arrive in archive order, because hard
 * links and duplicates are judged against what came before. finish() is called last, to follow the
 * links. The first refusal is stored in failure, which error() returns.
 */
#include "treecheck.h"

TreeCheck::TreeCheck() = default;

TreeCheck::~TreeCheck() = default;

// Returns false so that callers can write "return fail(...)".
bool TreeCheck::fail(const std::string &text)
{
    failure = text;
    return false;
}

TreeCheck::Node *TreeCheck::parentOf(const std::string &path, std::string *base, bool create)
{
    Node *node = &top;
    std::size_t start = 0;
    // For "a/b/c" the loop walks a and b and leaves "c" in base; a path without a slash gives top
    // and the whole path.
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', start)) {
        const std::string component = path.substr(start, slash - start);
        auto found = node->children.find(component);
        if (found == node->children.end()) {
            if (!create) {
                fail(TreeRules::notADirectory(path.substr(0, slash)));
                return nullptr;
            }
            found = node->children.emplace(component, std::make_unique<Node>()).first;
        }
        // An existing file or link blocks the path. For example, "a/f/x", with f a file, is
        // refused as "a/f".
        if (found->second->kind != Node::Directory) {
            fail(TreeRules::notADirectory(path.substr(0, slash)));
            return nullptr;
        }
        node = found->second.get();
        start = slash + 1;
    }
    *base = path.substr(start);
    return node;
}

bool TreeCheck::entry(const PayloadEntry &entry)
{
    std::string base;
    Node *parent = parentOf(entry.path, &base, true);
    if (!parent)
        return false;
    const auto existing = parent->children.find(base);
    if (entry.type == PayloadEntry::Directory) {
        // A directory met again (named before by an entry below it) is no conflict.
        if (existing == parent->children.end())
            parent->children.emplace(base, std::make_unique<Node>());
        else if (existing->second->kind != Node::Directory)
            return fail(TreeRules::appearsTwice(entry.path));
        return true;
    }
    if (entry.type == PayloadEntry::HardLink) {
        // Only to a regular file named before it, looked up without making anything.
        std::string targetBase;
        // Any reason parentOf stores here is replaced by namesNoFile below.
        const Node *targetParent = parentOf(entry.target, &targetBase, false);
        const Node *target = nullptr;
        if (targetParent) {
            const auto found = targetParent->children.find(targetBase);
            if (found != targetParent->children.end())
                target = found->second.get();
        }
        if (!target || target->kind != Node::File)
            return fail(TreeRules::namesNoFile(entry.path));
    }
    if (existing != parent->children.end())
        return fail(TreeRules::appearsTwice(entry.path));
    auto node = std::make_unique<Node>();
    // A hard link becomes a File node, so a later hard link may name it.
    node->kind = entry.type == PayloadEntry::SymbolicLink ? Node::Link : Node::File;
    if (entry.type == PayloadEntry::SymbolicLink)
        symbolicLinks.addLink(entry.path, entry.target);
    parent->children.emplace(base, std::move(node));
    return true;
}

// On failure, failure holds the sentence for the first link found leading outside or through too
// many links.
bool TreeCheck::finish()
{
    return symbolicLinks.followAll(&failure);
}
