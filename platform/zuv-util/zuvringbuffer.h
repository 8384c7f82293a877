#ifndef ZUVRINGBUFFER_H
#define ZUVRINGBUFFER_H

#include <QByteArray>

// A growable queue of bytes: appended at the end, searched and copied anywhere, consumed from
// the front. Consuming costs nothing per byte; the room it frees is taken back when the queue
// would otherwise grow, and the room of a burst goes once what is left is small next to it, so
// memory stays within a few times the bytes queued. Offsets are ints: a queue holds less than
// 2 GiB, which its users keep far below.
class ZUVRingBuffer
{
public:
    explicit ZUVRingBuffer(int blockSize = 4096);

    void append(const QByteArray &bytes);
    void append(const char *bytes, int length);
    // Offset of the first occurrence of pattern that starts at or after from, or -1. An empty
    // pattern is found at from, as long as from lies within the queue.
    int indexOf(const QByteArray &pattern, int from = 0) const;
    // A copy of length bytes from pos (length -1: to the end), cut at the end of the queue.
    QByteArray mid(int pos, int length = -1) const;
    // Removes and returns the first n bytes (all of them when fewer are held).
    QByteArray read(int n);
    // Removes the first n bytes (all of them when fewer are held).
    void skip(int n);
    void clear();
    int size() const { return data.size() - head; }
    bool isEmpty() const { return size() == 0; }
    // The room held, queued bytes and free space together, for tests of the bounds.
    int allocated() const { return data.capacity(); }
    // Read-only view of the queued bytes, valid until the next change.
    const char *constData() const { return data.constData() + head; }

private:
    QByteArray data;
    int head = 0;
    int blockSize;
};

#endif // ZUVRINGBUFFER_H
