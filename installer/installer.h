#ifndef INSTALLER_H
#define INSTALLER_H

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <memory>
#include <mutex>

class InstallThread;
class InstallerPrompts;

// How far the copy of an installation has come; see Installer::transferProgress().
struct TransferProgress
{
    // -1 until the files are counted.
    qint64 totalEntries = -1;
    qint64 entries = 0;
    qint64 bytes = 0;
};

// What the user interface drives an installation through: it confirms an existing destination,
// runs the install thread and hands its signals on, and offers the steps that follow on the
// user-interface thread. It asks and reports through the prompts it is given, so that it needs
// no widget: the wizard gives it message boxes, the text installer the terminal.
class Installer : public QObject
{
    Q_OBJECT

public:
    explicit Installer(QObject *parent = nullptr);
    // Cancels and waits for a running installation; emits nothing.
    ~Installer() override;

    // Where questions and failure reports go; not owned, and it must outlive the calls that use
    // it. Without prompts an existing destination is declined and failures are written to the
    // debug output as warnings: nothing is decided for a user who could not be asked.
    void setPrompts(InstallerPrompts *prompts) { userPrompts = prompts; }

    void install(const QString &source, const QString &destination);
    QStringList missingDependencies() const;
    // The current installation's counters, read as they stand (ahead of the signals still on
    // their way): for a display that refreshes at its own pace. Zero entries and an unknown
    // total when no installation runs.
    TransferProgress transferProgress() const;
    void setInstallMode(int mode);

    // Desktop integration: points the suite's desktop entry at the installed program, then
    // registers the launch icons and the menu entry (in a KDE or GNOME session only). Failures
    // go to the prompts; nothing is returned.
    void installMenuIcons(const QString &directory);
    void rewriteDesktopFile(const QString &directory, const QString &entryName,
                            const QString &programName);
    void installDesktopMenu(const QString &directory, const QString &entryName,
                            const QString &iconName);

    // Follow-up steps in the installation directory; each consumes its file and reports nothing.
    // These and the desktop steps wait for the programs they run with this thread's event loop
    // running: the window goes on drawing, and its input is handled meanwhile.
    void installMimeTypes();
    void runPostInstallScript();

    // Whether the installation thread is still at work. A tree's copy goes on after a file
    // that failed (each failure is an error()), so an error() need not be the last word.
    bool isRunning() const;
    // Hands on at once everything the thread has said so far, in order.
    void deliverPending();
    // Stops the installation thread and waits for it, handing nothing on: what it said until it
    // stopped waits for deliverPending(). (cancel(), once the outcome is out, drops it.)
    void stop();

    // The destination accepted by the last install(); null before.
    QString installDirectory() const { return installDir; }

public slots:
    void cancel();

signals:
    void progress(int percent);
    void finished();
    void cancelled();
    void error(QString message);
    void status(QString text);

private:
    // One signal of the install thread, waiting to be handed on.
    struct Relayed
    {
        enum Kind { Status, Progress, Error, Cancelled, Finished } kind;
        QString text;
        int value;
    };

    bool confirm(const QString &title, const QString &text);
    void reportError(const QString &title, const QString &text);
    void dropThread();
    // Called on the worker for each of the thread's signals.
    void relay(Relayed::Kind kind, const QString &text = QString(), int value = 0);
    // On this object's thread: hands on, in order, what the worker has queued; all of it, or
    // (from the event loop) what was there when the call began.
    void deliverRelayed(bool everything);
    // False, after reporting it, when something other than a regular file stands
    // at a path that a desktop script is about to read.
    bool refuseSpecialFile(const QString &path);
    // False, after an error that names program and what another user could change, when they
    // could change one of paths (see pathOthersCanChange); else true, with *resolved holding
    // each path with its links resolved, in order: the names to use.
    bool safeToRun(const QString &program, const QStringList &paths, QStringList *resolved);
    // False, after an error that names program and name, when the installation's file at name
    // resolves to a place outside the installation, or to none.
    bool leadsInside(const QString &program, const QString &name);
    // False, after an error that names program and the reason, when the installation's own path
    // no longer leads to the directory the files went into, or another user could change where
    // it leads (see namedPathOthersCanChange): the steps after the copy take the files they use
    // by that path, and run them with this user's rights.
    bool installationStillHere(const QString &program);
    // Removes name in the directory the installation went into (not through its path).
    void consume(const char *name);

    // Filled by the worker, emptied here. The first signal after a quiet spell is posted at once;
    // while signals keep coming they are handed on in batches, one every pacing interval, so
    // that the worker does not wake this thread (and this thread the worker's core) for every
    // file, which cost a many-file installation a third of its time.
    std::mutex relayMutex;
    std::deque<Relayed> relayed;
    // Set while a delivery is on its way: posted, or due from the pacer.
    bool deliveryArmed = false;
    // Taken from the relay, not yet handed on; this object's thread alone uses it.
    std::deque<Relayed> handing;
    // Counts the threads dropped, so that a delivery or a cancel notices a receiver that started
    // another installation under it.
    unsigned threadGeneration = 0;
    QTimer pacer;

    InstallerPrompts *userPrompts = nullptr;
    std::unique_ptr<InstallThread> installThread;
    QString installDir;
    int installMode = 1;
    // Whether the current installation's outcome has been handed on.
    bool outcomeReported = false;
};

#endif // INSTALLER_H
