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

    // Attaches the stream to the process's standard input and output, replacing an earlier
    // process (not killed). connected() now when the child runs, else once it starts. False for
    // null.
    bool setProcess(QProcess *process);
    // The process, or null (none set, or destroyed).
    QProcess *process() const { return child; }

    // Ends the child (no close handshake): killed, waited for within endMsecs, then closed. A
    // child that reads nothing cannot hold this up, as QProcess::close() alone would, waiting
    // for its input to be taken. The end is normally reported inside the call, as the crash it
    // is unless a close reason was set first.
    void close() override;
    // The child runs, neither pipe has failed, and its channels are open.
    bool isOpen() const override;

    // How long close() waits for the killed child.
    static constexpr int endMsecs = 5000;

    // The error(int) signal, which the process-error slot below would otherwise hide.
    using XmlStream::error;

protected Q_SLOTS:
    // Delivers what the child wrote last, sets the close reason from its exit (unless one is set),
    // closes the process and reports the end.
    virtual void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    // A read or write error sets the close reason and makes isOpen() false; the end comes with
    // the child's. Other errors, a failure to start included, are ignored.
    virtual void error(QProcess::ProcessError error);

private:
    QPointer<QProcess> child;
    QMetaObject::Connection started, finished, failed;
    bool pipeFailed = false;
};

#endif // QPROCESSXMLSTREAM_H
