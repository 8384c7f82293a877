#ifndef MESSAGEFRAMER_H
#define MESSAGEFRAMER_H

#include "zuvringbuffer.h"

#include <QByteArray>
#include <QString>

#include <functional>

class QIODevice;

// The wire format of one message: "<ZUV_MESSAGE>", the text as UTF-8, "</ZUV_MESSAGE>".
namespace MessageFraming {
// The two tags, and their lengths in bytes (the terminating NUL not counted).
inline constexpr char startTag[] = "<ZUV_MESSAGE>";
inline constexpr char endTag[] = "</ZUV_MESSAGE>";
inline constexpr int startTagSize = 13;
inline constexpr int endTagSize = 14;

// Writes one message to the device, when it exists and is open, its body made safe by
// withoutEndTags().
void writeMessage(QIODevice *device, const QString &message);

// A message body with no end tag of ZUV_MESSAGE left in it ("</ZUV_MESSAGE" followed by
// anything but a character of a longer name): such text would cut the message short at the
// receiver and let the rest pass as a message of its own. The text and attribute values an
// XML parser reads from the body stay the same: outside a CDATA section the "<" becomes "&lt;";
// inside one, where "&lt;" would be read as it stands, the section is ended after the "<" and a
// new one begun before the "/". (Inside a comment or a processing instruction the "&lt;" stays
// as written: they carry no content.) A body without the sequence comes back as it is.
QByteArray withoutEndTags(const QByteArray &body);

// The text of a junk or initial-data report: at most the first 256 bytes, control and non-ASCII
// bytes as \xHH, and the whole count when more was cut off.
QByteArray shown(const QByteArray &bytes);
} // namespace MessageFraming

// Cuts a stream of received bytes into message bodies; the reading core of XmlReader and
// PXmlReader. Whatever arrives, it holds bounded memory and looks at each byte a bounded number
// of times:
// - bytes before the first start tag are initial data (when reported) and are let go once
//   reported, keeping only what may begin a start tag;
// - junk between messages is logged when the next message is taken out ("Junk in input: %s",
//   at debug level, for 14 bytes or more), and a run of junk beyond junkLimit is logged and let
//   go at once;
// - an end tag without a start tag before it is junk, up to and including the tag;
// - a message that grows beyond the largest size allowed makes the framer fail for good.
class MessageFramer
{
public:
    // reportsInitialData: bytes before the first message go to onInitialData instead of being
    // junk. maxMessageSize: the largest body accepted, in bytes (kept between 1 and 1 GiB).
    MessageFramer(bool reportsInitialData, int maxMessageSize);

    // Called from append() with the bytes before the first message, piece by piece as they
    // arrive, when initial data is reported; they are let go once handed over.
    std::function<void(const QByteArray &)> onInitialData;
    // Called once, when the framer fails: a message beyond maxMessageSize, or more bytes than a
    // queue can hold. It runs inside append(), hasMessage() or takeMessage().
    std::function<void()> onTooLarge;

    // Queues received bytes; ignored once failed(). A delivery of 4 KiB or more may be kept
    // without a copy (see ZUVRingBuffer). May call onInitialData and onTooLarge before it returns.
    void append(const QByteArray &bytes);
    // Whether a complete message waits. Junk met on the way is logged at debug level and let go;
    // a waiting message beyond the limit fails the framer (onTooLarge) and gives false.
    bool hasMessage();
    // The next body, decoded (up to its first NUL byte); null when there is none. An empty body
    // comes back null as well: ask hasMessage() first to tell the two apart.
    QString takeMessage();
    // True once the framer has failed: everything held was dropped, and nothing more is taken.
    bool failed() const { return hasFailed; }
    // Bytes held, for tests of the bounds.
    int held() const { return buffer.size(); }

    // Junk runs longer than this, with no start tag in sight, are let go as they arrive.
    static constexpr int junkLimit = 64 * 1024;

private:
    int partialStartTag() const;
    void dropFront(int n);
    void checkSize();
    void fail();
    void dropLongJunk();
    // hasMessage() without its logging: the junk it lets go is added to what is shown and counted.
    bool findMessage(QByteArray *junkShown, qint64 *junkBytes);

    ZUVRingBuffer buffer {4096};
    const bool reportsInitialData;
    const int maxMessageSize;
    int scanFrom = 0;
    int endPos = -1;
    // Offset of the first start tag, -1 while none is known; searched for from startScanFrom.
    int startPos = -1;
    int startScanFrom = 0;
    bool firstMessageRead = false;
    bool hasFailed = false;
};

#endif // MESSAGEFRAMER_H
