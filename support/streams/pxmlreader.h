#ifndef PXMLREADER_H
#define PXMLREADER_H

#include "messageframer.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// The pushing reader: fed bytes, it emits every message they complete, before putData()
// returns. It knows no initial data: bytes before the first message are junk like any other. A
// message beyond the largest size allowed makes it emit error() once and take nothing more.
class PXmlReader : public QObject
{
    Q_OBJECT

public:
    // Its size limit is XmlReader::defaultMaxMessageSize(), read when the reader is made.
    PXmlReader();
    // Bytes received and not yet handed out as messages (for tests of the bounds).
    int bufferedBytes() const { return framer.held(); }

public Q_SLOTS:
    // Emits getXml() for each message the bytes complete, inside this call: a handler must not
    // delete the reader. Ignored after error().
    // A delivery of 4 KiB or more is kept as it is, not copied; one made by
    // QByteArray::fromRawData must stay valid while the reader holds bytes of it.
    void putData(const QByteArray &data);

Q_SIGNALS:
    // One complete message, decoded as UTF-8 up to its first NUL byte; an empty one comes null.
    void getXml(QString xml);
    // A message grew beyond the size limit: emitted once, and the reader takes nothing more.
    void error();

private:
    MessageFramer framer;
};

#endif // PXMLREADER_H
