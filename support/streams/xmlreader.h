#ifndef XMLREADER_H
#define XMLREADER_H

#include "messageframer.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// The reader a device-based stream owns: fed the bytes that arrived, asked for the complete
// messages among them. Bytes before the first message are reported as initial data, piece by
// piece as they arrive. A message that grows beyond the largest size allowed (the setting
// MAX_MESSAGE_SIZE, 256 MiB unless set) makes the reader emit error() once and take nothing more.
class XmlReader : public QObject
{
    Q_OBJECT

public:
    // The size limit is defaultMaxMessageSize(), read when the reader is made.
    explicit XmlReader(QObject *parent = nullptr);
    // The largest message accepted, in bytes: MAX_MESSAGE_SIZE when it is a positive number,
    // the default otherwise.
    static int defaultMaxMessageSize();

    // Whether a complete message waits. Junk met on the way is logged at debug level and let go;
    // a waiting message beyond the limit emits error() and gives false.
    bool hasMessage();
    // The next complete message; a null string when there is none (and for an empty message).
    QString readMessage();
    // Bytes held, for tests of the bounds.
    int bufferedBytes() const { return framer.held(); }

public Q_SLOTS:
    // Takes received bytes; may emit initialData() and error() before it returns. Messages wait
    // for readMessage(). Ignored after error().
    // A delivery of 4 KiB or more is kept as it is, not copied; one made by
    // QByteArray::fromRawData must stay valid while the reader holds bytes of it.
    void putBytes(const QByteArray &data);

Q_SIGNALS:
    // Bytes that came before the first message (a child's stray output, say), each piece as it
    // arrives; the reader keeps none of them.
    void initialData(QByteArray data);
    // A message grew beyond the size limit: emitted once, and the reader takes nothing more.
    void error();

private:
    MessageFramer framer;
};

#endif // XMLREADER_H
