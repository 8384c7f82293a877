#include "processtree.h"

#include "processinspection.h"

#include <QSet>
#include <QVector>

ProcessTree::ProcessTree(pid_t root)
{
    const QList<pid_t> all = listProcessIds(0);
    for (const pid_t pid : all) {
        auto node = std::make_unique<Node>();
        node->pid = pid;
        // The parent and the start time from one read: the start time then names the process
        // whose parent this is, for whoever signals it later.
        node->startTime = processStartTime(pid, &node->parentPid);
        nodes.emplace(pid, std::move(node));
    }
    Node *rootNode = nullptr;
    for (const pid_t pid : all) {
        Node *node = nodes.at(pid).get();
        if (node->startTime == 0)
            continue;
        const auto parent = nodes.find(node->parentPid);
        if (parent != nodes.end() && parent->second.get() != node) {
            node->parent = parent->second.get();
            parent->second->children << node;
        }
        if (pid == root)
            rootNode = node;
    }
    if (!rootNode)
        return;
    // Depth first, children in link order, each visited pid put in front: leaves and later
    // branches first, the root last. Iterative, so that a deep chain cannot overflow the stack.
    // The parents were read one by one while processes came and went: a reused id could close a
    // loop, which must not make the walk endless.
    QSet<const Node *> visited;
    QVector<const Node *> pending {rootNode};
    while (!pending.isEmpty()) {
        const Node *node = pending.takeLast();
        if (visited.contains(node))
            continue;
        visited.insert(node);
        list.prepend(node->pid);
        for (auto child = node->children.crbegin(); child != node->children.crend(); ++child)
            pending << *child;
    }
}

ProcessTree::~ProcessTree() = default;

unsigned long long ProcessTree::startTime(pid_t pid) const
{
    const auto node = nodes.find(pid);
    return node != nodes.end() ? node->second->startTime : 0;
}

void ProcessTree::exclude(const QString &text)
{
    // The subtrees of all matches first, then one pass over the list: a match whose subtree
    // holds other matches is walked once, and nothing is removed from the list one by one.
    QSet<pid_t> excluded;
    QVector<const Node *> pending;
    for (const auto &entry : nodes) {
        if (excluded.contains(entry.first) || !commandLine(entry.first).contains(text))
            continue;
        pending << entry.second.get();
        while (!pending.isEmpty()) {
            const Node *current = pending.takeLast();
            if (excluded.contains(current->pid))
                continue;
            excluded.insert(current->pid);
            for (const Node *child : current->children)
                pending << child;
        }
    }
    if (excluded.isEmpty())
        return;
    QList<pid_t> kept;
    for (const pid_t pid : qAsConst(list))
        if (!excluded.contains(pid))
            kept << pid;
    list = kept;
}
