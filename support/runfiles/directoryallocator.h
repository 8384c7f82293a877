#ifndef DIRECTORYALLOCATOR_H
#define DIRECTORYALLOCATOR_H

#include <QString>

#include <functional>

// Finds the system's temporary directory, makes (or verifies) the user's private directory in it
// and creates unique temporary files there.
class DirectoryAllocator
{
public:
    // Receives every failure as a finished text. The initial handler issues it as a fatal
    // message, which ends the process; a replacement that returns lets the call go on. Replace it
    // only while no other thread uses these functions.
    static std::function<void(const QString &)> errorHandler;

    // QDir::tempPath() (TMPDIR, else /tmp), or /tmp when that is missing or not writable; as an
    // absolute path. A missing, unwritable or non-directory result goes to errorHandler, and is
    // returned all the same when the handler returns.
    static QString systemTemporaryDirectory();
    // The setting USER_TEMP_NAME when set (even empty), else "tavrin-orvex-<user>" with the first
    // of BG_JOBID, LOGNAME, USER, USERNAME, SLURM_JOB_USER that is set (even empty), or "unknown".
    static QString userTempName();
    // Makes base/userTempName() with mode 0700 (a null base: systemTemporaryDirectory()), or
    // accepts an existing directory (not a link) of the real user, set to 0700. Its path; null,
    // after errorHandler, on any failure (a name that is not one path component, say).
    static QString userTemporaryDirectory(const QString &base = QString());
    // The same, with the failures passed to the given handler instead: for a directory that is
    // only nice to have, whose failure must not end the process.
    static QString userTemporaryDirectory(const QString &base,
                                          const std::function<void(const QString &)> &report);
    // The private directory for run files that peers look for (pid files): userTemporaryDirectory()
    // in the system's temporary directory. Another user can take its predictable name there first
    // (a directory, a link or a file of theirs, even one that comes and goes); that must not end
    // every program of ours, so the same name is made, with a warning, in a place no one else
    // can take: under homeRunDirectory(), or where the home cannot hold it, in the user's runtime
    // directory (see runtimeDirectory()). Once made there, that place is used first by every
    // program of the user on the host, whatever is at the name in the temporary directory by
    // then, so that they all meet in one place. Without a safe place the failure and the reasons
    // go to errorHandler; the initial handler then ends the process with status 1 after a
    // critical message, instead of aborting. Every other failure goes to errorHandler as before.
    static QString privateDirectory();
    // XDG_RUNTIME_DIR when it is set to an absolute path of a directory (not a link) of the real
    // user with mode 0700, which no other user can create or enter; else a null text.
    static QString runtimeDirectory();
    // "<home>/.tavrin-orvex/<host name>", made (or accepted) with mode 0700, where the home is
    // HOME, else the user's entry in the password database, and must be a directory of the
    // real user's that no group or other user may write to. Null, with the reason in why, when
    // it cannot be had.
    static QString homeRunDirectory(QString *why);
    // Creates a new empty file "<directory>/<prefix, first 5 characters>XXXXXX" (mode 0600) and
    // returns its path; the caller removes it. Null on failure, which goes to no handler.
    static QString makeTemporaryFile(const QString &directory, const QString &prefix);
    // "<architecture>/<OS name>/<OS version>" of the machine the library was built on.
    static QString platformPath();

private:
    // Makes the directory path with mode 0700, or accepts an existing directory (not a link) of
    // the real user, set to 0700: the checks of userTemporaryDirectory() for one path. Its path;
    // null, after report, on any failure.
    static QString ownDirectory(const QString &path,
                                const std::function<void(const QString &)> &report);
    // The path homeRunDirectory() makes, when the home may hold it; nothing is made.
    static QString homeRunPath(QString *why);
};

#endif // DIRECTORYALLOCATOR_H
