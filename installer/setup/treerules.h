#ifndef TREERULES_H
#define TREERULES_H

#include <functional>
#include <string>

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

// What the tree holds at a path, its last component not followed.
struct Found
{
    enum Kind {
        Nothing, // no such entry, or a path through something that is not a directory
        Link,
        Other,     // a directory or a file
        Unreadable // the system would not say
    };
    Kind kind = Nothing;
    std::string target; // a link's text
};
using Lookup = std::function<Found(const std::string &path)>;

// As many links as the kernel follows in one lookup.
constexpr int mostLinks = 40;

enum class LinkEnd { Inside, Outside, Loop };

// Follows the symbolic link at path as the kernel would, but inside the tree only: each component
// is looked up in the tree, a link met on the way is replaced by its text, ".." above the top or
// an absolute text is an escape. A component that does not exist (yet) is taken as a plain name,
// so that a link that leads nowhere today cannot lead out once something is made where it
// points.
LinkEnd followLink(const std::string &path, const Lookup &lookup);

} // namespace TreeRules

#endif // TREERULES_H
