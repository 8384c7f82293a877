#ifndef XMLLOG_H
#define XMLLOG_H

#include "noderangeset.h"

#include <QByteArray>
#include <QFile>
#include <QString>

class QDomDocument;

// The communications log of a message stream or stream server: the messages it sends and
// receives, one XML document per file, with a relative timestamp and, for server connections,
// the connection number. While any communications log is open, the process's debug messages go
// into every open one as well. With a node filter, only messages whose "nodes" overlap it are
// logged, and the file is opened with the first of them.
//
// Each line reaches the file in one write. The list of open logs is shared by every thread that
// logs a debug message: a log is taken off it and its file closed under one lock, so a record
// never goes to a descriptor number that has since been reused for another file.
class XmlLog
{
public:
    // name is what the verbose messages call this log (logName()); nothing is opened yet.
    explicit XmlLog(const QString &name);
    // Closes the log.
    virtual ~XmlLog();
    XmlLog(const XmlLog &) = delete;
    XmlLog &operator=(const XmlLog &) = delete;

    // Closes any log open and logs to fileName from now on: opened at once, or with a non-empty
    // node filter at the first message that passes it. Appends unless OVERWRITE_LOG; verbosity 1
    // says on standard error which file is written (or cannot be).
    void startLog(const QString &fileName, int verbosity,
                  const SharedNodeFilter &nodeFilter = SharedNodeFilter());
    // Opens the file startLog() named, unless open, and writes the opening line. Never waits for a
    // pipe's reader. Failure: a critical message, and isEnabled() turns false.
    void openLog();
    // Writes the closing line and closes the file; nothing is logged until startLog() or openLog().
    void closeLog();
    // Records one message; fd is the connection number (-1: none).
    // A command or response gets the time (and fd) as attributes; other text goes in as it is.
    // Nothing while not enabled; with a node filter, only messages whose "nodes" overlap it.
    void log(const QString &message, int fd = -1);
    // Records <tag>text</tag> through log(), the text escaped; tag may carry attributes (the
    // closing tag takes its first word).
    void logElement(const QString &tag, const QString &text);
    // Records the document through log(), indented by one space.
    void logDocument(const QDomDocument &document);

    // isOpen(): the file is open. isEnabled(): from startLog() until closeLog() or a failed open,
    // also while a filtered log waits for its first message.
    bool isOpen() const { return file.isOpen(); }
    QString logName() const { return name; }
    bool isEnabled() const { return enabled; }

    // Seconds and nanoseconds since the relative clock's base, as "%ld.%09ld": the base is the
    // clock's first use in the process, rounded down to a multiple of 1000 seconds.
    static QByteArray relativeTimestamp();
    // The clock's first use, in UTC, ISO 8601 with milliseconds.
    static QByteArray clockStart();

private:
    bool passesFilter(const QString &message) const;
    // Writes the line and a line feed in one write, whatever the filter says.
    void writeLine(const QByteArray &line);

    QString name;
    // The file is opened through its descriptor, after which QFile no longer knows its name.
    QString fileName;
    QFile file;
    SharedNodeFilter nodeFilter;
    bool enabled = false;
    int verbosity = 0;
};

#endif // XMLLOG_H
