// orvex-setup: the program at the front of a self-extracting distribution (a .run file). It
// checks its whole file, unpacks the distribution into a private directory, starts the installer
// (the wizard with a display, the text installer without one) and removes the directory again,
// whatever way the installer ends.
//
// It depends on the C library and zlib only, both linked in, so that it starts on a bare node.

#include "messages.h"
#include "privatedirectory.h"
#include "selfcheck.h"
#include "sha256.h"
#include "supervision.h"
#include "unpacking.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A printf format with two %s, both filled with the name the program was invoked by when --help is
// given.
const char usageText[] =
        "Usage: %s [SETUP OPTION]... [--] [INSTALLER ARGUMENT]...\n"
        "Check this self-extracting distribution of Tavrin Orvex, unpack it into a private\n"
        "temporary directory and start its installer: the wizard when a display is there\n"
        "(DISPLAY is set), the text installer orvex-install otherwise. The temporary directory\n"
        "is removed afterwards, also when the installer is interrupted or fails.\n"
        "\n"
        "Setup options, taken before the installer's arguments:\n"
        "      --check         check the whole file against its checksums, and that it\n"
        "                      would unpack, and stop\n"
        "      --list          list the files of the distribution and stop\n"
        "      --extract DIR   unpack the distribution into DIR and stop, to read it or run\n"
        "                      its installer by hand\n"
        "      --info          show the version, the sizes and the recorded checksum\n"
        "      --help          display this help and exit\n"
        "\n"
        "Everything from the first other argument on, or after \"--\", goes to the installer:\n"
        "try '%s -- --help'. The directory is made under TMPDIR (else /tmp); where programs\n"
        "cannot run there (a noexec mount) or there is not the room, beside this file or in\n"
        "the home directory.\n"
        "\n"
        "Exit status: the installer's; 1 when the file is damaged or could not be unpacked,\n"
        "2 for a wrong setup option.\n";

} // namespace

// Setup options come first and stop at "--" or at the first argument that is not one. The chosen
// action then runs. Exit status is 2 for option errors, 1 when the file is damaged or cannot be
// unpacked, and otherwise the installer's own.
int main(int argc, char *argv[])
{
    // With argc 0 there is no argv[0], so a fixed name stands in. invokedAs points into
    // invokedName, which lives until main returns.
    const std::string invokedName = printableName(argc > 0 ? argv[0] : "orvex-setup");
    const char *invokedAs = invokedName.c_str();
    enum class Action { Install, Check, List, Extract, Info, Help } action = Action::Install;
    std::string extractTo;
    int next = 1;
    // Repeating the same option is accepted. A second, different one ends the program at once with
    // status 2. Install is only the default, so the first option given always passes.
    const auto setAction = [&](Action wanted) {
        if (action != Action::Install && action != wanted) {
            say("give only one of --check, --list, --extract, --info and --help.");
            std::fprintf(stderr, "Try '%s --help' for more information.\n", invokedAs);
            std::exit(2);
        }
        action = wanted;
    };
    // When this loop ends, next indexes the first installer argument. For example, "setup --check
    // foo" breaks at "foo" with next 2, and the check below then refuses it.
    for (; next < argc; ++next) {
        const std::string argument = argv[next];
        if (argument == "--") {
            ++next;
            break;
        }
        if (argument == "--check")
            setAction(Action::Check);
        else if (argument == "--list")
            setAction(Action::List);
        else if (argument == "--info")
            setAction(Action::Info);
        else if (argument == "--help")
            setAction(Action::Help);
        else if (argument == "--extract" || argument.rfind("--extract=", 0) == 0) {
            // Both "--extract DIR" and "--extract=DIR" are accepted; substr(10) skips the ten
            // characters of "--extract=".
            setAction(Action::Extract);
            if (argument == "--extract") {
                // "--extract" given as the last argument has no directory after it.
                if (next + 1 >= argc) {
                    say("--extract needs a directory.");
                    std::fprintf(stderr, "Try '%s --help' for more information.\n", invokedAs);
                    return 2;
                }
                extractTo = argv[++next];
            } else {
                extractTo = argument.substr(10);
            }
            // Catches "--extract=" with nothing after it, and "--extract" followed by an empty
            // argument.
            if (extractTo.empty()) {
                say("--extract needs a directory.");
                std::fprintf(stderr, "Try '%s --help' for more information.\n", invokedAs);
                return 2;
            }
        } else {
            // Any other argument, even one that looks like an option such as "--verbose", ends the
            // setup options and goes, with everything after it, to the installer.
            break;
        }
    }
    // Help is answered before this file is opened, so it works even when the file cannot be read.
    if (action == Action::Help) {
        std::printf(usageText, invokedAs, invokedAs);
        return 0;
    }
    // These actions never start the installer, so any argument left over is a mistake. Under
    // Install, the leftovers are what runInstaller receives.
    if (action != Action::Install && next < argc) {
        say("unexpected argument \"%s\" after a setup option that stops before the installer.",
            argv[next]);
        std::fprintf(stderr, "Try '%s --help' for more information.\n", invokedAs);
        return 2;
    }

    takeSignals();
    saveTerminalModes();
    raiseFileLimit();

    std::string selfPath;
    // On failure errno is still that of the failed open when it is reported.
    const int self = openSelf(invokedAs, &selfPath);
    if (self < 0) {
        say("can't open this program's own file \"%s\": %s.", selfPath.c_str(),
            std::strerror(errno));
        return 1;
    }
    Layout layout;
    if (!readLayout(self, selfPath, &layout))
        return 1;

    // Info trusts the recorded layout without checkStub or the payload checksum. It peeks at the
    // payload's first byte, at offset stubBytes: 0x1f is the first byte of a gzip stream.
    if (action == Action::Info) {
        unsigned char first = 0;
        const bool compressed = readAt(self, &first, 1, layout.stubBytes) && first == 0x1f;
        // Zero means no size was recorded. Info still reports such a file, but every other action
        // refuses it below.
        const std::string unpacked = layout.unpackedBytes > 0
                ? std::to_string(layout.unpackedBytes) + " bytes at most"
                : std::string("not recorded (the file will not unpack: pack it again with "
                              "orvex-pack into a file)");
        std::printf("Tavrin Orvex %s for %s, a self-extracting distribution\n"
                    "File:     %s\n"
                    "Size:     %llu bytes\n"
                    "Program:  %llu bytes\n"
                    "Payload:  %llu bytes (%s)\n"
                    "Unpacked: %s\n"
                    "SHA-256 of the payload: %s\n"
                    "(as recorded in the file; --check verifies the file against it)\n",
                    ORVEX_VERSION, ORVEX_MACHINE, printableName(selfPath).c_str(),
                    static_cast<unsigned long long>(layout.fileBytes),
                    static_cast<unsigned long long>(layout.stubBytes),
                    static_cast<unsigned long long>(layout.payloadBytes),
                    compressed ? "a tar archive, gzip-compressed" : "a tar archive",
                    unpacked.c_str(), Sha256::hex(layout.payloadDigest).c_str());
        return 0;
    }

    // Every action past Info, including Check and List, first needs the stub to pass checkStub.
    if (!checkStub(self, selfPath, layout))
        return 1;
    // The size bounds what is written and is what the free space is checked against; the stub
    // and orvex-pack ship together, and orvex-pack always records it.
    if (layout.unpackedBytes == 0) {
        madeWrong(selfPath,
                  "its record does not say what it unpacks to, which bounds the "
                  "unpacking (pack it again with orvex-pack into a file)");
        return 1;
    }

    // List binds the TreeCheck reference to its ListSink, so one readPayload call serves both
    // actions. finish() makes the checks that need the whole tree; failing them turns a good read
    // into Damaged.
    if (action == Action::Check || action == Action::List) {
        // The same checks of the names as the unpacking makes, without writing: "OK" means that
        // the file would unpack.
        ListSink list;
        TreeCheck names;
        TreeCheck &check = action == Action::List ? list : names;
        PayloadResult result = readPayload(self, selfPath, layout, check, "Checking");
        if (result == PayloadResult::Good && !check.finish()) {
            madeWrong(selfPath, check.error().c_str());
            result = PayloadResult::Damaged;
        }
        // An interrupted read ends the program through the caught signal rather than with status
        // 1.
        if (result == PayloadResult::Interrupted)
            endBySignal(caughtSignal);
        if (result != PayloadResult::Good)
            return 1;
        if (action == Action::List) {
            for (const std::string &name : list.names)
                std::printf("%s\n", printableName(name).c_str());
        } else {
            std::printf("%s: OK\nSHA-256 of the payload: %s\n", printableName(selfPath).c_str(),
                        Sha256::hex(layout.payloadDigest).c_str());
        }
        // A write to standard output that failed, such as to a full disk, gives status 1 instead
        // of a false success.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    if (action == Action::Extract)
        return extractInto(self, selfPath, layout, extractTo);

    // A negative descriptor means failure. The unpacked tree's path is taken from
    // temporaryDirectory from here on.
    const int root = makeTemporaryDirectory(selfPath, layout.unpackedBytes);
    if (root < 0)
        return 1;
    std::unique_ptr<TreeWriter> writer;
    const PayloadResult result =
            unpack(self, selfPath, layout, root, temporaryDirectory, 022, writer);
    writer.reset();
    ::close(root);
    ::close(self);
    if (result == PayloadResult::Interrupted)
        endBySignal(caughtSignal);
    // cleanUp removes whatever was unpacked before the failure.
    if (result != PayloadResult::Good) {
        cleanUp();
        return 1;
    }

    // For example, "/tmp/d/orvex-install" gives installerName "orvex-install": the directory and
    // its slash are cut off.
    const std::string program =
            temporaryDirectory + (displayThere() ? "/orvex-installer" : "/orvex-install");
    struct stat installer;
    const std::string installerName = program.substr(temporaryDirectory.size() + 1);
    // lstat does not follow links, so an installer that is a symbolic link fails the regular-file
    // test below.
    if (::lstat(program.c_str(), &installer) != 0) {
        say("the distribution holds no installer \"%s\".", installerName.c_str());
        cleanUp();
        return 1;
    }
    if (!S_ISREG(installer.st_mode) || ::access(program.c_str(), X_OK) != 0) {
        say("the distribution's installer \"%s\" is not a program that can be run.",
            installerName.c_str());
        cleanUp();
        return 1;
    }
    // The installer's temporary files go with ours, whichever way it ends.
    const std::string installerTemporary = makeInstallerTemporaryDirectory();
    // An empty name means the directory could not be made, with errno telling why.
    if (installerTemporary.empty()) {
        say("can't make a temporary directory beside \"%s\": %s.", temporaryDirectory.c_str(),
            std::strerror(errno));
        cleanUp();
        return 1;
    }
    ::setenv("TMPDIR", installerTemporary.c_str(), 1);
    // Passes argv[next] through argv[argc-1]. The list is empty when next equals argc, which
    // happens when there were no arguments or "--" came last.
    const int status = runInstaller(program, std::vector<char *>(argv + next, argv + argc));
    // Removed before any message below, and before a signal ends the program, so the directory
    // goes in every case that reaches this point.
    cleanUp();
    // The text installer's status for terms it could not ask about: the terms it pointed to
    // were in the directory just removed.
    if (status == 3 && ::isatty(STDIN_FILENO) != 1 && program.size() >= 14 &&
        program.compare(program.size() - 14, 14, "/orvex-install") == 0)
        say("the licence terms are inside \"%s\": read them with \"%s --extract DIR\" (in "
            "DIR/license_terms), then run it again with --accept-license.",
            selfPath.c_str(), selfPath.c_str());
    // Interrupted, as the installer says: ended by the signal we were sent, so that a shell
    // running us stops as well, as it would for any program ended so.
    if (caughtSignal && status >= 128)
        endBySignal(caughtSignal);
    // Any other status, including 128 or more when no signal was caught here, is the installer's
    // own, passed on unchanged.
    return status;
}
