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
    void putData(const QByteArray &data);

Q_SIGNALS:
    void getXml(QString xml);
    void error();

private:
    MessageFramer framer;
};

#endif // PXMLREADER_H
