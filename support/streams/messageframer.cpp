#include "messageframer.h"

#include "utf8text.h"

#include <QIODevice>
#include <QPointer>
#include <QtDebug>

#include <cstring>

using namespace MessageFraming;

namespace {

const QByteArray start(startTag, startTagSize);
const QByteArray end(endTag, endTagSize);

} // namespace

void MessageFraming::writeMessage(QIODevice *device, const QString &message)
{
    if (!device || !device->isOpen())
        return;
    // Encoded once, searched as bytes (the tag is ASCII); a large message is handed over in
    // three writes without joining: a message of megabytes is not copied again for its tags.
    QByteArray body = withoutEndTags(message.toUtf8());
    // A small message goes in one write: over TLS every write becomes a record of its own.
    if (body.size() < 64 * 1024) {
        body.prepend(startTag, startTagSize);
        body.append(endTag, endTagSize);
        device->write(body);
        return;
    }
    // A write that fails can end the stream, and the stream's end can close or delete the
    // device: each part goes only to a device that is still there and open.
    const QPointer<QIODevice> alive(device);
    device->write(startTag, startTagSize);
    if (alive && alive->isOpen())
        device->write(body);
    if (alive && alive->isOpen())
        device->write(endTag, endTagSize);
}

QByteArray MessageFraming::withoutEndTags(const QByteArray &body)
{
    static constexpr char closing[] = "</ZUV_MESSAGE";
    constexpr int closingSize = sizeof(closing) - 1;
    const char *const data = body.constData();
    const int size = body.size();
    if (!::memmem(data, size_t(size), closing, closingSize))
        return body;

    // Where the sequence lies decides how it is broken. The scan knows only what changes the
    // meaning of "&lt;": CDATA sections, comments and processing instructions. A text that is
    // not well-formed may be judged wrongly, but the sequence goes in every case.
    enum Context { Markup, CData, Comment, Instruction };
    const auto at = [&](int i, const char *what, int n) {
        return i + n <= size && std::memcmp(data + i, what, size_t(n)) == 0;
    };
    // "</ZUV_MESSAGES>" closes another element and ends no message: only the tag's name
    // followed by something that cannot continue a name (">", a space, the body's end) is
    // broken.
    const auto continuesName = [&](int i) {
        if (i >= size)
            return false;
        const uchar next = uchar(data[i]);
        return next >= 0x80 || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                (next >= '0' && next <= '9') || next == '_' || next == '-' || next == '.' ||
                next == ':';
    };
    QByteArray out;
    out.reserve(size + 64);
    Context context = Markup;
    int copied = 0;
    int i = 0;
    while (i < size) {
        const char c = data[i];
        if (c != '<' && c != ']' && c != '-' && c != '?') {
            ++i;
            continue;
        }
        if (c == '<' && at(i, closing, closingSize) && !continuesName(i + closingSize)) {
            out.append(data + copied, i - copied);
            out.append(context == CData ? "<]]><![CDATA[" : "&lt;");
            i += 1;
            copied = i;
            continue;
        }
        int skip = 1;
        switch (context) {
        case Markup:
            if (at(i, "<![CDATA[", 9)) {
                context = CData;
                skip = 9;
            } else if (at(i, "<!--", 4)) {
                context = Comment;
                skip = 4;
            } else if (at(i, "<?", 2)) {
                context = Instruction;
                skip = 2;
            }
            break;
        case CData:
            if (at(i, "]]>", 3)) {
                context = Markup;
                skip = 3;
            }
            break;
        case Comment:
            if (at(i, "-->", 3)) {
                context = Markup;
                skip = 3;
            }
            break;
        case Instruction:
            if (at(i, "?>", 2)) {
                context = Markup;
                skip = 2;
            }
            break;
        }
        i += skip;
    }
    out.append(data + copied, size - copied);
    return out;
}

QByteArray MessageFraming::shown(const QByteArray &bytes)
{
    constexpr int limit = 256;
    QByteArray text;
    const int count = qMin(bytes.size(), limit);
    for (int i = 0; i < count; ++i) {
        const uchar c = uchar(bytes.at(i));
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += char(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            text += "\\x";
            text += hex[c >> 4];
            text += hex[c & 15];
        }
    }
    if (bytes.size() > limit)
        text += "... (" + QByteArray::number(bytes.size()) + " bytes)";
    return text;
}

MessageFramer::MessageFramer(bool reportsInitialData, int maxMessageSize)
    : reportsInitialData(reportsInitialData),
      // Offsets are ints: a buffer must stay well below 2 GiB.
      maxMessageSize(qBound(1, maxMessageSize, 1 << 30))
{ }

int MessageFramer::partialStartTag() const
{
    const int size = buffer.size();
    const QByteArray tail = buffer.mid(size - qMin(startTagSize - 1, size));
    for (int n = tail.size(); n > 0; --n)
        if (std::memcmp(tail.constData() + tail.size() - n, startTag, size_t(n)) == 0)
            return n;
    return 0;
}

void MessageFramer::dropFront(int n)
{
    if (n <= 0)
        return;
    buffer.skip(n);
    scanFrom = qMax(0, scanFrom - n);
    if (endPos >= 0)
        endPos = endPos >= n ? endPos - n : -1;
    if (startPos >= 0)
        startPos = startPos >= n ? startPos - n : -1;
    startScanFrom = qMax(0, startScanFrom - n);
}

void MessageFramer::append(const QByteArray &bytes)
{
    if (hasFailed || bytes.isEmpty())
        return;
    // Far beyond any message allowed: no queue holds that much.
    if (!buffer.append(bytes)) {
        fail();
        return;
    }
    if (startPos < 0) {
        startPos = buffer.indexOf(start, startScanFrom);
        if (startPos < 0)
            startScanFrom = qMax(0, buffer.size() - (startTagSize - 1));
    }
    const bool initial = reportsInitialData && !firstMessageRead;
    if (initial) {
        // Reported, then let go: a child that prints for ever before it speaks costs nothing.
        const int leading = startPos >= 0 ? startPos : buffer.size() - partialStartTag();
        if (leading > 0) {
            const QByteArray data = buffer.mid(0, leading);
            dropFront(leading);
            if (onInitialData)
                onInitialData(data);
        }
    } else {
        dropLongJunk();
    }
    checkSize();
}

void MessageFramer::dropLongJunk()
{
    // A long run of junk, before a start tag or with none in sight: logged with its length and
    // let go now, rather than held until the message behind it is taken.
    if (startPos < 0 ? buffer.size() <= junkLimit : startPos <= junkLimit)
        return;
    const int leading = startPos >= 0 ? startPos : buffer.size() - partialStartTag();
    qDebug("Junk in input: %s", shown(buffer.mid(0, leading)).constData());
    dropFront(leading);
}

void MessageFramer::checkSize()
{
    // The body so far, not counting what may be the first 13 bytes of its end tag.
    if (startPos < 0 ||
        buffer.size() - startPos - startTagSize <= maxMessageSize + endTagSize - 1 || hasMessage())
        return;
    fail();
}

void MessageFramer::fail()
{
    if (hasFailed)
        return;
    hasFailed = true;
    buffer.clear();
    scanFrom = 0;
    endPos = startPos = -1;
    startScanFrom = 0;
    if (onTooLarge)
        onTooLarge();
}

bool MessageFramer::hasMessage()
{
    // Runs of end tags without start tags are logged as one junk line, not one line each.
    QByteArray junkShown;
    qint64 junkBytes = 0;
    const auto logJunk = [&] {
        if (junkBytes > 0)
            qDebug("Junk in input: %s",
                   (shown(junkShown) +
                    (junkBytes > junkShown.size()
                             ? "... (" + QByteArray::number(junkBytes) + " bytes)"
                             : QByteArray()))
                           .constData());
    };
    const bool found = findMessage(&junkShown, &junkBytes);
    logJunk();
    return found;
}

bool MessageFramer::findMessage(QByteArray *junkShown, qint64 *junkBytes)
{
    while (!hasFailed) {
        if (endPos >= 0)
            return true;
        const int size = buffer.size();
        if (scanFrom >= size - startTagSize)
            return false;
        endPos = buffer.indexOf(end, scanFrom);
        if (endPos < 0) {
            scanFrom = qMax(0, size - startTagSize);
            return false;
        }
        // Only a start tag before the end tag makes a message; without one, everything up to
        // and including the end tag is junk, and the search goes on behind it.
        if (startPos < 0 || startPos > endPos - startTagSize) {
            const int junk = endPos + endTagSize;
            if (junkShown->size() < 256)
                *junkShown += buffer.mid(0, qMin(junk, 256 - junkShown->size()));
            *junkBytes += junk;
            endPos = -1;
            // A start tag behind the end tag keeps its place; without one the search goes on
            // from where it stopped, not from the front: a peer that sends end tag after end tag
            // must not make every one of them cost a scan of everything behind it.
            dropFront(junk);
            scanFrom = 0;
            if (startPos < 0) {
                startPos = buffer.indexOf(start, startScanFrom);
                if (startPos < 0)
                    startScanFrom = qMax(0, buffer.size() - (startTagSize - 1));
            }
            continue;
        }
        // Complete, but too large: arriving whole in one piece is no way past the limit.
        if (endPos - startPos - startTagSize > maxMessageSize) {
            fail();
            return false;
        }
        return true;
    }
    return false;
}

QString MessageFramer::takeMessage()
{
    if (!hasMessage())
        return QString();
    const bool initial = reportsInitialData && !firstMessageRead;
    const int leading = startPos + startTagSize;
    // Before the first message the leading bytes were initial data; after it, up to 13 stray
    // bytes go silently and more are logged with the start tag behind them.
    if (startPos > startTagSize && !initial)
        qDebug("Junk in input: %s", shown(buffer.mid(0, leading)).constData());
    // Decoded where it lies, up to its first NUL byte (the text was meant to end there).
    QString message = utf8Text(buffer, leading, endPos - leading);
    buffer.skip(endPos + endTagSize);
    firstMessageRead = true;
    scanFrom = 0;
    endPos = -1;
    startPos = buffer.indexOf(start, 0);
    startScanFrom = startPos >= 0 ? 0 : qMax(0, buffer.size() - (startTagSize - 1));
    // What came behind this message in the same delivery meets the limits now, not with the
    // next delivery, which may never come.
    dropLongJunk();
    checkSize();
    return message;
}
