#include "installer.h"

#include "installthread.h"
#include "tar.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QWidget>

Installer::Installer(QObject *parent) : QObject(parent) { }

Installer::~Installer() = default;

QWidget *Installer::parentWidget() const
{
    return qobject_cast<QWidget *>(parent());
}

void Installer::dropThread()
{
    installThread.reset();
    // What the worker emitted before it stopped may still wait in this object's queue (the
    // thread's own signals are queued straight to us); none of it may arrive after the thread is
    // gone, or a status line or a finished() could follow a cancelled().
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
}

void Installer::install(const QString &source, const QString &destination)
{
    dropThread();

    if (entryExists(destination)) {
        const QMessageBox::StandardButton answer = QMessageBox::question(
                parentWidget(), tr("Destination Exists"),
                tr("Destination directory \"%1\" already exists. Do you wish to continue?")
                        .arg(destination),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
        if (answer != QMessageBox::Yes) {
            emit cancelled();
            return;
        }
    }

    installDir = destination;
    outcomeReported = false;
    installThread = std::make_unique<InstallThread>(source, destination);
    InstallThread *thread = installThread.get();
    // The thread emits everything on the worker, its own lines and tar's alike; each reaches this
    // object through its thread's event queue, in the order it was emitted.
    connect(thread, &InstallThread::status, this, &Installer::status, Qt::QueuedConnection);
    connect(thread, &InstallThread::progress, this, &Installer::progress, Qt::QueuedConnection);
    connect(
            thread, &InstallThread::error, this,
            [this](const QString &message) {
                outcomeReported = true;
                emit error(message);
            },
            Qt::QueuedConnection);
    connect(
            thread, &InstallThread::cancelled, this,
            [this] {
                outcomeReported = true;
                emit cancelled();
            },
            Qt::QueuedConnection);
    connect(
            thread, &InstallThread::installerFinished, this,
            [this] {
                outcomeReported = true;
                emit finished();
            },
            Qt::QueuedConnection);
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
    if (!installThread->wasCancelled())
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    if (outcomeReported)
        return;
    dropThread();
    outcomeReported = true;
    emit cancelled();
}

QStringList Installer::missingDependencies() const
{
    return installThread ? installThread->missingLibraryNames : QStringList();
}

void Installer::setInstallMode(int mode)
{
    installMode = mode;
}
