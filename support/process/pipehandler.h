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
    // Makes the three pipe devices, unopened; no child yet (pid() 0).
    explicit PipeHandler(QObject *parent = nullptr);
    // The termination signal, half a second for the child to end, then the kill signal: only
    // while the child still runs, and never to a process that took its number since.
    ~PipeHandler() override;

    // Takes pid as the child and emits exited() when it ends (0 or below: no child, no report).
    // Reports an end already past at once, and once.
    void setPid(int pid);
    // The same for a child just started: no report, only the running flag.
    // (A child already gone is still reported, at the watcher's next check. 0 or below stops
    // watching the previous child, whose end is then not reported.)
    void setNewPid(int pid);
    // The child's pid as last set; 0 when none was. Kept after the child has ended.
    int pid() const { return childPid; }
    // The flag kept by setPid(), setNewPid() and exited(); refresh reads /proc now instead (a
    // zombie counts as ended). False without a child.
    bool isRunning(bool refresh = false);
    // kill(2) of pid() with the signal: 0 or -1 (errno set); 0 without a child, nothing sent.
    // Unlike the destructor it does not check that the number still names the child.
    int sendSignal(int signalNumber);
    // Switches reading of standard output and error off (what has come stays readable) or on;
    // opening a pipe switches its reading on again. isReadEnabled() tells standard output's.
    void setReadEnabled(bool enabled);
    bool isReadEnabled() const;
    // Queues the bytes on standard input and hands over what the pipe takes now, without
    // waiting; dropped when standard input is not open or has failed.
    void write(const QByteArray &bytes);
    // Hands standard input what it takes now, without waiting.
    void flush();
    // Detaches all three pipes, dropping unread output and unsent input. The descriptors stay
    // open: closing them is the caller's.
    void close();

    // The pipe devices, owned by the handler and never null; the caller opens them.
    QPipeWriter *standardInput() const { return input; }
    QPipeReader *standardOutput() const { return output; }
    QPipeReader *standardError() const { return error; }

Q_SIGNALS:
    // The child has ended, as /proc shows it at the watcher's checks (or at once in setPid()).
    // A zombie counts as ended: reaping it is the caller's.
    void exited();
    // More has come on standard output, or on standard error (the readers' readyRead()).
    void readyReadStandardOutput();
    void readyReadStandardError();

public Q_SLOTS:
    // Detaches standard input after handing over what it takes now (the rest is dropped). The
    // child sees the end of its input only once the caller closes the descriptor.
    void closeWriteChannel();
    // Clears the running flag and emits exited(): the watcher's hook, not for callers.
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
