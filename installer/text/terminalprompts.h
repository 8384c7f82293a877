#ifndef TERMINALPROMPTS_H
#define TERMINALPROMPTS_H

#include "installerprompts.h"

#include <QCoreApplication>

#include <functional>

class Console;

// The installer's questions and failure reports on a terminal. A question is asked only when
// standard input is one; assumeYes (the command line's --yes) answers it without asking, and
// without either it is refused with a sentence naming the option, never waited on. A failure of
// a step after the copy (desktop integration on a node without a desktop, above all) is a
// warning: the installation stands.
class TerminalPrompts : public InstallerPrompts
{
    Q_DECLARE_TR_FUNCTIONS(TerminalPrompts)

public:
    TerminalPrompts(Console *console, bool assumeYes);

    bool confirm(const QString &title, const QString &text) override;
    void reportError(const QString &title, const QString &text) override;

    // Shows text through the user's pager ($PAGER, else less) on the terminal, or prints it when
    // there is none that runs. The pager is a process of its own, waited for in short steps
    // between which interrupted runs (the event loop, where a signal's notice arrives): when it
    // says to stop, the pager is asked to end (SIGTERM), and killed two seconds later if it has
    // not. Ctrl-C and Ctrl-\ on the terminal are the pager's meanwhile. The terminal gets back
    // the modes it had before a pager that did not restore them, and the text's temporary file
    // goes in every case.
    void showThroughPager(const QString &text, const std::function<bool()> &interrupted);

    // Whether the last question was refused for want of a terminal (rather than answered no).
    bool refusedUnasked() const { return refused; }
    int warningCount() const { return warnings; }

private:
    Console *console;
    bool assumeYes;
    bool refused = false;
    int warnings = 0;
};

#endif // TERMINALPROMPTS_H
