#ifndef UTF8TEXT_H
#define UTF8TEXT_H

#include <QString>

class ZUVRingBuffer;

// The text of length bytes of UTF-8 held in a byte queue from pos, up to the first NUL byte: the
// same text that QString::fromUtf8 gives for those bytes (a byte order mark at the start dropped,
// each fault replaced as it replaces it), decoded straight from the queue's pieces into the
// string, without first joining them.
// The range must lie within the queue; a length of 0 or less gives a null string.
QString utf8Text(const ZUVRingBuffer &bytes, int pos, int length);

#endif // UTF8TEXT_H
