// Building a ProcessTree against `ps -e -o pid,ppid`, the practical reference, on this machine:
// the tree of every process (rooted at pid 1) and the tree of 200 processes that the benchmark
// starts (a binary tree of sleeping children). Each figure is the median of the runs.
//   bench-processtree [RUNS]
#include "processtree.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Node index of a process in the started tree: node i has the children 2i+1 and 2i+2.
[[noreturn]] void node(int index, int count)
{
    // Ends with its parent: the whole tree goes when the benchmark kills its root.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<pid_t> children;
    for (const int child : {2 * index + 1, 2 * index + 2}) {
        if (child >= count)
            continue;
        const pid_t pid = ::fork();
        if (pid == 0)
            node(child, count);
        children.push_back(pid);
    }
    ::pause();
    ::_exit(0);
}

pid_t startTree(int count)
{
    const pid_t root = ::fork();
    if (root == 0)
        node(0, count);
    return root;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template<typename Work> double medianMs(int runs, Work work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return median(times);
}

double psMs(int runs)
{
    return medianMs(runs, [] {
        QProcess ps;
        ps.start(QStringLiteral("ps"),
                 {QStringLiteral("-e"), QStringLiteral("-o"), QStringLiteral("pid,ppid")});
        ps.waitForFinished(30000);
        ps.readAllStandardOutput();
    });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const pid_t root = startTree(200);
    // Wait until all 200 are there.
    for (int i = 0; i < 1000 && ProcessTree(root).pids().size() < 200; ++i)
        ::usleep(10000);
    const int treeSize = ProcessTree(root).pids().size();
    const int machine = ProcessTree(1).pids().size();
    const double all = medianMs(runs, [] { ProcessTree tree(1); });
    const double started = medianMs(runs, [root] { ProcessTree tree(root); });
    const double ps = psMs(runs);
    std::printf("processes on the machine: %d, in the started tree: %d\n", machine, treeSize);
    std::printf("ProcessTree(1):          %.2f ms (%.2fx ps)\n", all, all / ps);
    std::printf("ProcessTree(200 started): %.2f ms (%.2fx ps)\n", started, started / ps);
    std::printf("ps -e -o pid,ppid:       %.2f ms\n", ps);
    ::kill(root, SIGKILL);
    ::waitpid(root, nullptr, 0);
    return 0;
}
