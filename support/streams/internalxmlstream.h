#ifndef INTERNALXMLSTREAM_H
#define INTERNALXMLSTREAM_H

#include "abstractxmlstream.h"

// One end of a pair of streams in one process: a message sent on one side is received on the
// other at once, inside the sender's call. A stream destroyed while linked unlinks first.
class InternalXmlStream : public AbstractXmlStream
{
    Q_OBJECT

public:
    explicit InternalXmlStream(const QString &name, QObject *parent = nullptr);
    ~InternalXmlStream() override;

    // Links this stream and other (each leaves a link it had before) and reports this side
    // connected. False for none, or for this stream itself.
    bool connectTo(InternalXmlStream *other);
    bool isOpen() const override { return peer != nullptr; }
    InternalXmlStream *linkedTo() const { return peer; }

public Q_SLOTS:
    // Unlinks both sides; the peer takes this side's reason if it has none, and both report
    // their disconnection.
    void close() override;
    void replenishQuota(int quantum = 0) override;

protected:
    void writeMessage(const QString &text) override;

private:
    InternalXmlStream *peer = nullptr;
    QMetaObject::Connection quotaToPeer;
    QMetaObject::Connection quotaFromPeer;
};

#endif // INTERNALXMLSTREAM_H
