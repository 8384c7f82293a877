#ifndef STARTEDPROCESSES_H
#define STARTEDPROCESSES_H

// The processes a test starts, and everything they start in turn: all of it is killed when the
// test is done, whatever it left running.

#include "processinspection.h"

#include <QProcess>
#include <QStringList>

#include <csignal>
#include <memory>
#include <vector>

class StartedProcesses
{
public:
    StartedProcesses() = default;
    StartedProcesses(const StartedProcesses &) = delete;
    StartedProcesses &operator=(const StartedProcesses &) = delete;
    ~StartedProcesses() { clear(); }

    // The program started, or null when it did not start.
    QProcess *start(const QString &program, const QStringList &arguments)
    {
        processes.push_back(std::make_unique<QProcess>());
        QProcess *process = processes.back().get();
        process->start(program, arguments);
        return process->waitForStarted(10000) ? process : nullptr;
    }
    QProcess *shell(const QString &script)
    {
        return start(QStringLiteral("sh"), {QStringLiteral("-c"), script});
    }

    // The trees' lower levels are ended through their roots' descendants, then the roots.
    void clear()
    {
        for (const auto &process : processes) {
            const pid_t root = pid_t(process->processId());
            if (root > 0)
                for (const pid_t pid : descendants(root))
                    ::kill(pid, SIGKILL);
            process->kill();
            process->waitForFinished(10000);
        }
        processes.clear();
    }

private:
    std::vector<std::unique_ptr<QProcess>> processes;
};

#endif // STARTEDPROCESSES_H
