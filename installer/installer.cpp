#include "installer.h"

#include "filedescriptor.h"
#include "installationfiles.h"
#include "installerprompts.h"
#include "installthread.h"
#include "tar.h"

#include <QFileInfo>
#include <QPointer>

namespace {
// Between two deliveries of the relay while signals keep coming: a hundred updates a second
// keep the progress display current.
constexpr int pacingMs = 10;
} // namespace

Installer::Installer(QObject *parent) : QObject(parent)
{
    pacer.setSingleShot(true);
    pacer.setInterval(pacingMs);
    connect(&pacer, &QTimer::timeout, this, [this] { deliverRelayed(false); });
}

Installer::~Installer()
{
    // The worker stops before the relay it writes to goes.
    dropThread();
}

bool Installer::confirm(const QString &title, const QString &text)
{
    return userPrompts && userPrompts->confirm(title, text);
}

void Installer::reportError(const QString &title, const QString &text)
{
    if (userPrompts)
        userPrompts->reportError(title, text);
    else
        qWarning("%s: %s", qUtf8Printable(title), qUtf8Printable(text));
}

void Installer::dropThread()
{
    installThread.reset();
    // What the worker emitted before it stopped may still wait in the relay; none of it may
    // arrive after the thread is gone, or a status line or a finished() could follow a
    // cancelled(). A delivery under way finds nothing left and ends.
    ++threadGeneration;
    handing.clear();
    std::lock_guard<std::mutex> locker(relayMutex);
    relayed.clear();
}

void Installer::relay(Relayed::Kind kind, const QString &text, int value)
{
    std::unique_lock<std::mutex> locker(relayMutex);
    relayed.push_back({kind, text, value});
    if (deliveryArmed)
        return;
    deliveryArmed = true;
    locker.unlock();
    QMetaObject::invokeMethod(
            this, [this] { deliverRelayed(false); }, Qt::QueuedConnection);
}

void Installer::deliverRelayed(bool everything)
{
    // What the worker queued moves to this thread's side in one step, so that the worker, which
    // queues all the while, meets the lock taken only once a delivery.
    const auto takeRelayed = [this] {
        std::lock_guard<std::mutex> locker(relayMutex);
        if (handing.empty()) {
            handing.swap(relayed);
        } else {
            std::move(relayed.begin(), relayed.end(), std::back_inserter(handing));
            relayed.clear();
        }
        // Nothing came since the last delivery: the next signal is posted at once.
        if (handing.empty())
            deliveryArmed = false;
    };
    if (!everything) {
        takeRelayed();
        if (handing.empty())
            return;
        // Armed still; started before the signals go out, so that a receiver's nested event loop
        // still gets the ones that follow.
        pacer.start();
    }
    const QPointer<Installer> alive(this);
    const unsigned generation = threadGeneration;
    // Taken from the front one at a time: a receiver's nested event loop delivers from the same
    // queue and so keeps the order.
    std::size_t left = handing.size();
    for (;;) {
        if (left == 0 || handing.empty()) {
            // After a stop nothing more comes: everything is handed on. Unless a receiver has
            // started another installation meanwhile, whose signals come from the event loop.
            if (!everything || threadGeneration != generation)
                return;
            takeRelayed();
            if (handing.empty())
                return;
            left = handing.size();
        }
        --left;
        const Relayed next = std::move(handing.front());
        handing.pop_front();
        switch (next.kind) {
        case Relayed::Status:
            emit status(next.text);
            break;
        case Relayed::Progress:
            emit progress(next.value);
            break;
        case Relayed::Error:
            outcomeReported = true;
            emit error(next.text);
            break;
        case Relayed::Cancelled:
            outcomeReported = true;
            emit cancelled();
            break;
        case Relayed::Finished:
            outcomeReported = true;
            emit finished();
            break;
        }
        // A receiver may have deleted this object.
        if (!alive)
            return;
    }
}

void Installer::install(const QString &source, const QString &destination)
{
    dropThread();

    // Said before anything is asked: a link that another user could point elsewhere decides
    // where the files go, whatever the answer to the question about an existing destination.
    // (The install thread walks the way again as it makes the destination.)
    RefusedLink refused;
    const FileDescriptor judged(openDestination(destination, -1, &refused));
    if (!refused.link.isEmpty()) {
        emit error(refused.holder.isEmpty()
                           ? tr("Destination \"%1\" cannot be used: \"%2\" is another user's "
                                "symbolic link.")
                                     .arg(destination, refused.link)
                           : tr("Destination \"%1\" cannot be used: the symbolic link \"%2\" "
                                "lies in \"%3\", which other users can change.")
                                     .arg(destination, refused.link, refused.holder));
        return;
    }

    if (entryExists(destination)) {
        // A file there is no destination to go on with, whatever the answer would be: the
        // directory cannot be made.
        if (!QFileInfo(destination).isDir()) {
            emit error(tr("Destination \"%1\" is not a directory.").arg(destination));
            return;
        }
        if (!confirm(tr("Destination Exists"),
                     tr("Destination directory \"%1\" already exists. Do you wish to continue?")
                             .arg(destination))) {
            emit cancelled();
            return;
        }
    }

    installDir = destination;
    outcomeReported = false;
    installThread = std::make_unique<InstallThread>(source, destination);
    InstallThread *thread = installThread.get();
    // The thread emits everything on the worker, its own lines and tar's alike. Each is queued
    // in the relay and handed on from this object's thread, later, in the order it was emitted.
    connect(
            thread, &InstallThread::status, thread,
            [this](const QString &text) { relay(Relayed::Status, text); }, Qt::DirectConnection);
    connect(
            thread, &InstallThread::progress, thread,
            [this](int percent) { relay(Relayed::Progress, QString(), percent); },
            Qt::DirectConnection);
    connect(
            thread, &InstallThread::error, thread,
            [this](const QString &message) { relay(Relayed::Error, message); },
            Qt::DirectConnection);
    connect(
            thread, &InstallThread::cancelled, thread, [this] { relay(Relayed::Cancelled); },
            Qt::DirectConnection);
    connect(
            thread, &InstallThread::installerFinished, thread, [this] { relay(Relayed::Finished); },
            Qt::DirectConnection);
    thread->start(QThread::InheritPriority);
}

void Installer::cancel()
{
    if (!installThread)
        return;
    // Once the outcome is out, the thread only goes; nothing more is said.
    if (outcomeReported) {
        dropThread();
        return;
    }
    installThread->stop();
    // The worker may have ended by itself before the cancel reached it, its finished() or
    // error() still waiting in the queue (the window was busy when Cancel was pressed). That is
    // the truth about the installation: it is delivered now, with the lines before it, rather
    // than dropped, which left the user on the progress page with nothing more to come.
    if (!installThread->wasCancelled()) {
        // A receiver of what is delivered may delete this object, or start another
        // installation, whose outcome is its own.
        const QPointer<Installer> alive(this);
        const unsigned generation = threadGeneration;
        deliverRelayed(true);
        if (!alive || threadGeneration != generation)
            return;
    }
    if (outcomeReported)
        return;
    dropThread();
    outcomeReported = true;
    emit cancelled();
}

bool Installer::isRunning() const
{
    return installThread && installThread->isRunning();
}

void Installer::deliverPending()
{
    deliverRelayed(true);
}

void Installer::stop()
{
    if (installThread)
        installThread->stop();
}

QStringList Installer::missingDependencies() const
{
    return installThread ? installThread->missingLibraryNames : QStringList();
}

TransferProgress Installer::transferProgress() const
{
    TransferProgress progress;
    if (installThread) {
        progress.totalEntries = installThread->entriesTotal();
        progress.entries = installThread->entriesDone();
        progress.bytes = installThread->bytesDone();
    }
    return progress;
}

void Installer::setInstallMode(int mode)
{
    installMode = mode;
}
