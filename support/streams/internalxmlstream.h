#ifndef INTERNALXMLSTREAM_H
#define INTERNALXMLSTREAM_H

#include "abstractxmlstream.h"

// One end of a pair of streams in one process: a message sent on one side is received on the
// other at once, inside the sender's call. A stream destroyed while linked unlinks first.
class InternalXmlStream : public AbstractXmlStream
{
    Q_OBJECT

public:
    // Unlinked (not open) until connectTo().
    explicit InternalXmlStream(const QString &name, QObject *parent = nullptr);
    // Unlinks first: both sides' disconnection signals come from inside the destructor.
    ~InternalXmlStream() override;

    // Links this stream and other (each leaves a link it had before) and reports this side
    // connected. False for none, or for this stream itself. Each side's quotaExceeded() reaches
    // the other as quotaNeedsReplenishing().
    bool connectTo(InternalXmlStream *other);
    // Open while linked; linkedTo() is the other stream, or null.
    bool isOpen() const override { return peer != nullptr; }
    InternalXmlStream *linkedTo() const { return peer; }

public Q_SLOTS:
    // Unlinks both sides; the peer takes this side's reason if it has none, and both report
    // their disconnection.
    void close() override;
    // Sets the peer's quota to quantum (0: this end's quantum()) at once, which sends what the
    // peer's queue holds from inside this call. Nothing when unlinked.
    void replenishQuota(int quantum = 0) override;

protected:
    void writeMessage(const QString &text) override;

private:
    InternalXmlStream *peer = nullptr;
    QMetaObject::Connection quotaToPeer;
    QMetaObject::Connection quotaFromPeer;
};

#endif // INTERNALXMLSTREAM_H
