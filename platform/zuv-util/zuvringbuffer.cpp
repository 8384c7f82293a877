#include "zuvringbuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>

ZUVRingBuffer::ZUVRingBuffer(int blockSize) : blockSize(blockSize > 0 ? blockSize : 4096) { }

bool ZUVRingBuffer::append(const QByteArray &bytes)
{
    if (bytes.size() < blockSize)
        return append(bytes.constData(), bytes.size());
    if (bytes.size() > INT_MAX - size())
        return false;
    // Large enough to stand alone: kept as it is, without a copy, unless it holds much more
    // room than bytes (QIODevice::readAll() leaves tens of kilobytes behind a few), which
    // would stay allocated for as long as a byte of it is queued.
    const QByteArray piece = bytes.capacity() - bytes.size() > bytes.size() / 8
            ? QByteArray(bytes.constData(), bytes.size())
            : bytes;
    back += piece.size();
    pieces.push_back({piece, back});
    lastIsBlock = false;
    return true;
}

bool ZUVRingBuffer::append(const char *bytes, int length)
{
    if (length > INT_MAX - size())
        return false;
    while (length > 0) {
        if (!lastIsBlock || pieces.back().bytes.size() == pieces.back().bytes.capacity()) {
            QByteArray block;
            block.reserve(qMax(blockSize, length));
            pieces.push_back({block, back});
            lastIsBlock = true;
        }
        Piece &last = pieces.back();
        const int count = qMin(length, last.bytes.capacity() - last.bytes.size());
        // Within the room reserved: no reallocation, so views handed out stay valid.
        last.bytes.append(bytes, count);
        last.end += count;
        back += count;
        bytes += count;
        length -= count;
    }
    return true;
}

ZUVRingBuffer::Pieces::const_iterator ZUVRingBuffer::findPiece(qint64 position) const
{
    return std::upper_bound(pieces.begin(), pieces.end(), position,
                            [](qint64 at, const Piece &piece) { return at < piece.end; });
}

int ZUVRingBuffer::indexOf(const QByteArray &pattern, int from) const
{
    const int held = size();
    if (from < 0)
        from = 0;
    if (from > held)
        return -1;
    const int length = pattern.size();
    if (length == 0)
        return from;
    if (held - from < length)
        return -1;
    const char *const wanted = pattern.constData();
    qint64 at = front + from;
    // Mostly the readers look within the last piece, where a plain search does.
    const Piece &last = pieces.back();
    const qint64 lastBegin = last.end - last.bytes.size();
    if (at >= lastBegin) {
        const char *const bytes = last.bytes.constData();
        const void *found =
                ::memmem(bytes + (at - lastBegin), size_t(back - at), wanted, size_t(length));
        return found ? int(lastBegin + (static_cast<const char *>(found) - bytes) - front) : -1;
    }
    QByteArray window;
    for (auto piece = pieceAt(at); piece != pieces.end(); ++piece) {
        // Occurrences within this piece.
        const qint64 begin = piece->end - piece->bytes.size();
        const char *const bytes = piece->bytes.constData();
        const void *found =
                ::memmem(bytes + (at - begin), size_t(piece->end - at), wanted, size_t(length));
        if (found)
            return int(begin + (static_cast<const char *>(found) - bytes) - front);
        // Occurrences that start in its last length - 1 bytes and go on into the next pieces:
        // searched in a copy of those bytes and the length - 1 behind them.
        if (piece + 1 == pieces.end())
            break;
        const qint64 straddleFrom = qMax(at, piece->end - (length - 1));
        const qint64 straddleTo = qMin(back, piece->end + (length - 1));
        if (straddleTo - straddleFrom >= length) {
            window.resize(int(straddleTo - straddleFrom));
            copyTo(window.data(), int(straddleFrom - front), window.size());
            const int in = window.indexOf(pattern);
            if (in >= 0)
                return int(straddleFrom + in - front);
        }
        at = piece->end;
    }
    return -1;
}

void ZUVRingBuffer::copyTo(char *destination, int pos, int length) const
{
    forEachPiece(pos, length, [&destination](const char *bytes, int count) {
        std::memcpy(destination, bytes, size_t(count));
        destination += count;
    });
}

QByteArray ZUVRingBuffer::mid(int pos, int length) const
{
    const int held = size();
    if (pos < 0 || pos >= held || length == 0)
        return QByteArray();
    if (length < 0 || length > held - pos)
        length = held - pos;
    QByteArray bytes(length, Qt::Uninitialized);
    copyTo(bytes.data(), pos, length);
    return bytes;
}

QByteArray ZUVRingBuffer::read(int n)
{
    const QByteArray bytes = mid(0, qMax(n, 0));
    skip(bytes.size());
    return bytes;
}

void ZUVRingBuffer::skip(int n)
{
    if (n <= 0)
        return;
    if (n >= size()) {
        clear();
        return;
    }
    front += n;
    while (pieces.front().end <= front)
        pieces.pop_front();
}

void ZUVRingBuffer::clear()
{
    // A block of our own is kept for the next bytes, so that a queue that fills and empties
    // again and again does not allocate each time; a large piece goes.
    const bool keep = lastIsBlock && pieces.back().bytes.capacity() <= blockSize;
    if (keep) {
        QByteArray block = pieces.back().bytes;
        pieces.clear();
        block.resize(0);
        pieces.push_back({block, back});
    } else {
        pieces.clear();
        lastIsBlock = false;
    }
    front = back;
}

int ZUVRingBuffer::allocated() const
{
    qint64 room = 0;
    for (const Piece &piece : pieces)
        room += piece.bytes.capacity();
    return int(qMin<qint64>(room, INT_MAX));
}

const char *ZUVRingBuffer::readPointer() const
{
    if (isEmpty())
        return nullptr;
    const auto piece = pieceAt(front);
    return piece->bytes.constData() + (front - (piece->end - piece->bytes.size()));
}

int ZUVRingBuffer::nextBlockSize() const
{
    return isEmpty() ? 0 : int(pieceAt(front)->end - front);
}
