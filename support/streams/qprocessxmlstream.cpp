/*
 * Adapts a QProcess's standard input and output to the device stream. setProcess() attaches both
 * pipes and connects the process's start, finish and error signals, keeping the connection handles
 * so they can be cut when the process is replaced or the stream is destroyed. When the child
 * finishes, its last output is read, a close reason is taken from how it exited, and the end is
 * reported. A read or write error only records a reason and marks the pipes failed, so isOpen()
 * turns false before the child's end arrives; close() kills the child instead of running a
 * handshake.
 */
#include "qprocessxmlstream.h"

QProcessXmlStream::QProcessXmlStream(const QString &name, QObject *parent)
    : QIODeviceXmlStream(name, parent)
{ }

QProcessXmlStream::~QProcessXmlStream()
{
    // The child's end, which closing brings about, is not reported from a stream being
    // destroyed.
    disconnect(started);
    disconnect(finished);
    disconnect(failed);
    // An open stream ends through close(), which kills the child; a stream that is not open but
    // still has a running child kills it here.
    if (isOpen())
        close();
    else if (child && child->state() != QProcess::NotRunning)
        child->kill();
    // With no devices the base destructor finds the stream not open, so it tries no close
    // handshake on the process.
    setDevices(nullptr, nullptr);
}

bool QProcessXmlStream::setProcess(QProcess *process)
{
    if (!process)
        return false;
    // Only the signals of the earlier process are cut; that process itself keeps running.
    if (child) {
        disconnect(started);
        disconnect(finished);
        disconnect(failed);
    }
    child = process;
    setDevices(process, process);
    started = connect(process, &QProcess::started, this, &QProcessXmlStream::streamConnected);
    finished = connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
                       &QProcessXmlStream::processFinished);
    failed = connect(process, &QProcess::errorOccurred, this,
                     QOverload<QProcess::ProcessError>::of(&QProcessXmlStream::error));
    // A new process starts with working pipes, so an earlier pipe failure no longer keeps isOpen()
    // false.
    pipeFailed = false;
    // A process that is already running emits no started() again, so connected is reported here.
    if (process->state() == QProcess::Running)
        streamConnected();
    return true;
}

bool QProcessXmlStream::isOpen() const
{
    return !pipeFailed && child && child->state() == QProcess::Running &&
            QIODeviceXmlStream::isOpen();
}

void QProcessXmlStream::close()
{
    if (!child || child->state() == QProcess::NotRunning)
        return;
    child->kill();
    // waitForFinished() delivers the finished signal inside this call, so processFinished()
    // usually reports the end before close() returns.
    child->waitForFinished(endMsecs);
    // Its end may have been reported meanwhile, and the stream detached from it.
    if (child)
        child->close();
}

void QProcessXmlStream::processFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // What the child wrote last is read before its end is reported.
    const QPointer<QProcessXmlStream> alive(this);
    // Handlers run by streamReadyRead() may delete this stream; the guard catches that before any
    // member is touched.
    streamReadyRead();
    if (!alive)
        return;
    // A reason set earlier is kept: a child that crashes after a write error still ends with "the
    // client closed the write pipe".
    if (closeReason().isNull()) {
        if (exitStatus == QProcess::CrashExit)
            setCloseReason(QStringLiteral("the client process crashed"));
        else if (exitCode != 0)
            setCloseReason(QStringLiteral("the client process exited with an error"));
        else
            setCloseReason(QStringLiteral("the client process exited"));
    }
    if (child)
        child->close();
    streamDisconnected();
}

void QProcessXmlStream::error(QProcess::ProcessError error)
{
    // Only the failure of a pipe matters here; the child's end comes through processFinished().
    if (error != QProcess::ReadError && error != QProcess::WriteError)
        return;
    if (closeReason().isNull())
        setCloseReason(error == QProcess::ReadError
                               ? QStringLiteral("the client closed the read pipe")
                               : QStringLiteral("the client closed the write pipe"));
    pipeFailed = true;
}
