#ifndef INSTALLTHREAD_H
#define INSTALLTHREAD_H

#include "filedescriptor.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

class Tar;

// Creates a directory and its missing parents: the directory itself with the given mode, every
// missing parent with 0777, both reduced by the file-creation mask. An existing directory (or a
// link to one) is success. Returns 0, or -1 with errno set.
int mkdirRecursive(const QString &path, int mode);

// Whether path (links followed) leads to the directory held open as directory: whoever may write
// to a directory on the way could have renamed the one that was made there, and put another
// directory, or a link to one, in its place.
bool leadsToDirectory(const QString &path, int directory);

// The worker that puts the suite on disk: checks the source, creates the destination, extracts
// the payload archive or copies the unpacked tree, writes the ".installed" marker and collects the
// shared libraries that the installed programs lack. It reports through signals only.
class InstallThread : public QThread
{
    Q_OBJECT

public:
    InstallThread(const QString &source, const QString &destination);
    // Cancels the work in progress and waits, without a time limit, for run() to return.
    ~InstallThread() override;

    // Valid once installerFinished() has been received: the worker no longer touches it then.
    QStringList missingLibraryNames;
    // The destination as the worker made it, held open from then on, so that what follows the
    // copy works in the directory the files went into; -1 until then. Valid as the names are.
    int destinationDirectory() const { return heldDestination.get(); }

    // Cancels the work in progress and waits for run() to return, as the destructor does.
    void stop();
    // Whether the worker reported a cancellation. Valid once run() has returned.
    bool wasCancelled() const { return cancelReported; }

    // How far the copy has come, from any thread: the entries (or files) to copy, -1 until they
    // are counted, and the entries and bytes of contents written so far.
    int entriesTotal() const { return countedEntries.load(std::memory_order_relaxed); }
    qint64 entriesDone() const;
    qint64 bytesDone() const;

    // The file whose presence marks a Cray XT system. Tests point it elsewhere; the program
    // uses the system's own path.
    static void setCrayMarkerPath(const QString &path);
    static QString crayMarkerPath();

signals:
    void cancelled();
    void error(QString error);
    void status(QString text);
    void progress(int progress);
    void installerFinished();

protected:
    void run() override;

private:
    Tar *tar;
    QString source;
    QString destination;
    FileDescriptor heldDestination {-1};
    bool archiveMode = false;
    // Set on the worker, through a direct connection, whenever tar reports an error.
    std::atomic<bool> errorReported {false};
    // Set on the worker when it reports a cancellation.
    std::atomic<bool> cancelReported {false};
    std::atomic<int> countedEntries {-1};
};

#endif // INSTALLTHREAD_H
