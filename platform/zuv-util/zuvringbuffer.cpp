#include "zuvringbuffer.h"

#include <cstring>

ZUVRingBuffer::ZUVRingBuffer(int blockSize) : blockSize(blockSize > 0 ? blockSize : 4096) { }

void ZUVRingBuffer::append(const QByteArray &bytes)
{
    append(bytes.constData(), bytes.size());
}

void ZUVRingBuffer::append(const char *bytes, int length)
{
    if (length <= 0)
        return;
    // About to grow: drop the consumed front first, when it is at least as large as what is
    // left (so that moving what is left costs no more than what was consumed, and memory stays
    // within a few times the bytes held); a small front goes with the next growth's copy.
    if (head > 0 && head >= size() && data.size() + length > data.capacity()) {
        data.remove(0, head);
        head = 0;
    }
    data.append(bytes, length);
}

int ZUVRingBuffer::indexOf(const QByteArray &pattern, int from) const
{
    const int held = size();
    if (from < 0)
        from = 0;
    if (from > held)
        return -1;
    if (pattern.isEmpty())
        return from;
    const void *found = ::memmem(constData() + from, size_t(held - from), pattern.constData(),
                                 size_t(pattern.size()));
    return found ? int(static_cast<const char *>(found) - constData()) : -1;
}

QByteArray ZUVRingBuffer::mid(int pos, int length) const
{
    const int held = size();
    if (pos < 0 || pos >= held || length == 0)
        return QByteArray();
    if (length < 0 || length > held - pos)
        length = held - pos;
    return QByteArray(constData() + pos, length);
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
    // The room in front is taken back when the queue is next about to grow (append), not now:
    // moving what is left after every message would copy a message in pieces again and again.
    head += n;
    // But the room a burst left behind goes once what is left is small next to it, or a queue
    // that is never quite empty would keep it for good (and walk through all of it). A few
    // mebibytes stay, which steady traffic in large deliveries uses again and again.
    if (head >= size() && data.capacity() > qMax(4 * size(), 4 << 20)) {
        data = QByteArray(constData(), size());
        head = 0;
    }
}

void ZUVRingBuffer::clear()
{
    // A queue that once held a burst does not keep its room for ever.
    if (data.capacity() > 16 * blockSize)
        data = QByteArray();
    else
        data.resize(0);
    head = 0;
}
