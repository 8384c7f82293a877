// Arbitrary bytes in arbitrary pieces: the text decoded from the queue is exactly what
// QString::fromUtf8 makes of the bytes before the first NUL.

#include "utf8text.h"
#include "zuvringbuffer.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    // The first byte chooses the piece sizes, the second the block size (small blocks make
    // many pieces of a small delivery too).
    const int step = data[0] + 1;
    const int blockSize = 1 + data[1] % 64;
    const QByteArray input(reinterpret_cast<const char *>(data) + 2, int(size - 2));
    ZUVRingBuffer buffer(blockSize);
    buffer.append("xyz", 3);
    int pieces = 0;
    for (int at = 0; at < input.size();) {
        const int length = qMin(input.size() - at, 1 + (step * ++pieces) % 97);
        if (pieces % 2)
            buffer.append(input.mid(at, length));
        else
            buffer.append(input.constData() + at, length);
        at += length;
    }
    buffer.skip(3);
    const int nul = input.indexOf('\0');
    const QString expected = QString::fromUtf8(input.constData(), nul >= 0 ? nul : input.size());
    if (utf8Text(buffer, 0, input.size()) != expected)
        std::abort();
    return 0;
}
