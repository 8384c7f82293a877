#ifndef PIPEHANDLER_H
#define PIPEHANDLER_H

#include "processwatcher.h"

#include <QByteArray>
#include <QObject>

class QPipeReader;
class QPipeWriter;

// A child not started through QProcess: its id and its three pipes. The caller attaches the
// pipes to their descriptors (standardInput()->open(fd, QIODevice::WriteOnly), and so on); the
// handler reports output and the child's end as signals, and ends the child when it goes.
class PipeHandler : public QObject
{
    Q_OBJECT

public:
    explicit PipeHandler(QObject *parent = nullptr);
    // The termination signal, half a second for the child to end, then the kill signal: only
    // while the child still runs, and never to a process that took its number since.
    ~PipeHandler() override;

    // Reports an end already past at once, and once.
    void setPid(int pid);
    // The same for a child just started: no report, only the running flag.
    void setNewPid(int pid);
    int pid() const { return childPid; }
    bool isRunning(bool refresh = false);
    int sendSignal(int signalNumber);
    void setReadEnabled(bool enabled);
    bool isReadEnabled() const;
    void write(const QByteArray &bytes);
    void flush();
    void close();

    QPipeWriter *standardInput() const { return input; }
    QPipeReader *standardOutput() const { return output; }
    QPipeReader *standardError() const { return error; }

Q_SIGNALS:
    void exited();
    void readyReadStandardOutput();
    void readyReadStandardError();

public Q_SLOTS:
    void closeWriteChannel();
    void sendExited();

private:
    bool isSameChild() const;

    ProcessWatcher watcher;
    QPipeWriter *input;
    QPipeReader *output;
    QPipeReader *error;
    bool running = false;
    int childPid = 0;
    unsigned long long startTime = 0;
};

#endif // PIPEHANDLER_H
