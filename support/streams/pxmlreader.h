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
    PXmlReader();
    int bufferedBytes() const { return framer.held(); }

public Q_SLOTS:
    // A delivery of 4 KiB or more is kept as it is, not copied; one made by
    // QByteArray::fromRawData must stay valid while the reader holds bytes of it.
    void putData(const QByteArray &data);

Q_SIGNALS:
    void getXml(QString xml);
    void error();

private:
    MessageFramer framer;
};

#endif // PXMLREADER_H
