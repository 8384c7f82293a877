#include "treerules.h"

#include "payloadreader.h"

#include <algorithm>

namespace TreeRules {

std::string notADirectory(const std::string &path)
{
    return "\"" + printableName(path) + "\" is not a directory";
}

std::string appearsTwice(const std::string &path)
{
    return "\"" + printableName(path) + "\" appears twice in the archive";
}

std::string namesNoFile(const std::string &hardLink)
{
    return "the hard link \"" + printableName(hardLink) + "\" names no file before it";
}

std::string leadsOutside(const std::string &symbolicLink)
{
    return "the symbolic link \"" + printableName(symbolicLink) +
            "\" leads outside the directory it is unpacked in";
}

std::string tooManyLinks(const std::string &symbolicLink)
{
    return "the symbolic link \"" + printableName(symbolicLink) +
            "\" goes through more links than the system follows";
}

struct LinkTree::Node
{
    Node *parent = nullptr;
    bool link = false;
    std::string target;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;

    // Where following the link ended, once known: its verdict, the links it took (itself
    // included; past mostLinks only "too many"), and for a link that stays inside the directory
    // it reached and how many plain names deep below it the walk went.
    enum class State { Unknown, Following, Known };
    State state = State::Unknown;
    LinkEnd end = LinkEnd::Inside;
    int hops = 0;
    Node *endNode = nullptr;
    long endDepth = 0;
};

LinkTree::LinkTree() : top(std::make_unique<Node>()) { }

LinkTree::~LinkTree() = default;

void LinkTree::addLink(const std::string &path, const std::string &target)
{
    Node *node = top.get();
    std::size_t start = 0;
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', start)) {
        auto &child = node->children[path.substr(start, slash - start)];
        if (!child) {
            child = std::make_unique<Node>();
            child->parent = node;
        }
        // Through a link no entry is written; the tree's rules refused it before.
        if (child->link)
            return;
        node = child.get();
        start = slash + 1;
    }
    auto &child = node->children[path.substr(start)];
    if (child)
        return;
    child = std::make_unique<Node>();
    child->parent = node;
    child->link = true;
    child->target = target;
    links.emplace_back(path, child.get());
}

bool LinkTree::followAll(std::string *failure)
{
    for (const auto &[path, node] : links) {
        switch (follow(node)) {
        case LinkEnd::Inside:
            break;
        case LinkEnd::Outside:
            *failure = leadsOutside(path);
            return false;
        case LinkEnd::Loop:
            *failure = tooManyLinks(path);
            return false;
        }
    }
    return true;
}

// The links being followed are kept on a stack of our own rather than the program's: a chain
// of many links, each through the next, would otherwise go as deep as the chain is long.
LinkEnd LinkTree::follow(Node *start)
{
    struct Frame
    {
        Node *link;
        std::size_t at;
        Node *position;
        // Plain names below position: nothing there is looked up, only ".." counted back.
        long depth;
        int hops;
    };
    std::vector<Frame> frames;
    Node *finished = nullptr;
    const auto settle = [&](LinkEnd end) {
        Frame &frame = frames.back();
        frame.link->state = Node::State::Known;
        frame.link->end = end;
        frame.link->hops = frame.hops;
        frame.link->endNode = frame.position;
        frame.link->endDepth = frame.depth;
        finished = frame.link;
        frames.pop_back();
    };
    const auto begin = [&](Node *link) {
        link->state = Node::State::Following;
        frames.push_back({link, 0, link->parent, 0, 1});
        // An empty or absolute text leaves the tree at once.
        if (link->target.empty() || link->target[0] == '/')
            settle(LinkEnd::Outside);
    };
    if (start->state == Node::State::Known)
        return start->end;
    begin(start);
    while (!frames.empty()) {
        Frame &frame = frames.back();
        if (finished) {
            // A link met on the way has been followed: its links count as this one's, and its
            // end is where this one goes on.
            const Node *done = finished;
            finished = nullptr;
            frame.hops = std::min(frame.hops + done->hops, mostLinks + 1);
            if (frame.hops > mostLinks)
                settle(LinkEnd::Loop);
            else if (done->end != LinkEnd::Inside)
                settle(done->end);
            else {
                frame.position = done->endNode;
                frame.depth = done->endDepth;
            }
            continue;
        }
        const std::string &text = frame.link->target;
        if (frame.at > text.size()) {
            settle(LinkEnd::Inside);
            continue;
        }
        std::size_t end = text.find('/', frame.at);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view part(text.data() + frame.at, end - frame.at);
        frame.at = end + 1;
        ++walked;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (frame.depth > 0)
                --frame.depth;
            else if (!frame.position->parent)
                settle(LinkEnd::Outside);
            else
                frame.position = frame.position->parent;
            continue;
        }
        if (frame.depth > 0) {
            ++frame.depth;
            continue;
        }
        const auto found = frame.position->children.find(part);
        if (found == frame.position->children.end()) {
            frame.depth = 1;
            continue;
        }
        Node *next = found->second.get();
        if (!next->link) {
            frame.position = next;
            continue;
        }
        switch (next->state) {
        case Node::State::Known:
            finished = next;
            break;
        case Node::State::Following:
            // Back at a link whose following led here: it would go round for ever.
            frame.hops = mostLinks + 1;
            settle(LinkEnd::Loop);
            break;
        case Node::State::Unknown:
            begin(next);
            break;
        }
    }
    return start->end;
}

} // namespace TreeRules
