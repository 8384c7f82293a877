#ifndef TEXTINSTALLER_H
#define TEXTINSTALLER_H

#include "console.h"

#include <QObject>
#include <QStringList>

class Installer;

// The installer without a window: the same engine as the wizard, driven from the command line
// and the terminal. It finds the installation files as the wizard does, has the licence accepted
// (on the terminal through the user's pager, or by option), installs with a progress display,
// then warns about missing libraries and runs desktop integration, the file association and the
// post-install script, in the wizard's order. SIGINT and SIGTERM cancel through the engine.
class TextInstaller : public QObject
{
    Q_OBJECT

public:
    enum ExitStatus {
        Installed = 0,
        Failed = 1,
        WrongCommandLine = 2,
        LicenceNotAccepted = 3,
        Interrupted = 130,
    };

    explicit TextInstaller(QObject *parent = nullptr);
    ~TextInstaller() override;

    // arguments: the program's, its name first. Returns the exit status.
    int run(const QStringList &arguments);

    // Called, from the event loop, when SIGINT, SIGTERM or SIGHUP arrived: a running
    // installation is cancelled, and the program ends with Interrupted at its next step. A
    // second signal ends the program at once.
    void interrupt();

private:
    int usageError(const QString &text);
    // The destination as the wizard would take it, or a usage error.
    int checkDestination(const QString &text, QString *destination);
    int install(const QString &source, const QString &destination);
    int registerDesktopOnly(const QString &directory);
    int acceptLicence(const QString &source);
    void showThroughPager(const QString &text);
    // Runs what is waiting in the event loop (a signal's notice among it); true when the program
    // was interrupted.
    bool checkInterrupted();
    // Says that nothing was installed; Interrupted.
    int interruptedBeforeInstalling();
    void say(const QString &line);
    void warn(const QString &line);

    Console console;
    QString programName;
    bool quiet = false;
    bool verbose = false;
    bool assumeYes = false;
    bool licenceAccepted = false;
    bool withDesktop = true;
    bool interrupted = false;
    Installer *running = nullptr;
    // Set while a tree's copy goes on after a failure: an interruption then stops the copy and
    // keeps the failures it reported meanwhile for the telling.
    bool copyingAfterFailure = false;
};

#endif // TEXTINSTALLER_H
