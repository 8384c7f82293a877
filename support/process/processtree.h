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
    explicit ProcessTree(pid_t root);
    ~ProcessTree();
    ProcessTree(const ProcessTree &) = delete;
    ProcessTree &operator=(const ProcessTree &) = delete;

    QList<pid_t> pids() const { return list; }
    // Drops every process of the machine whose command line contains text, with its whole
    // subtree: a match above the root drops the whole tree, and an empty text matches every
    // process with a readable command line.
    void exclude(const QString &text);

private:
    struct Node
    {
        pid_t pid = 0;
        Node *parent = nullptr;
        QList<Node *> children;
    };

    QList<pid_t> list;
    std::map<pid_t, std::unique_ptr<Node>> nodes;
};

#endif // PROCESSTREE_H
