#ifndef DEBUGLOG_H
#define DEBUGLOG_H

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <vector>

// The process-wide debug log: every toolkit message is echoed to standard error, handed to the
// registered sinks, and stops the process when it reports a programming error.
class DebugLog
{
public:
    // A sink: called with every dispatched message, on whatever thread logs it.
    using Handler = void (*)(QtMsgType type, const QMessageLogContext &context,
                             const QString &message);

    // The one log of the process, made on first use and never destroyed; any thread.
    static DebugLog *instance();

    // Handlers may be added and removed while other threads log: a message is dispatched to the
    // list as it was at one instant, so it reaches every handler of that list exactly once.
    void addHandler(Handler handler);
    // A handler added twice is called twice; removeHandler() removes every registration of it.
    void removeHandler(Handler handler);
    // Calls the handlers, in the order they were added, on the calling thread and without a lock
    // held (a handler may log or register). Only them: nothing goes to standard error.
    void dispatch(QtMsgType type, const QMessageLogContext &context, const QString &message);

    // Formats printf-style and dispatch()es the text: to the handlers only, not to standard
    // error, and never ending the process, not even for QtFatalMsg.
    void logf(QtMsgType type, const QMessageLogContext &context, const char *format, ...)
            Q_ATTRIBUTE_FORMAT_PRINTF(4, 5);
    void debugf(const char *format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);
    void warningf(const char *format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);

    // Makes this log the toolkit's message handler and records the program's name and pid for the
    // records. Every message then goes to standard error and the handlers; "No such signal", "No
    // such slot" and "Deadlock detected" abort, a fatal message exits with 1 (aborts on ASSERT).
    void installMessageHandler();

    // "debug", "warning", "critical", "fatal", "info", or "unknown".
    static const char *typeName(int type);
    // <debug time=".." source=".." pid=".." type="..">message</debug> in UTF-8: the message not
    // escaped, no line end; source and pid only once installMessageHandler() has run.
    QByteArray formatRecord(int type, const QString &message) const;
    // Writes such a record (the message in the local encoding) to fd, with writeFully(); fd -1:
    // nothing.
    void writeRecord(int fd, int type, const QString &message) const;
    // Writes all of data, retrying on EINTR and waiting while a non-blocking descriptor is full:
    // blocks. The bytes written; -1 after a write error. Errors are reported on standard error.
    static qint64 writeFully(int fd, const char *data, qint64 length);
    // The time text of a record: "%H:%M:%S." and the milliseconds without leading zeros.
    static QByteArray timeText(qint64 msecsSinceEpoch);

    // Writes every dispatched message from now on to the file, one line each (Latin-1), truncated
    // first; a later call moves the file elsewhere. What others put at the name is never harmed.
    // Empty path: a warning, nothing changes. Failure: a critical message, and no file at all.
    void openLogFile(const QString &path);
    // The variable settingName under the first prefix set (read afresh), else baseName in the LOGS
    // directory (default: <program dir>/../logs-l33t); a final ".log" goes, suffix + ".log" comes.
    // Null when that directory does not exist (without LOGS, also before the application exists).
    static QString logFilePath(const QString &settingName, const QString &baseName,
                               const QString &suffix);

private:
    DebugLog() = default;
    QByteArray header(int type) const;
    static void messageHandler(QtMsgType type, const QMessageLogContext &context,
                               const QString &message);
    static void fileSink(QtMsgType type, const QMessageLogContext &context, const QString &message);
    std::shared_ptr<const std::vector<Handler>> snapshot() const;

    mutable QMutex handlersMutex;
    std::shared_ptr<const std::vector<Handler>> handlers =
            std::make_shared<const std::vector<Handler>>();
    QMutex fileMutex;
    QFile file;
    QByteArray source;
    int pid = 0;
};

#endif // DEBUGLOG_H
