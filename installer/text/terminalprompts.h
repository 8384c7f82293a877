#ifndef TERMINALPROMPTS_H
#define TERMINALPROMPTS_H

#include "installerprompts.h"

#include <QCoreApplication>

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
