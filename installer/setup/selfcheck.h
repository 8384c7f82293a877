#ifndef SELFCHECK_H
#define SELFCHECK_H

#include "payloadreader.h"
#include "selfextracting.h"

#include <cstddef>
#include <cstdint>
#include <string>

// This program's own file: the kernel's link to it, else the name it was started by. path
// receives the name used; -1 when it cannot be opened.
int openSelf(const char *argv0, std::string *path);

// What the file's record says of it.
struct Layout
{
    std::uint64_t fileBytes = 0;
    std::uint64_t stubBytes = 0;
    std::uint64_t payloadBytes = 0;
    unsigned char payloadDigest[SelfExtracting::digestBytes] = {};
    unsigned char stubDigest[SelfExtracting::digestBytes] = {};
    // What the payload takes unpacked; 0 when the packer did not say (such a file is refused).
    std::uint64_t unpackedBytes = 0;
};

// Reads the record and compares the file's size with it: a file cut short is found before
// anything is read or written. Prints the reason and returns false otherwise.
bool readLayout(int fd, const std::string &name, Layout *layout);

bool readAt(int fd, unsigned char *buffer, std::size_t size, std::uint64_t at);

// The program part of the file against its digest. Its record is found as the packer found it,
// the first at a multiple of 16, and must be the record this program was loaded with.
bool checkStub(int fd, const std::string &name, const Layout &layout);

enum class PayloadResult { Good, Damaged, Failed, Interrupted };

// Reads the payload once, giving each piece to the digest and to the reader, and compares the
// digest at the end. Says what went wrong unless interrupted.
PayloadResult readPayload(int fd, const std::string &name, const Layout &layout, PayloadSink &sink,
                          const char *activity);

#endif // SELFCHECK_H
