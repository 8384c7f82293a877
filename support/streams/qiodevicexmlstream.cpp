#include "qiodevicexmlstream.h"

#include "messageframer.h"
#include "xmlreader.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLocalSocket>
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

// The bound on what a socket reads ahead into its own buffer (0: none); other devices have none.
qint64 readBufferSizeOf(const QIODevice *device)
{
    if (const auto *socket = qobject_cast<const QAbstractSocket *>(device))
        return socket->readBufferSize();
    if (const auto *socket = qobject_cast<const QLocalSocket *>(device))
        return socket->readBufferSize();
    return 0;
}

void setReadBufferSizeOf(QIODevice *device, qint64 size)
{
    if (auto *socket = qobject_cast<QAbstractSocket *>(device))
        socket->setReadBufferSize(size);
    else if (auto *socket = qobject_cast<QLocalSocket *>(device))
        socket->setReadBufferSize(size);
}

} // namespace

QIODeviceXmlStream::QIODeviceXmlStream(const QString &name, QObject *parent)
    : AbstractXmlStream(name, parent), reader(new XmlReader(this))
{
    connect(reader, &XmlReader::initialData, this, &QIODeviceXmlStream::initialData);
    connect(reader, &XmlReader::error, this, &QIODeviceXmlStream::readerFailed);
    connect(this, &XmlStream::quotaExceeded, this, &QIODeviceXmlStream::askForMoreQuota);
}

QIODeviceXmlStream::~QIODeviceXmlStream()
{
    // What the devices report from here on (an end of file during the handshake, say) must not
    // reach a stream that is half destroyed, or run its users' handlers.
    if (reading)
        reading->disconnect(this);
    if (writing)
        writing->disconnect(this);
    QIODeviceXmlStream::close();
}

void QIODeviceXmlStream::setDevices(QIODevice *readDevice, QIODevice *writeDevice)
{
    if (readingHeld)
        releaseReading();
    if (reading)
        disconnect(reading, &QIODevice::readyRead, this, &QIODeviceXmlStream::streamReadyRead);
    if (writing) {
        disconnect(writing, &QIODevice::bytesWritten, this,
                   &QIODeviceXmlStream::writeDeviceDrained);
        if (auto *tls = qobject_cast<QSslSocket *>(writing.data()))
            disconnect(tls, &QSslSocket::encryptedBytesWritten, this,
                       &QIODeviceXmlStream::writeDeviceDrained);
    }
    reading = readDevice;
    writing = writeDevice;
    // A TLS socket decrypts only when its transport socket reports bytes, and that socket
    // reports nothing while its own report is being delivered: a handler that waits inside our
    // delivery (a close handshake, waitForMessage) would wait for bytes that are already here
    // and never decrypted, until its time is up. Delivered from the event loop, the handlers
    // run outside the transport's report.
    if (reading)
        connect(reading, &QIODevice::readyRead, this, &QIODeviceXmlStream::streamReadyRead,
                qobject_cast<QSslSocket *>(reading.data()) ? Qt::QueuedConnection
                                                           : Qt::AutoConnection);
    if (writing) {
        connect(writing, &QIODevice::bytesWritten, this, &QIODeviceXmlStream::writeDeviceDrained);
        // A TLS socket reports bytesWritten() when it has encrypted them; what drains the
        // encrypted backlog is reported apart.
        if (auto *tls = qobject_cast<QSslSocket *>(writing.data()))
            connect(tls, &QSslSocket::encryptedBytesWritten, this,
                    &QIODeviceXmlStream::writeDeviceDrained);
    }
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
    // Held back like a grant: a peer that answers every request with a grant of nothing, and
    // reads nothing, must not fill our memory with requests. One request stands for all.
    if (backlogged()) {
        requestHeldBack = true;
        return;
    }
    requestHeldBack = false;
    writeMessage(quotaRequest);
}

void QIODeviceXmlStream::readerFailed()
{
    // A message beyond the size limit: nothing the peer sends can be read any more, its
    // answer to a close request included.
    if (closeReason().isNull())
        setCloseReason(QStringLiteral("the peer sent a message larger than the limit"));
    readingFailed = true;
    // Reported from the event loop: the reader may fail while handing over the message before
    // the large one, which is delivered first.
    QMetaObject::invokeMethod(
            this, [this] { streamDisconnected(); }, Qt::QueuedConnection);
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
    if (backlogged())
        return;
    const QPointer<QIODeviceXmlStream> alive(this);
    if (grantHeldBack)
        sendGrant(heldBackGrant);
    if (alive && requestHeldBack)
        askForMoreQuota();
    if (alive && readingHeld && !backlogged()) {
        releaseReading();
        // From the event loop: this is the write device's report, and the messages that waited
        // run their handlers.
        QMetaObject::invokeMethod(this, &QIODeviceXmlStream::streamReadyRead, Qt::QueuedConnection);
    }
}

void QIODeviceXmlStream::setServing(bool serving)
{
    servingPeer = serving;
    if (serving || !readingHeld)
        return;
    releaseReading();
    QMetaObject::invokeMethod(this, &QIODeviceXmlStream::streamReadyRead, Qt::QueuedConnection);
}

void QIODeviceXmlStream::holdReading()
{
    if (readingHeld)
        return;
    readingHeld = true;
    // A socket goes on reading into its own buffer whether or not we take from it: bounded, it
    // leaves the peer's bytes in the kernel, whose window then stops the peer.
    heldDevice = reading;
    heldReadBufferSize = readBufferSizeOf(reading);
    setReadBufferSizeOf(reading, qMax<qint64>(1, reading->bytesAvailable()));
}

void QIODeviceXmlStream::releaseReading()
{
    readingHeld = false;
    if (heldDevice)
        setReadBufferSizeOf(heldDevice, heldReadBufferSize);
    heldDevice = nullptr;
}

bool QIODeviceXmlStream::sync()
{
    if (!isOpen())
        return true;
    flush();
    return drain(QDeadlineTimer(syncMsecs));
}

bool QIODeviceXmlStream::drain(const QDeadlineTimer &deadline)
{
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
    const QPointer<QIODeviceXmlStream> alive(this);
    // One limit for all of it, writing the request out included: a peer that neither reads nor
    // answers, or talks on and on, does not hold the close for longer.
    const QDeadlineTimer deadline(handshakeMsecs);
    if (isOpen())
        writeMessage(closeReason().isNull()
                             ? emptyElement(QStringLiteral("close"))
                             : emptyElement(QStringLiteral("close"), QStringLiteral("reason"),
                                            closeReason()));
    if (!alive)
        return;
    flush();
    if (alive && isOpen() && drain(deadline) && reading && !readingFailed) {
        disconnect(reading, &QIODevice::readyRead, this, &QIODeviceXmlStream::streamReadyRead);
        // Until the answer comes, the peer falls silent for the idle time, or the whole wait is
        // over.
        bool answered = false;
        while (!answered && alive && isOpen() && !deadline.hasExpired()) {
            if (reading->bytesAvailable() <= 0 &&
                !reading->waitForReadyRead(
                        int(qMin<qint64>(handshakeIdleMsecs, deadline.remainingTime()))))
                break;
            if (!alive || !reading)
                return;
            reader->putBytes(readAvailable());
            while (!answered && reader->hasMessage())
                answered = reader->readMessage() == ack;
        }
    }
    if (alive)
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
    // A peer we serve that does not read what we send it gets nothing more read until it does:
    // its messages wait with it, not as answers in our memory. Nothing is lost; the quota's
    // exchange goes on once the peer reads.
    if (readingHeld || (servingPeer && backlogged())) {
        holdReading();
        return;
    }
    // Handlers may delete the stream, and the reader with it.
    const QPointer<QIODeviceXmlStream> alive(this);
    reader->putBytes(readAvailable());
    if (!alive)
        return;
    while (reader->hasMessage()) {
        if (servingPeer && backlogged()) {
            holdReading();
            return;
        }
        ++messagesProcessed;
        streamMessageReceived(reader->readMessage());
        if (!alive)
            return;
    }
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
    // An answer to a close request that is not awaited (it came late, or unasked): a control
    // message all the same, never one for the user.
    if (message == ack)
        return;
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
    // Only a message processed during this wait counts: one delivered earlier from the event
    // loop must not end it while the awaited one still sits in the device.
    const quint64 before = messagesProcessed;
    const auto arrived = [this, before] { return messagesProcessed != before; };
    // Bytes or whole messages may already be here: read by the device, or left in the reader
    // by a handler that is waiting inside this stream's own delivery loop.
    const QPointer<QIODeviceXmlStream> alive(this);
    if (reading->bytesAvailable() > 0 || reader->hasMessage()) {
        streamReadyRead();
        if (!alive)
            return false;
        if (arrived())
            return true;
    }
    for (;;) {
        const int remaining = msecs == -1 ? -1 : int(qMax<qint64>(0, msecs - timer.elapsed()));
        if (readingHeld) {
            // Nothing is read until the peer has taken what waits for it: that is what to wait
            // for first.
            if (!writing || !writing->waitForBytesWritten(remaining) || !alive)
                return false;
            if (!readingHeld && (reading->bytesAvailable() > 0 || reader->hasMessage()))
                streamReadyRead();
            if (!alive || !reading)
                return false;
            if (arrived())
                return true;
            if (msecs != -1 && timer.elapsed() >= msecs)
                return false;
            continue;
        }
        RaiiDecrementableIntIncrementor depth(&waitDepth);
        const bool ready = reading->waitForReadyRead(remaining);
        if (!alive)
            return false;
        depth.decrement();
        if (!ready || !reading)
            return false;
        // Inside a delivery of the device's ready-read notification, or with that notification
        // queued (a TLS socket), the device does not hand its bytes over during the wait:
        // whatever the wait brought is still waiting to be read.
        if (!arrived() && (reading->bytesAvailable() > 0 || reader->hasMessage()))
            streamReadyRead();
        if (!alive || !reading)
            return false;
        if (arrived())
            return true;
        if (msecs != -1 && timer.elapsed() >= msecs)
            return false;
    }
}
