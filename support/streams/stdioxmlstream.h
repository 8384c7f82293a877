#ifndef STDIOXMLSTREAM_H
#define STDIOXMLSTREAM_H

#include "qiodevicexmlstream.h"

class QPipeReader;
class QPipeWriter;

// The program's stream to its parent, over descriptors 0 and 1.
class StdioXmlStream : public QIODeviceXmlStream
{
    Q_OBJECT

public:
    explicit StdioXmlStream(const QString &name, QObject *parent = nullptr);
    // Runs the close handshake when still open (blocking up to handshakeMsecs); descriptors 0 and
    // 1 themselves stay open.
    ~StdioXmlStream() override;

    // Attaches the stream to descriptors 0 and 1 and reports it connected; false (and no
    // devices) when either cannot be used. Switches SIGPIPE off for the whole process. The
    // stream ends once, when either pipe reaches its end or fails (the error as close reason).
    bool open();

public Q_SLOTS:
    // Hands the write pipe what it takes now, without waiting.
    void flush() override;

private Q_SLOTS:
    void streamReadError();
    void streamWriteError();
    void streamEnded();

private:
    // Both descriptors can report the end, one after the other: the stream ends once.
    bool ended = false;
    QPipeReader *pipeReader = nullptr;
    QPipeWriter *pipeWriter = nullptr;
};

#endif // STDIOXMLSTREAM_H
