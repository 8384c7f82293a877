#ifndef PRIVATEDIRECTORY_H
#define PRIVATEDIRECTORY_H

#include <cstdint>
#include <string>

// The private directory the distribution is unpacked in, removed by cleanUp(): its name in a
// directory held open, so that removing it never depends on a path.
extern int temporaryParent;
extern std::string temporaryName;
extern std::string temporaryDirectory;
// Removes the private directory, if there is one, and the installer's temporary directory
// beside it, and forgets them.
void cleanUp();

// Makes a second private directory beside the private one, for the installer's temporary files
// (TMPDIR): removed with the private directory, what the installer leaves there (the licence
// terms its pager shows) goes even when it had to be killed. Its path, or an empty text.
std::string makeInstallerTemporaryDirectory();

// A directory that openSafePlace() made: the directory that holds it (a descriptor that is the
// caller's to close) and its name there, so that it can be removed again without a path.
struct MadeDirectory
{
    int parent = -1;
    std::string name;
};

// Opens directory (following links as the user named it, but only links of the user's or
// root's in directories nobody else can change) and checks the directories it really lies in,
// through the descriptor, up to the root: each must belong to us or to root, and one that
// others may write must be sticky, so that nobody else can rename or replace what we make there
// between our unpacking and the installer's start. The descriptor, and the directory's real path
// in resolved; -1 with the reason in why otherwise. With made, a missing last component is made
// (as mkdir would, the umask applying), and made says so.
int openSafePlace(const std::string &directory, std::string *resolved, std::string *why,
                  MadeDirectory *made = nullptr);

// Makes a new directory below parent with a name from prefix and six random characters, mode
// 0700; its name in name and an open descriptor of it, or -1.
int makePrivateDirectory(int parent, const char *prefix, std::string *name);

// Whether the file system that holds directory has room for need bytes (0: nothing to check);
// otherwise the reason, with both figures, in why. shown: the directory as the user named it.
bool roomFor(int directory, std::uint64_t need, const std::string &shown, std::string *why);

// Makes the private directory: under TMPDIR (else /tmp), or, where programs cannot run there,
// others could change it or there is no room for need bytes, beside the file, or in the home
// directory. Returns its descriptor.
int makeTemporaryDirectory(const std::string &selfPath, std::uint64_t need);

#endif // PRIVATEDIRECTORY_H
