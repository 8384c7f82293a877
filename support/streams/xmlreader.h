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
    explicit XmlReader(QObject *parent = nullptr);
    // The largest message accepted, in bytes: MAX_MESSAGE_SIZE when it is a positive number,
    // the default otherwise.
    static int defaultMaxMessageSize();

    bool hasMessage();
    // The next complete message; a null string when there is none.
    QString readMessage();
    // Bytes held, for tests of the bounds.
    int bufferedBytes() const { return framer.held(); }

public Q_SLOTS:
    // A delivery of 4 KiB or more is kept as it is, not copied; one made by
    // QByteArray::fromRawData must stay valid while the reader holds bytes of it.
    void putBytes(const QByteArray &data);

Q_SIGNALS:
    void initialData(QByteArray data);
    void error();

private:
    MessageFramer framer;
};

#endif // XMLREADER_H
