#ifndef GZIPWRITER_H
#define GZIPWRITER_H

#include "orderedworkers.h"

#include <QByteArray>

#include <atomic>
#include <cstddef>

// Writes our compressed payload (gzipmembers.h) to a file descriptor, compressed on several
// threads: the data is cut into blocks of GzipMembers::blockBytes, each block is deflated on its
// own on a worker thread into one gzip member, the members are written in order, and the index
// member ends the file. The result is one ordinary gzip file that any gzip reader reads; what
// the independent blocks cost is a few bytes each and the matches that would have reached back
// across a cut, what they buy is inflating on every core at once.
//
// Used from one thread. A failed write is kept (failure()) and makes every later call fail.
class GzipWriter
{
public:
    // stop, when given, lets a write that blocks (a pipe nobody reads) give up on a signal.
    GzipWriter(int fd, const std::atomic<bool> *stop);
    GzipWriter(const GzipWriter &) = delete;
    GzipWriter &operator=(const GzipWriter &) = delete;
    ~GzipWriter();

    bool write(const char *data, std::size_t size);
    // Compresses and writes what is left, then the index with the number of archive entries.
    bool finish(quint64 entries);
    // The error number of the first failure, 0 if none.
    int failure() const { return failed; }

private:
    struct Block
    {
        QByteArray input;
        QByteArray output;
        bool compressed = false;
    };

    void submit();
    // Writes the finished blocks at the front, in order; with wait, waits for the first one.
    bool writeDone(bool wait);
    bool writeBytes(const char *data, std::size_t size);

    const int fd;
    const std::atomic<bool> *const stop;
    int failed = 0;
    QByteArray current;
    quint64 streamBytes = 0;
    quint32 members = 0;
    OrderedWorkers<Block> blocks;
};

#endif // GZIPWRITER_H
