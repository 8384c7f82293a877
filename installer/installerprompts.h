#ifndef INSTALLERPROMPTS_H
#define INSTALLERPROMPTS_H

#include <QString>

// What the installation engine asks its user and the failures it reports to them, apart from how
// either is shown: the wizard answers with message boxes, the text installer on the terminal.
// The engine composes every title and text (translated in its own context), so each way of
// showing them says the same words.
class InstallerPrompts
{
public:
    virtual ~InstallerPrompts() = default;

    // A yes-or-no question whose safe answer is no; true only for an explicit yes.
    virtual bool confirm(const QString &title, const QString &text) = 0;
    // A failure that the step reporting it does not survive, though the installation does.
    virtual void reportError(const QString &title, const QString &text) = 0;
};

#endif // INSTALLERPROMPTS_H
