#include "terminalprompts.h"

#include "console.h"

TerminalPrompts::TerminalPrompts(Console *console, bool assumeYes)
    : console(console), assumeYes(assumeYes)
{ }

bool TerminalPrompts::confirm(const QString &, const QString &text)
{
    refused = false;
    if (assumeYes)
        return true;
    if (!console->inputIsTerminal()) {
        refused = true;
        console->printError(tr("%1 Refused: there is no terminal to answer on; pass --yes to "
                               "answer yes.")
                                    .arg(text));
        return false;
    }
    for (;;) {
        QString answer;
        // The end of the input, or a signal, is no yes.
        if (!console->ask(text + tr(" [y/N] "), &answer))
            return false;
        answer = answer.trimmed().toLower();
        if (answer == tr("y") || answer == tr("yes"))
            return true;
        if (answer.isEmpty() || answer == tr("n") || answer == tr("no"))
            return false;
    }
}

void TerminalPrompts::reportError(const QString &, const QString &text)
{
    ++warnings;
    console->printError(tr("Warning: %1").arg(text));
}
