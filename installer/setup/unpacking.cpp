#include "unpacking.h"

#include "messages.h"
#include "privatedirectory.h"
#include "supervision.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

mode_t currentUmask()
{
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

PayloadResult unpack(int fd, const std::string &name, const Layout &layout, int root,
                     const std::string &shownAs, mode_t mask, std::unique_ptr<TreeWriter> &writer,
                     bool movedLater)
{
    writer = std::make_unique<TreeWriter>(root, mask);
    writer->setStopFlag(&caughtSignal);
    if (movedLater)
        writer->keepTopLevelOpen();
    PayloadResult result = readPayload(fd, name, layout, *writer, "Checking and unpacking");
    // What the writer finds at the end (a link that leads out) is the archive's fault.
    if (result == PayloadResult::Good && !writer->finish()) {
        if (caughtSignal) {
            result = PayloadResult::Interrupted;
        } else if (writer->systemFailure()) {
            result = PayloadResult::Failed;
        } else {
            madeWrong(name, writer->error().c_str());
            result = PayloadResult::Damaged;
        }
    }
    if (result == PayloadResult::Failed && writer->systemFailure())
        say("can't unpack into \"%s\": %s.", shownAs.c_str(), writer->error().c_str());
    return result;
}

int extractInto(int fd, const std::string &name, const Layout &layout, std::string target)
{
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    // The directory, and every one it lies in, must be the user's or root's and closed to
    // others (or sticky): files put where somebody else can write could be replaced, or the
    // unpacked tree swapped for one of the user's own directories, before anything else happens.
    // The same holds for every link on the way to it: another user's link would decide where
    // the files go.
    std::string resolved, why;
    MadeDirectory made;
    const int to = openSafePlace(target, &resolved, &why, &made);
    // Made by us, it goes again when nothing is extracted.
    const auto removeMade = [&made]() {
        if (made.parent < 0)
            return;
        ::unlinkat(made.parent, made.name.c_str(), AT_REMOVEDIR);
        ::close(made.parent);
        made.parent = -1;
    };
    if (to < 0 || !roomFor(to, layout.unpackedBytes, target, &why)) {
        say("%s; nothing was extracted.", why.c_str());
        if (to >= 0)
            ::close(to);
        removeMade();
        return 1;
    }
    // Unpacked below the target first and moved into it once the whole file proved sound, so
    // that a damaged file leaves nothing behind.
    std::string staging;
    const int root = makePrivateDirectory(to, ".orvex-setup.", &staging);
    if (root < 0) {
        say("can't write into \"%s\": %s.", target.c_str(), std::strerror(errno));
        ::close(to);
        removeMade();
        return 1;
    }
    temporaryParent = ::dup(to);
    temporaryName = staging;
    temporaryDirectory = resolved + "/" + staging;
    const auto giveUp = [&]() {
        cleanUp();
        ::close(to);
        removeMade();
    };
    std::unique_ptr<TreeWriter> writer;
    const PayloadResult result =
            unpack(fd, name, layout, root, target, currentUmask(), writer, true);
    if (result == PayloadResult::Interrupted) {
        ::close(root);
        giveUp();
        endBySignal(caughtSignal);
    }
    if (result != PayloadResult::Good) {
        ::close(root);
        giveUp();
        return 1;
    }
    bool ok = true;
    for (const std::string &top : writer->topLevelNames()) {
        struct stat existing;
        if (ok && ::fstatat(to, top.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            say("\"%s/%s\" exists already; nothing was extracted.", target.c_str(), top.c_str());
            ok = false;
        }
    }
    std::size_t moved = 0;
    for (const std::string &top : writer->topLevelNames()) {
        if (!ok)
            break;
        if (::renameat2(root, top.c_str(), to, top.c_str(), RENAME_NOREPLACE) != 0) {
            say("can't move \"%s\" into \"%s\": %s.", top.c_str(), target.c_str(),
                std::strerror(errno));
            ok = false;
            break;
        }
        ++moved;
    }
    // The top-level directories get their modes once moved: one closed to its owner could not
    // have been moved.
    if (ok && !writer->finishTopLevel(to)) {
        say("%s.", writer->error().c_str());
        ok = false;
    }
    // What was moved already goes back, so that a failure leaves the directory as it was.
    if (!ok)
        for (std::size_t i = 0; i < moved; ++i)
            ::renameat2(to, writer->topLevelNames()[i].c_str(), root,
                        writer->topLevelNames()[i].c_str(), RENAME_NOREPLACE);
    ::close(root);
    if (!ok) {
        giveUp();
        return 1;
    }
    cleanUp();
    ::close(to);
    if (made.parent >= 0)
        ::close(made.parent);
    const std::string shown = printableName(resolved);
    std::printf("Extracted the distribution into \"%s\". Start \"%s/orvex-installer\" with a "
                "display, or \"%s/orvex-install\" without one.\n",
                shown.c_str(), shown.c_str(), shown.c_str());
    return 0;
}
