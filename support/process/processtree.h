#ifndef PROCESSTREE_H
#define PROCESSTREE_H

#include <QList>
#include <QString>

#include <map>
#include <memory>
#include <sys/types.h>

// The processes below a root, as /proc shows them when the tree is built: pids() lists the
// root's subtree leaves first and the root last, the order in which to end them.
class ProcessTree
{
public:
    // Reads /proc once, now, every user's processes included.
    explicit ProcessTree(pid_t root);
    ~ProcessTree();
    ProcessTree(const ProcessTree &) = delete;
    ProcessTree &operator=(const ProcessTree &) = delete;

    // Empty when the root was not a process as the tree was built.
    QList<pid_t> pids() const { return list; }
    // When a process started, as processStartTime() gave it while the tree was read (every
    // process of the machine was); 0 for a pid that was not there. With the pid it names the
    // process that was in the tree, even after the number has gone to another.
    unsigned long long startTime(pid_t pid) const;
    // Drops every process of the machine whose command line contains text, with its whole
    // subtree: a match above the root drops the whole tree, and so does an empty text, which
    // matches every process.
    void exclude(const QString &text);

private:
    struct Node
    {
        pid_t pid = 0;
        pid_t parentPid = -1;
        unsigned long long startTime = 0;
        Node *parent = nullptr;
        QList<Node *> children;
    };

    QList<pid_t> list;
    std::map<pid_t, std::unique_ptr<Node>> nodes;
};

#endif // PROCESSTREE_H
