#ifndef TREERULES_H
#define TREERULES_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The rules that a tree unpacked from the payload keeps, shared by the writer of the tree
// (TreeWriter) and the check that writes nothing (TreeCheck), so that --check, --list and the
// unpacking refuse the same archives with the same sentences.
namespace TreeRules {

// The sentences, without a final full stop; paths as the archive names them.
std::string notADirectory(const std::string &path);
std::string appearsTwice(const std::string &path);
std::string namesNoFile(const std::string &hardLink);
std::string leadsOutside(const std::string &symbolicLink);
std::string tooManyLinks(const std::string &symbolicLink);

// As many links as the kernel follows in one lookup.
constexpr int mostLinks = 40;

enum class LinkEnd { Inside, Outside, Loop };

// The symbolic links of a tree and the directories on their way, kept in memory, and every link
// followed through them as the kernel would follow it, but inside the tree only: a link met on
// the way is replaced by its text, ".." above the top or an absolute text is an escape. A
// component that does not exist (yet) is taken as a plain name, so that a link that leads
// nowhere today cannot lead out once something is made where it points. A file, and a directory
// that holds no link, are followed as such a name would be: below them nothing can lead
// elsewhere, so they need not be kept.
//
// Each link is followed once, whatever the archive does to make it expensive: where one link's
// text runs through another, the other's end (and the links it took) is reused, so the work is
// bounded by the length of the texts, not by the chains they make.
class LinkTree
{
public:
    LinkTree();
    ~LinkTree();
    LinkTree(const LinkTree &) = delete;
    LinkTree &operator=(const LinkTree &) = delete;

    // A symbolic link at path (a plain relative path, as the reader hands it on) with its text;
    // the directories on its way are kept as directories. Called only for an entry the tree
    // took, so the path runs through directories and names nothing twice.
    void addLink(const std::string &path, const std::string &target);
    // Follows every link, in the order they came; false, with the sentence for the first that
    // leads out or through too many links, otherwise.
    bool followAll(std::string *failure);
    // The parts of link texts walked so far: at most one for each byte of the texts, and one
    // more for each link, however the links run through each other.
    std::uint64_t steps() const { return walked; }

private:
    struct Node;
    LinkEnd follow(Node *link);

    std::unique_ptr<Node> top;
    std::vector<std::pair<std::string, Node *>> links;
    std::uint64_t walked = 0;
};

} // namespace TreeRules

#endif // TREERULES_H
