#include "pipehandler.h"

#include "processinspection.h"
#include "qpipereader.h"
#include "qpipewriter.h"
#include "systemcalls.h"

#include <QDeadlineTimer>
#include <QThread>

#include <csignal>

PipeHandler::PipeHandler(QObject *parent)
    : QObject(parent),
      input(new QPipeWriter(this)),
      output(new QPipeReader(this)),
      error(new QPipeReader(this))
{
    connect(&watcher, &ProcessWatcher::processExited, this, &PipeHandler::sendExited);
    connect(output, &QIODevice::readyRead, this, &PipeHandler::readyReadStandardOutput);
    connect(error, &QIODevice::readyRead, this, &PipeHandler::readyReadStandardError);
}

PipeHandler::~PipeHandler()
{
    watcher.stopWatching();
    if (childPid > 0 && isSameChild()) {
        sc_kill(childPid, SIGTERM);
        // Half a second at most, and no longer than the child takes.
        const QDeadlineTimer deadline(500);
        while (isSameChild() && !deadline.hasExpired())
            QThread::msleep(10);
        if (isSameChild())
            sc_kill(childPid, SIGKILL);
    }
    close();
}

bool PipeHandler::isSameChild() const
{
    return childPid > 0 && isProcessRunning(childPid) && processStartTime(childPid) == startTime;
}

void PipeHandler::setPid(int pid)
{
    childPid = pid;
    startTime = pid > 0 ? processStartTime(pid) : 0;
    if (pid <= 0) {
        running = false;
        watcher.stopWatching();
        return;
    }
    if (watcher.startWatching(pid)) {
        running = true;
        return;
    }
    // Gone already: reported now, and not again by the watcher at its next tick.
    watcher.stopWatching();
    running = false;
    sendExited();
}

void PipeHandler::setNewPid(int pid)
{
    childPid = pid;
    startTime = pid > 0 ? processStartTime(pid) : 0;
    // No child (a fork that failed, say): the one watched before is not this handler's any
    // more, and its end must not be reported as this one's.
    if (pid <= 0) {
        watcher.stopWatching();
        running = false;
        return;
    }
    running = watcher.startWatching(pid);
}

bool PipeHandler::isRunning(bool refresh)
{
    if (childPid <= 0)
        return false;
    if (refresh)
        running = isProcessRunning(childPid);
    return running;
}

int PipeHandler::sendSignal(int signalNumber)
{
    return childPid > 0 ? sc_kill(childPid, signalNumber) : 0;
}

void PipeHandler::setReadEnabled(bool enabled)
{
    output->setEnabled(enabled);
    error->setEnabled(enabled);
}

bool PipeHandler::isReadEnabled() const
{
    return output->isEnabled();
}

void PipeHandler::write(const QByteArray &bytes)
{
    if (!input->isOpen())
        return;
    input->write(bytes);
    input->flush();
}

void PipeHandler::flush()
{
    if (input->isOpen())
        input->flush();
}

void PipeHandler::closeWriteChannel()
{
    input->close();
}

void PipeHandler::close()
{
    input->close();
    output->close();
    error->close();
}

void PipeHandler::sendExited()
{
    running = false;
    emit exited();
}
