#ifndef UNPACKING_H
#define UNPACKING_H

#include "payloadreader.h"
#include "selfcheck.h"
#include "treecheck.h"
#include "treewriter.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// The names, printed only once the whole file has proved sound and would unpack.
class ListSink : public TreeCheck
{
public:
    bool entry(const PayloadEntry &entry) override
    {
        if (!TreeCheck::entry(entry))
            return false;
        names.push_back(entry.type == PayloadEntry::Directory ? entry.path + "/" : entry.path);
        return true;
    }
    std::vector<std::string> names;
};

// The umask the process runs with (reading it means setting it; it is set back at once).
mode_t currentUmask();

// Unpacks into the directory root (new and ours). Says what failed. With movedLater, the
// top-level directories are left open to their owner for the move (TreeWriter::finishTopLevel).
PayloadResult unpack(int fd, const std::string &name, const Layout &layout, int root,
                     const std::string &shownAs, mode_t mask, std::unique_ptr<TreeWriter> &writer,
                     bool movedLater = false);

// --extract: unpacks into target (made if missing) through a staging directory below it, and
// moves the top-level names in once the whole file proved sound. Returns the exit status.
int extractInto(int fd, const std::string &name, const Layout &layout, std::string target);

#endif // UNPACKING_H
