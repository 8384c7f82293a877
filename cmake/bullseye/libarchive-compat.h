// Debian 11's libarchive (3.4.3) lacks two things of 3.6 that the archive code uses. This header
// supplies them for the build in the Debian 11 build root, where tools/portable-run.sh includes
// it before every C++ source; the host's build never sees it.
//
// - archive_write_open2() is archive_write_open() with a callback for the end of the writer; the
//   code passes none, so the older call does the same.
// - ARCHIVE_READDISK_NO_SPARSE keeps 3.6's disk reader from looking for holes in files. 3.4 has
//   no such switch and always looks: only the packer (a build tool, never shipped) reads the
//   disk, and a file with holes would be stored with its map of holes, which tar and bsdtar read
//   back as the same file. The distribution's own files have no holes.
#pragma once
#include <archive.h>

#if ARCHIVE_VERSION_NUMBER < 3006000
static inline int archive_write_open2(struct archive *writer, void *clientData,
                                      archive_open_callback *open, archive_write_callback *write,
                                      archive_close_callback *close, decltype(nullptr))
{
    return archive_write_open(writer, clientData, open, write, close);
}
#endif
#ifndef ARCHIVE_READDISK_NO_SPARSE
#define ARCHIVE_READDISK_NO_SPARSE 0
#endif
