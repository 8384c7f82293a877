#ifndef ZUVRINGBUFFER_H
#define ZUVRINGBUFFER_H

#include <QByteArray>

#include <deque>

// A growable queue of bytes: appended at the end, searched and copied anywhere, consumed from
// the front. It is held as a row of pieces:
// - a delivery of at least blockSize bytes, appended as a QByteArray, becomes a piece of its own
//   and is shared, not copied, when it holds little room beyond its bytes (like every implicitly
//   shared QByteArray; one made by fromRawData must outlive the queue's use of it, as Qt's rules
//   for raw data say);
// - smaller deliveries, and bytes appended from a pointer, are copied into blocks of blockSize
//   bytes (or one piece of their own size when larger).
// Consuming from the front lets go of each piece as soon as it is used up, so memory stays within
// about the bytes queued plus one block and one delivery. A queue holds at most INT_MAX bytes.
class ZUVRingBuffer
{
public:
    // blockSize: the size of the blocks small appends are copied into (0 or below: 4096).
    explicit ZUVRingBuffer(int blockSize = 4096);

    // Adds the bytes at the end; false, adding nothing, when the queue would hold more than
    // INT_MAX bytes.
    bool append(const QByteArray &bytes);
    bool append(const char *bytes, int length);
    // Offset of the first occurrence of pattern that starts at or after from, or -1; occurrences
    // that straddle pieces are found as well. An empty pattern is found at from, as long as from
    // lies within the queue.
    int indexOf(const QByteArray &pattern, int from = 0) const;
    // A copy of length bytes from pos (length -1: to the end), cut at the end of the queue.
    QByteArray mid(int pos, int length = -1) const;
    // Copies length bytes from pos (which must lie within the queue) to destination.
    void copyTo(char *destination, int pos, int length) const;
    // Removes and returns the first n bytes (all of them when fewer are held).
    QByteArray read(int n);
    // Removes the first n bytes (all of them when fewer are held).
    void skip(int n);
    // Drops every byte; one block of its own (no larger than blockSize) is kept for the next.
    void clear();
    int size() const { return int(back - front); }
    bool isEmpty() const { return back == front; }
    // The room held by the pieces, queued bytes and free space together, for tests of the bounds.
    int allocated() const;

    // The first piece: where it starts and how many bytes it holds (0 when the queue is empty).
    // Valid until the next change.
    const char *readPointer() const;
    int nextBlockSize() const;

    // Calls visit(const char *bytes, int count) for each piece of the length bytes from pos, in
    // order; the range must lie within the queue.
    template<typename Visit> void forEachPiece(int pos, int length, Visit &&visit) const
    {
        if (length <= 0)
            return;
        qint64 at = front + pos;
        const qint64 stop = at + length;
        for (auto piece = pieceAt(at); at < stop; ++piece) {
            const qint64 begin = piece->end - piece->bytes.size();
            const int count = int(qMin(stop, piece->end) - at);
            visit(piece->bytes.constData() + (at - begin), count);
            at += count;
        }
    }

private:
    struct Piece
    {
        QByteArray bytes;
        // Position just past its last byte, counted from the first byte ever appended.
        qint64 end;
    };
    using Pieces = std::deque<Piece>;

    // The piece that holds the byte at the absolute position given, which must be held. Looked
    // for at the back first: the readers look again and again at the last few bytes.
    Pieces::const_iterator pieceAt(qint64 position) const
    {
        const Piece &last = pieces.back();
        return last.end - last.bytes.size() <= position ? pieces.end() - 1 : findPiece(position);
    }
    Pieces::const_iterator findPiece(qint64 position) const;

    Pieces pieces;
    // Absolute positions of the first byte held and of the end.
    qint64 front = 0;
    qint64 back = 0;
    // Whether the last piece is a block of our own, which small appends may fill.
    bool lastIsBlock = false;
    int blockSize;
};

#endif // ZUVRINGBUFFER_H
