#ifndef QPROCESSXMLSTREAM_H
#define QPROCESSXMLSTREAM_H

#include "qiodevicexmlstream.h"

#include <QPointer>
#include <QProcess>

// A parent's stream to a child process, over the child's standard input and output. The
// process is not owned. The stream ends when the child does, with the reason of its end.
class QProcessXmlStream : public QIODeviceXmlStream
{
    Q_OBJECT

public:
    explicit QProcessXmlStream(const QString &name, QObject *parent = nullptr);
    // Closes the stream when open; otherwise kills a child that is still attached.
    ~QProcessXmlStream() override;

    bool setProcess(QProcess *process);
    QProcess *process() const { return child; }

    // Ends the child (no close handshake): killed, waited for within endMsecs, then closed. A
    // child that reads nothing cannot hold this up, as QProcess::close() alone would, waiting
    // for its input to be taken.
    void close() override;
    bool isOpen() const override;

    static constexpr int endMsecs = 5000;

    using XmlStream::error;

protected Q_SLOTS:
    virtual void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    virtual void error(QProcess::ProcessError error);

private:
    QPointer<QProcess> child;
    QMetaObject::Connection started, finished, failed;
    bool pipeFailed = false;
};

#endif // QPROCESSXMLSTREAM_H
