#ifndef PARALLELINFLATER_H
#define PARALLELINFLATER_H

#include "filedescriptor.h"
#include "gzipmembers.h"
#include "orderedworkers.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// Reads one of our own payloads (gzipmembers.h): the tar stream inside, inflated on several
// threads, in order. open() takes only a file whose every member header chains exactly from the
// start of the file to the index at its end, as many as the index says; anything else is left
// to an ordinary gzip reader. What open() cannot see (damaged deflate data, a wrong CRC-32 or
// size, a stream of another length than the index says) ends read() with an error.
//
// Memory stays flat in the archive's size: a few blocks per thread are on their way at a time.
// Used from one thread (the reader's); the inflating happens on threads of its own.
class ParallelInflater
{
public:
    // Takes the descriptor; null when the file is not one of our payloads.
    static std::unique_ptr<ParallelInflater> open(FileDescriptor file);
    ~ParallelInflater();
    ParallelInflater(const ParallelInflater &) = delete;
    ParallelInflater &operator=(const ParallelInflater &) = delete;

    const GzipMembers::Index &index() const { return contents; }
    // The next piece of the tar stream, valid until the next call; 0 at its end, -1 when the
    // payload is damaged (errorText() says how).
    std::int64_t read(const char **data);
    QString errorText() const { return failure; }
    // The text of a payload whose index promises other contents than it holds (translated in
    // the archive reader's context, where it is shown).
    static QString mismatchText();

private:
    struct Job
    {
        QByteArray input;
        QByteArray output;
        bool inflated = false;
    };

    ParallelInflater(FileDescriptor file, const GzipMembers::Index &index, std::int64_t fileBytes);
    // Reads the next members and hands them to the workers, up to the bound of blocks on their
    // way; false (with the failure set) when a member cannot be read whole.
    bool fill();
    void fail(const QString &text);

    FileDescriptor file;
    GzipMembers::Index contents;
    std::int64_t fileBytes = 0;
    std::int64_t nextOffset = 0;
    std::uint64_t nextMember = 0;
    std::uint64_t delivered = 0;
    QString failure;
    std::shared_ptr<Job> current;
    std::vector<std::shared_ptr<Job>> spare;
    std::unique_ptr<OrderedWorkers<Job>> jobs;
};

#endif // PARALLELINFLATER_H
