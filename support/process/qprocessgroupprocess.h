#ifndef QPROCESSGROUPPROCESS_H
#define QPROCESSGROUPPROCESS_H

#include <QProcess>

// A QProcess whose child puts itself into a chosen process group right after the fork, so that
// a whole job can later be signalled as a group (kill with the negative group id).
class QProcessGroupProcess : public QProcess
{
    Q_OBJECT

public:
    // Left in this process's group (group() -1) until setProcessGroup() says otherwise.
    explicit QProcessGroupProcess(QObject *parent = nullptr);

    // -1 leaves the child in this process's group; 0 makes it the leader of a new group with its
    // own id; any other value joins that group.
    void setProcessGroup(int group) { processGroup = group; }
    int group() const { return processGroup; }

protected:
    // The toolkit's hook in the child after the fork: calls joinProcessGroup().
    void setupChildProcess() override;
    // Runs in the child between fork and exec: only async-signal-safe calls belong here.
    // By default setpgid(0, group()) unless group() is -1; a refusal (a group of another
    // session, say) is ignored, and the child stays in this process's group.
    virtual void joinProcessGroup();

private:
    int processGroup = -1;
};

// Sets (on) or clears the close-on-exec flag of a descriptor. The result of the change (0), the
// flags read when nothing had to change, or -1.
int setCloseOnExec(int fd, bool on);

#endif // QPROCESSGROUPPROCESS_H
