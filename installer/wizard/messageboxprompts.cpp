#include "messageboxprompts.h"

#include <QMessageBox>

bool MessageBoxPrompts::confirm(const QString &title, const QString &text)
{
    // Closing the box (Escape, the window's button) is no yes.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::NoButton) == QMessageBox::Yes;
}

void MessageBoxPrompts::reportError(const QString &title, const QString &text)
{
    QMessageBox::critical(parent, title, text, QMessageBox::Ok);
}
