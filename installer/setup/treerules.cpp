#include "treerules.h"

#include "payloadreader.h"

#include <vector>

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

namespace {

std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string> &parts)
{
    std::string path;
    for (const std::string &part : parts)
        path += (path.empty() ? "" : "/") + part;
    return path;
}

} // namespace

LinkEnd followLink(const std::string &path, const Lookup &lookup)
{
    std::vector<std::string> position = components(path);
    position.pop_back();
    std::vector<std::string> pending;
    int hops = 0;
    const auto expand = [&](const Found &found) -> LinkEnd {
        if (++hops > mostLinks)
            return LinkEnd::Loop;
        if (found.kind != Found::Link || found.target.empty() || found.target[0] == '/')
            return LinkEnd::Outside;
        const std::vector<std::string> parts = components(found.target);
        pending.insert(pending.begin(), parts.begin(), parts.end());
        return LinkEnd::Inside;
    };
    if (const LinkEnd end = expand(lookup(path)); end != LinkEnd::Inside)
        return end;
    while (!pending.empty()) {
        const std::string part = pending.front();
        pending.erase(pending.begin());
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (position.empty())
                return LinkEnd::Outside;
            position.pop_back();
            continue;
        }
        position.push_back(part);
        const std::string here = joined(position);
        const Found found = lookup(here);
        switch (found.kind) {
        case Found::Link:
            position.pop_back();
            if (const LinkEnd end = expand(found); end != LinkEnd::Inside)
                return end;
            break;
        case Found::Unreadable:
            return LinkEnd::Outside;
        case Found::Nothing:
        case Found::Other:
            break;
        }
    }
    return LinkEnd::Inside;
}

} // namespace TreeRules
