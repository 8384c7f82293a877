#include "qiodevicexmlstream.h"

#include "messageframer.h"
#include "xmlreader.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSslSocket>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <climits>

namespace {

const QString ack = QStringLiteral("<ack/>");
const QString quotaRequest = QStringLiteral("<quotaExceeded/>");

// An empty element with at most one attribute, as the XML writer makes it, without declaration
// or line end (the writer leaves an empty element open until the next token: an empty run of
// text closes it).
QString emptyElement(const QString &name, const QString &attribute = QString(),
                     const QString &value = QString())
{
    QString text;
    QXmlStreamWriter writer(&text);
    writer.writeEmptyElement(name);
    if (!attribute.isNull())
        writer.writeAttribute(attribute, value);
    writer.writeCharacters(QString());
    return text;
}

// A grant's amount: a decimal number beyond the range of int counts as the nearest end of it;
// anything that is not a decimal number grants nothing.
int grantedQuota(const QStringRef &text)
{
    const QStringRef digits = text.trimmed();
    bool ok = false;
    const qlonglong value = digits.toLongLong(&ok);
    if (ok)
        return int(qBound<qlonglong>(INT_MIN, value, INT_MAX));
    const int first = digits.startsWith(QLatin1Char('-')) || digits.startsWith(QLatin1Char('+'));
    if (digits.size() <= first)
        return 0;
    for (int i = first; i < digits.size(); ++i)
        if (digits.at(i) < QLatin1Char('0') || digits.at(i) > QLatin1Char('9'))
            return 0;
    return digits.startsWith(QLatin1Char('-')) ? INT_MIN : INT_MAX;
}

} // namespace

QIODeviceXmlStream::QIODeviceXmlStream(const QString &name, QObject *parent)
    : AbstractXmlStream(name, parent), reader(new XmlReader(this))
{
    connect(reader, &XmlReader::initialData, this, &QIODeviceXmlStream::initialData);
    connect(this, &XmlStream::quotaExceeded, this, &QIODeviceXmlStream::askForMoreQuota);
}

QIODeviceXmlStream::~QIODeviceXmlStream()
{
    QIODeviceXmlStream::close();
}

void QIODeviceXmlStream::setDevices(QIODevice *readDevice, QIODevice *writeDevice)
{
    if (reading)
        disconnect(reading, &QIODevice::readyRead, this, &QIODeviceXmlStream::streamReadyRead);
    if (writing)
        disconnect(writing, &QIODevice::bytesWritten, this,
                   &QIODeviceXmlStream::writeDeviceDrained);
    reading = readDevice;
    writing = writeDevice;
    if (reading)
        connect(reading, &QIODevice::readyRead, this, &QIODeviceXmlStream::streamReadyRead);
    if (writing)
        connect(writing, &QIODevice::bytesWritten, this, &QIODeviceXmlStream::writeDeviceDrained);
}

bool QIODeviceXmlStream::isOpen() const
{
    return reading && reading->isOpen() && writing && writing->isOpen();
}

void QIODeviceXmlStream::writeMessage(const QString &text)
{
    MessageFraming::writeMessage(writing, text);
}

void QIODeviceXmlStream::injectBytes(const QByteArray &bytes)
{
    reader->putBytes(bytes);
}

qint64 QIODeviceXmlStream::unwrittenBytes() const
{
    if (!writing)
        return 0;
    qint64 bytes = writing->bytesToWrite();
    if (const auto *tls = qobject_cast<const QSslSocket *>(writing.data()))
        bytes += tls->encryptedBytesToWrite();
    return bytes;
}

bool QIODeviceXmlStream::backlogged() const
{
    return unwrittenBytes() > controlBacklogLimit;
}

void QIODeviceXmlStream::askForMoreQuota()
{
    writeMessage(quotaRequest);
}

void QIODeviceXmlStream::replenishQuota(int quantum)
{
    sendGrant(quantum == 0 ? this->quantum() : quantum);
}

void QIODeviceXmlStream::sendGrant(int amount)
{
    if (backlogged()) {
        // A grant sets the quota: only the latest one matters.
        grantHeldBack = true;
        heldBackGrant = amount;
        return;
    }
    grantHeldBack = false;
    writeMessage(emptyElement(QStringLiteral("replenishQuota"), QStringLiteral("quota"),
                              QString::number(amount)));
}

void QIODeviceXmlStream::writeDeviceDrained()
{
    if (grantHeldBack && !backlogged())
        sendGrant(heldBackGrant);
}

bool QIODeviceXmlStream::sync()
{
    if (!isOpen())
        return true;
    flush();
    const QDeadlineTimer deadline(syncMsecs);
    // A wait may end after a part was written: wait again until all is out, the time is up, or
    // a wait brings no progress (an error, or a device that cannot wait).
    while (!deadline.hasExpired() && writing && writing->isOpen()) {
        const qint64 before = unwrittenBytes();
        if (before == 0)
            break;
        if (!writing->waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime()))) &&
            unwrittenBytes() >= before)
            break;
    }
    return unwrittenBytes() == 0;
}

void QIODeviceXmlStream::close()
{
    closeHandshake();
    if (reading)
        reading->close();
    if (writing && writing != reading)
        writing->close();
}

void QIODeviceXmlStream::closeHandshake()
{
    if (closing)
        return;
    closing = true;
    if (isOpen())
        writeMessage(closeReason().isNull()
                             ? emptyElement(QStringLiteral("close"))
                             : emptyElement(QStringLiteral("close"), QStringLiteral("reason"),
                                            closeReason()));
    if (sync() && reading) {
        disconnect(reading, &QIODevice::readyRead, this, &QIODeviceXmlStream::streamReadyRead);
        // Until the answer comes, the peer falls silent for the idle time, or the whole wait is
        // over: a peer that keeps talking does not hold us here for ever.
        const QDeadlineTimer deadline(handshakeMsecs);
        bool answered = false;
        while (!answered && isOpen() && !deadline.hasExpired()) {
            if (reading->bytesAvailable() <= 0 &&
                !reading->waitForReadyRead(
                        int(qMin<qint64>(handshakeIdleMsecs, deadline.remainingTime()))))
                break;
            reader->putBytes(readAvailable());
            while (!answered && reader->hasMessage())
                answered = reader->readMessage() == ack;
        }
    }
    closing = false;
}

QByteArray QIODeviceXmlStream::readAvailable()
{
    // Read to the size the device reports: readAll() leaves tens of kilobytes of spare room
    // behind the bytes, which the reader would then copy away.
    const qint64 available = reading->bytesAvailable();
    return available > 0 ? reading->read(qMin<qint64>(available, 1 << 30)) : reading->readAll();
}

void QIODeviceXmlStream::streamReadyRead()
{
    if (!reading || !reading->isOpen())
        return;
    reader->putBytes(readAvailable());
    const bool arrived = reader->hasMessage();
    while (reader->hasMessage())
        streamMessageReceived(reader->readMessage());
    messageArrived = arrived;
}

void QIODeviceXmlStream::streamMessageReceived(const QString &message)
{
    if (message.startsWith(QLatin1String("<close"))) {
        QXmlStreamReader xml(message);
        while (!xml.atEnd()) {
            if (xml.readNext() == QXmlStreamReader::StartElement &&
                xml.name() == QLatin1String("close") &&
                xml.attributes().hasAttribute(QLatin1String("reason")))
                setCloseReason(xml.attributes().value(QLatin1String("reason")).toString());
        }
        if (isOpen() && !backlogged())
            writeMessage(ack);
        return;
    }
    if (message == quotaRequest) {
        emit quotaNeedsReplenishing();
        return;
    }
    if (message.startsWith(QLatin1String("<replenishQuota "))) {
        QXmlStreamReader xml(message);
        while (!xml.atEnd()) {
            if (xml.readNext() == QXmlStreamReader::StartElement &&
                xml.name() == QLatin1String("replenishQuota"))
                setQuota(grantedQuota(xml.attributes().value(QLatin1String("quota"))));
        }
        return;
    }
    AbstractXmlStream::streamMessageReceived(message);
}

bool QIODeviceXmlStream::waitForMessage(int msecs)
{
    if (!reading || !reading->isOpen())
        return false;
    QElapsedTimer timer;
    timer.start();
    // Bytes or whole messages may already be here: read by the device, or left in the reader
    // by a handler that is waiting inside this stream's own delivery loop.
    if (reading->bytesAvailable() > 0 || reader->hasMessage()) {
        streamReadyRead();
        if (messageArrived) {
            messageArrived = false;
            return true;
        }
    }
    for (;;) {
        const int remaining = msecs == -1 ? -1 : int(qMax<qint64>(0, msecs - timer.elapsed()));
        RaiiDecrementableIntIncrementor depth(&waitDepth);
        const bool ready = reading->waitForReadyRead(remaining);
        depth.decrement();
        if (!ready || !reading)
            return false;
        // Inside a delivery of the device's ready-read notification the device does not
        // deliver it again: whatever the wait brought is still waiting to be read.
        if (!messageArrived && (reading->bytesAvailable() > 0 || reader->hasMessage()))
            streamReadyRead();
        if (messageArrived) {
            messageArrived = false;
            return true;
        }
        if (msecs != -1 && timer.elapsed() >= msecs)
            return false;
    }
}
