#ifndef MESSAGEBOXPROMPTS_H
#define MESSAGEBOXPROMPTS_H

#include "installerprompts.h"

class QWidget;

// The installer's questions and failure reports as the wizard shows them: a question box with Yes
// and No and no default button, a critical box with OK alone, both over the given window (none:
// boxes of their own).
class MessageBoxPrompts : public InstallerPrompts
{
public:
    explicit MessageBoxPrompts(QWidget *parent = nullptr) : parent(parent) { }

    bool confirm(const QString &title, const QString &text) override;
    void reportError(const QString &title, const QString &text) override;

private:
    QWidget *parent;
};

#endif // MESSAGEBOXPROMPTS_H
