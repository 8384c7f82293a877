#include "xmllog.h"

#include "debuglog.h"
#include "logfileopen_p.h"
#include "settings.h"
#include "simplexml.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDomDocument>
#include <QFileInfo>
#include <QRecursiveMutex>
#include <QVector>

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

struct ClockStart
{
    qint64 seconds;
    QByteArray utc;
};

const ClockStart &firstUse()
{
    static const ClockStart start = [] {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const QDateTime utc = QDateTime::fromMSecsSinceEpoch(
                qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000, Qt::UTC);
        return ClockStart {qint64(now.tv_sec), utc.toString(Qt::ISODateWithMs).toLatin1()};
    }();
    return start;
}

// The descriptors of the open logs, in opening order, and the lock that every write to them
// and every change of the list holds. Recursive: a debug message written while a log line is
// being written comes back here on the same thread.
QRecursiveMutex &logsMutex()
{
    static QRecursiveMutex mutex;
    return mutex;
}

QVector<int> &openLogs()
{
    static QVector<int> descriptors;
    return descriptors;
}

QByteArray escaped(const QString &text, bool quotes)
{
    QString result;
    result.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const ushort u = c.unicode();
        // What XML 1.0 allows in text: tab, line feed, carriage return, and from the space on,
        // without unpaired surrogates and U+FFFE, U+FFFF. Anything else is shown as a number.
        const bool pairedSurrogate = c.isSurrogate() &&
                ((c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ||
                 (c.isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate()));
        const bool allowed = (u >= 0x20 || u == '\t' || u == '\n' || u == '\r') && u != 0xfffe &&
                u != 0xffff && (!c.isSurrogate() || pairedSurrogate);
        if (!allowed)
            result += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else if (c == QLatin1Char('<'))
            result += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            result += QLatin1String("&gt;");
        else if (c == QLatin1Char('&'))
            result += QLatin1String("&amp;");
        else if (quotes && c == QLatin1Char('"'))
            result += QLatin1String("&quot;");
        else
            result += c;
    }
    return result.toUtf8();
}

// The debug log's sink while any communications log is open: the record, its text escaped so
// that the file stays well-formed XML, into every open log.
void debugSink(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    QMutexLocker locker(&logsMutex());
    if (openLogs().isEmpty())
        return;
    const QByteArray record = DebugLog::instance()->formatRecord(
                                      int(type), QString::fromUtf8(escaped(message, false))) +
            '\n';
    for (int fd : qAsConst(openLogs()))
        DebugLog::writeFully(fd, record.constData(), record.size());
}

} // namespace

XmlLog::XmlLog(const QString &name) : name(name) { }

XmlLog::~XmlLog()
{
    closeLog();
}

QByteArray XmlLog::relativeTimestamp()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const qint64 base = firstUse().seconds / 1000 * 1000;
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(now.tv_sec - base),
                  long(now.tv_nsec));
    return QByteArray(text);
}

QByteArray XmlLog::clockStart()
{
    return firstUse().utc;
}

void XmlLog::startLog(const QString &fileName, int verbosityLevel, const SharedNodeFilter &filter)
{
    closeLog();
    verbosity = verbosityLevel;
    nodeFilter = filter;
    enabled = true;
    this->fileName = fileName;
    if (!nodeFilter || nodeFilter->isEmpty())
        openLog();
}

void XmlLog::openLog()
{
    if (file.isOpen())
        return;
    // Read before the clock's first use could be the time of this open.
    firstUse();
    const bool overwrite = Settings::overwriteLog.value();
    const bool existed = QFileInfo(fileName).exists();
    // Opened before the lock is taken, and never waiting: a pipe without a reader would keep the
    // open (and every thread's debug message behind the lock) waiting for one.
    QString failure;
    const int fd = openLogDescriptor(fileName, overwrite, &failure);
    // Truncated or opened for appending already; the device's own Append would seek, which a
    // pipe refuses.
    enabled = fd >= 0 && file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    if (fd >= 0 && !enabled) {
        failure = file.errorString();
        ::close(fd);
    }
    {
        QMutexLocker locker(&logsMutex());
        if (enabled) {
            if (openLogs().isEmpty())
                DebugLog::instance()->addHandler(debugSink);
            openLogs().append(file.handle());
            writeLine("<all_communications time=\"" + clockStart() + "\" base=\"" +
                      relativeTimestamp() + "\">");
        }
    }
    if (!enabled) {
        qCritical("%s",
                  qPrintable(QCoreApplication::translate(
                                     "XmlLog", "Warning: Could not open \"%1\" for logging.")
                                     .arg(fileName)));
        qWarning("XmlLog::openLog: %s: %s", qPrintable(fileName), qPrintable(failure));
    }
    if (verbosity != 1)
        return;
    QString line;
    if (!enabled)
        line = QCoreApplication::translate("XmlLog", "%1: Cannot write to log file %2 (error %3)")
                       .arg(name, fileName)
                       .arg(int(file.error() != QFileDevice::NoError ? file.error()
                                                                     : QFileDevice::OpenError));
    else if (!existed || overwrite)
        line = QCoreApplication::translate("XmlLog", "%1: Writing to log file %2")
                       .arg(name, fileName);
    else
        line = QCoreApplication::translate("XmlLog", "%1: Appending to existing log file %2")
                       .arg(name, fileName);
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

void XmlLog::closeLog()
{
    if (enabled && file.isOpen()) {
        QMutexLocker locker(&logsMutex());
        writeLine("</all_communications>");
        openLogs().removeOne(file.handle());
        // Closed under the lock: once the number is free for another file, no writer has it any
        // more.
        file.close();
        // Taken off under the lock as well, as openLog() puts it on: a log opened on another
        // thread in between would otherwise find the sink still there, not add it, and then
        // lose it here. (The debug log calls its handlers without its own lock held, so this
        // order of the two locks is the only one.)
        if (openLogs().isEmpty())
            DebugLog::instance()->removeHandler(debugSink);
    }
    enabled = false;
}

void XmlLog::writeLine(const QByteArray &line)
{
    QMutexLocker locker(&logsMutex());
    if (!file.isOpen())
        return;
    const QByteArray whole = line + '\n';
    DebugLog::writeFully(file.handle(), whole.constData(), whole.size());
}

bool XmlLog::passesFilter(const QString &message) const
{
    const QString nodes = SimpleXML(message, QString()).attribute(QStringLiteral("nodes"));
    if ((nodes.isNull() || nodes == QLatin1String("*")) && !file.isOpen())
        return false;
    return NodeRangeSet::fromNodesAttribute(nodes).overlaps(*nodeFilter);
}

void XmlLog::log(const QString &message, int fd)
{
    if (!enabled)
        return;
    if (nodeFilter && !nodeFilter->isEmpty()) {
        if (!passesFilter(message))
            return;
        openLog();
        if (!enabled)
            return;
    }
    int nameLength = 0;
    if (message.startsWith(QLatin1String("<command ")))
        nameLength = 8;
    else if (message.startsWith(QLatin1String("<response ")))
        nameLength = 9;
    else if (message.startsWith(QLatin1String("\n<response ")))
        nameLength = 10;
    if (nameLength == 0) {
        writeLine(message.toUtf8());
        return;
    }
    QByteArray line = message.left(nameLength).toUtf8();
    if (fd >= 0 && fd <= 999999)
        line += " fd=\"" + QByteArray::number(fd) + '"';
    line += " time=\"" + relativeTimestamp() + '"';
    line += message.mid(nameLength).toUtf8();
    writeLine(line);
}

void XmlLog::logElement(const QString &tag, const QString &text)
{
    if (!enabled)
        return;
    const QString word = tag.section(QLatin1Char(' '), 0, 0);
    log(QLatin1Char('<') + tag + QLatin1Char('>') + QString::fromUtf8(escaped(text, true)) +
                QLatin1String("</") + word + QLatin1Char('>'),
        -1);
}

void XmlLog::logDocument(const QDomDocument &document)
{
    if (enabled)
        log(document.toString(1), -1);
}
