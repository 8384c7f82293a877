#ifndef PIDFILE_H
#define PIDFILE_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <ctime>
#include <functional>
#include <sys/types.h>

// A lock between processes, on one host or on several sharing a file system: the holder's pid
// (and, with writeHost, its host name) in a file of the user's private temporary directory.
// A file whose holder has died is taken over under a short-lived companion lock, "<file>.lock".
// Line 3 tells the holder from any other process with its pid (its boot, pid and time namespaces
// and start in ticks after boot; line 2 is left empty without writeHost): a holder has died when
// its pid is gone or names another process. Files of older versions (the pid, and the host with
// writeHost) are still read, and those without line 3 (or of another boot) are judged as before:
// their holder has died when its pid names a process that started after the file was written,
// by the wall clock. The companion names its holder the same way (pid, host and line 3), and is
// kept from others as long as that holder lives, however long it is held up inside; an empty one
// (as older versions make) or another host's is left behind once it is 10 seconds old.
//
// This class never leaves a pid file half written: it writes under a unique name and then links
// (or, when taking over, renames) the file into place. Peers and file systems without hard links
// may create the file first and write it after, so a regular file without a pid is held while it
// is young and stale once it has been left unchanged for 10 seconds; anything at the path that
// is not a regular file names no holder. A file is only ever removed by the object (in the
// process) that made it, and only while it is still the file it made.
//
// Not for sharing between threads; lock() and unlock() log at debug level under PIDFILE_DEBUG.
// A failure to create the file or its companion for another reason than "exists" ends the
// process with exit status 1, after a critical message. A file made but not written (a full file
// system) is removed again: lock() returns false with a warning.
class PidFile
{
public:
    // writeHost: the file's second line names this host (localHostName()), and a file written on
    // another host is taken as held. Without a name lock() ends the process: call setName() first.
    explicit PidFile(bool writeHost);
    PidFile(const QString &name, bool writeHost);
    // unlock()s, without its debug message.
    ~PidFile();
    PidFile(const PidFile &) = delete;
    PidFile &operator=(const PidFile &) = delete;

    // Places the file, name, in privateDirectory() (whose failures go to the errorHandler of
    // DirectoryAllocator, ending the process by default) and its alternate, which lock() and
    // exists() also look at, in the user's directory in /tmp (whose failures only warn).
    void setName(const QString &name);
    // True when this object now holds the file. False while a live holder has it (this process
    // too), or when it cannot be written (a warning). force: the file is replaced whoever holds
    // it. May sleep a second or two for the companion lock.
    bool lock(bool force);
    // Tries lock(false) until it succeeds, sleeping a random 1 to waitBound(attempt) seconds
    // between attempts. Blocks the thread; returns only true.
    bool waitForLock();
    // Removes the file if this object holds it and it is still the file it made, and only in the
    // process that made it (a forked child's copy removes nothing); isLocked() turns false.
    void unlock();
    // A live holder exists: the file names a running process, or was written on another host.
    bool exists();
    // Polls exists() at 1, 2, 4, 8 and then every 16 seconds until it is true.
    // Blocks the thread; returns only true.
    bool waitForExists();
    // From a successful lock() until unlock(); says nothing about the file now (a forced lock
    // elsewhere may have replaced it).
    bool isLocked() const { return locked; }

    // The paths setName() chose; null before it, or when their directory could not be made.
    QString filePath() const { return path; }
    QString alternateFilePath() const { return alternatePath; }

    // The longest sleep, in seconds, after the failed attempt of the given number (from 0) of
    // one series of waitForLock: 1, 3, 7, 15, then never more than 16.
    static int waitBound(int attempt);

    // What a file was when it was judged: the same inode with the same modification time.
    struct Identity
    {
        dev_t device = 0;
        ino_t inode = 0;
        timespec modified = {};
        timespec changed = {};
    };
    // What is at path now, without following a link (all zero when nothing is).
    static Identity currentIdentity(const QString &path);
    // Removed: the judged file was removed. Gone: nothing was at path. Changed: another file was
    // there and is left. Failed: nothing could be done (the directory is not writable, say).
    enum class Removal { Removed, Gone, Changed, Failed };
    // Removes the file at path only if it is still the one judged. The file is first renamed to
    // a unique name, so that a file another process puts at path meanwhile is never removed; if
    // what was renamed is not the judged file, it is put back (unless path is taken again).
    static Removal removeIfUnchanged(const QString &path, const Identity &judged);

    // Called inside lock() with the companion lock held, just before the decision to take the
    // file over is acted on (with the companion's path): lets tests make another process's moves
    // at that moment. Empty otherwise.
    static std::function<void(const QString &)> insideCompanionLock;
    // Called inside lock() with the companion lock held, just before the file is read (with the
    // file's path). Empty otherwise.
    static std::function<void(const QString &)> beforeReadingHolder;
    // Called inside lock() with the companion lock held and found to be this object's still, just
    // before a stale file is replaced (with the file's path). Empty otherwise.
    static std::function<void(const QString &)> beforeReplacingHolder;
    // Called inside lock() when a stale file has been replaced and the companion found taken
    // meanwhile, just before the file put there is taken back (with the file's path). Empty
    // otherwise.
    static std::function<void(const QString &)> beforeGivingBack;

private:
    void releaseLockedFile();

    QString path;
    QString alternatePath;
    QString hostName;
    QByteArray lockedPath;
    bool writeHost;
    bool locked = false;
    bool debug;
    Identity lockedIdentity;
    pid_t lockedBy = 0;
};

// Waits, from its thread's event loop, until a pid file has a live holder, checking at once and
// then after 1, 2, 4, 8 and every 16 seconds.
class PidFileWaiter : public QObject
{
    Q_OBJECT

public:
    // Not the owner of pidFile, which must outlive the waiter. Made without a parent.
    explicit PidFileWaiter(PidFile *pidFile);

public slots:
    // Checks at once (exists() may come before start() returns), then on the event loop. Call it
    // once: a second call does not start the intervals again.
    void start();

signals:
    // The pid file has a live holder; checking stops.
    void exists();

private slots:
    void check();

private:
    PidFile *pidFile;
    QTimer timer;
    int interval = 1000;
};

#endif // PIDFILE_H
