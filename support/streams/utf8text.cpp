#include "utf8text.h"

#include "zuvringbuffer.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Only well-formed UTF-8 is decoded here. The first fault of any kind hands the whole text to
// QString::fromUtf8, so that how faults are replaced is Qt's alone and never a second opinion.
class Decoder
{
public:
    enum Status { More, Nul, Fault };

    explicit Decoder(ushort *out) : out(out) { }

    // Decodes one piece; a sequence cut by the end of the piece is finished with the next.
    Status piece(const uchar *at, const uchar *stop)
    {
        while (carried > 0 && at < stop) {
            carry[carried++] = *at++;
            const Status status = sequence(carry, carry + carried, true);
            if (status != More)
                return status;
        }
        while (at < stop) {
            at = ascii(at, stop);
            if (at == stop)
                break;
            const uchar *next = at;
            const Status status = sequenceAt(&next, stop);
            if (status == Nul || status == Fault)
                return status;
            if (next == at) {
                // Cut by the end of the piece: kept until the next one.
                carried = int(stop - at);
                std::memcpy(carry, at, size_t(carried));
                return More;
            }
            at = next;
        }
        return More;
    }

    // Whether the text ended in the middle of a sequence.
    bool cut() const { return carried > 0; }
    ushort *end() const { return out; }

private:
    // Copies plain ASCII as far as it goes; stops at the first NUL or non-ASCII byte.
    const uchar *ascii(const uchar *at, const uchar *stop)
    {
        ushort *to = out;
#ifdef __SSE2__
        const __m128i zero = _mm_setzero_si128();
        while (stop - at >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
            if (_mm_movemask_epi8(_mm_or_si128(bytes, _mm_cmpeq_epi8(bytes, zero))))
                break;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 8), _mm_unpackhi_epi8(bytes, zero));
            at += 16;
            to += 16;
        }
#endif
        while (at < stop && uchar(*at - 1) < 0x7f)
            *to++ = *at++;
        out = to;
        return at;
    }

    // The sequence at *at: decoded and passed (More), or left where it is when the piece ends
    // before it does.
    Status sequenceAt(const uchar **at, const uchar *stop)
    {
        const Status status = sequence(*at, stop, false);
        if (status == More && consumed > 0)
            *at += consumed;
        return status;
    }

    // Decodes the one sequence that begins at from, when all of it lies before stop. consumed:
    // its length, or 0 when it is cut. carriedBytes: from is the carry, to be emptied on success.
    Status sequence(const uchar *from, const uchar *stop, bool carriedBytes)
    {
        consumed = 0;
        const uchar lead = from[0];
        if (lead == 0)
            return Nul;
        if (lead < 0x80) {
            *out++ = lead;
            consumed = 1;
        } else {
            int length;
            uchar low = 0x80;
            uchar high = 0xbf;
            if (lead >= 0xc2 && lead <= 0xdf) {
                length = 2;
            } else if (lead >= 0xe0 && lead <= 0xef) {
                length = 3;
                if (lead == 0xe0)
                    low = 0xa0; // overlong below
                else if (lead == 0xed)
                    high = 0x9f; // surrogates above
            } else if (lead >= 0xf0 && lead <= 0xf4) {
                length = 4;
                if (lead == 0xf0)
                    low = 0x90; // overlong below
                else if (lead == 0xf4)
                    high = 0x8f; // beyond U+10FFFF above
            } else {
                return Fault;
            }
            const int available = int(qMin<qint64>(stop - from, length));
            for (int i = 1; i < available; ++i) {
                const uchar byte = from[i];
                if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xbf))
                    return Fault;
            }
            if (available < length)
                return More;
            uint code = lead & (0x7f >> length);
            for (int i = 1; i < length; ++i)
                code = code << 6 | (from[i] & 0x3f);
            if (code >= 0x10000) {
                *out++ = ushort(0xd800 + ((code - 0x10000) >> 10));
                *out++ = ushort(0xdc00 + (code & 0x3ff));
            } else {
                *out++ = ushort(code);
            }
            consumed = length;
        }
        if (carriedBytes)
            carried = 0;
        return More;
    }

    ushort *out;
    uchar carry[4];
    int carried = 0;
    int consumed = 0;
};

} // namespace

QString utf8Text(const ZUVRingBuffer &bytes, int pos, int length)
{
    if (length <= 0)
        return QString();
    // Never more UTF-16 units than bytes: a unit takes at least one byte, a pair four.
    QString text(length, Qt::Uninitialized);
    ushort *const start = reinterpret_cast<ushort *>(text.data());
    Decoder decoder(start);
    Decoder::Status status = Decoder::More;
    bytes.forEachPiece(pos, length, [&](const char *piece, int count) {
        if (status == Decoder::More)
            status = decoder.piece(reinterpret_cast<const uchar *>(piece),
                                   reinterpret_cast<const uchar *>(piece) + count);
    });
    if (status == Decoder::Fault || (status == Decoder::More && decoder.cut())) {
        // Let go first: a long text with a fault at its end must not be held twice over.
        text = QString();
        const QByteArray joined = bytes.mid(pos, length);
        const int nul = joined.indexOf('\0');
        return QString::fromUtf8(joined.constData(), nul >= 0 ? nul : joined.size());
    }
    text.truncate(int(decoder.end() - start));
    // A byte order mark at the start is not part of the text, as fromUtf8 has it.
    if (!text.isEmpty() && text.at(0) == QChar(0xfeff))
        text.remove(0, 1);
    return text;
}
