#include "debuglog.h"
#include "environmentguard.h"
#include "environmentsettings.h"
#include "noderangeset.h"
#include "plantedentries.h"
#include "xmllog.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QXmlStreamReader>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList criticals;
QStringList warnings;
QtMessageHandler previousHandler = nullptr;

// Debug messages still reach the debug log's handlers (and so the logs' sink); critical and
// warning ones are kept for the test and not echoed.
void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtCriticalMsg) {
        criticals.append(message);
        return;
    }
    if (type == QtWarningMsg) {
        warnings.append(message);
        return;
    }
    DebugLog::instance()->dispatch(type, context, message);
}

// Runs work with standard error going to a file, and returns what was written there.
QByteArray standardErrorOf(const std::function<void()> &work)
{
    QTemporaryFile capture;
    if (!capture.open())
        return "<no capture>";
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(capture.handle(), 2);
    work();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    return contents(capture.fileName());
}

QString nodeText(const NodeRangeSet &set)
{
    QStringList parts;
    for (const NodeRangeSet::Range &range : set.ranges())
        parts << QStringLiteral("[%1,%2)").arg(range.first).arg(range.second);
    if (set.extraNodes())
        parts << QStringLiteral("+%1").arg(set.extraNodes());
    return parts.join(QLatin1Char(' '));
}

} // namespace

class tst_XmlLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void relativeClock();
    void lines_data();
    void lines();
    void wellFormedDocument();
    void appendOrOverwrite_data();
    void appendOrOverwrite();
    void cannotOpen_data();
    void cannotOpen();
    void plantedByAnotherUser_data();
    void plantedByAnotherUser();
    void debugRecordsWhileAnyIsOpen();
    void nodeFilter();
    void nodesAttribute_data();
    void nodesAttribute();
    void closingWhileOtherThreadsLog();
    void openingWhileAnotherCloses();

private:
    std::unique_ptr<QTemporaryDir> dir;
    EnvironmentGuard environment;
    QString path(const QString &name) const { return dir->filePath(name); }
};

void tst_XmlLog::initTestCase()
{
    previousHandler = qInstallMessageHandler(handler);
}

void tst_XmlLog::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    criticals.clear();
    warnings.clear();
    for (const char *prefix : {"ZUV_", "HOK_", "BRESKAN_", "ORVEX_"})
        environment.unset(QByteArray(prefix) + "OVERWRITE_LOG");
    EnvironmentCache::invalidate();
}

void tst_XmlLog::cleanup()
{
    environment.restore();
    EnvironmentCache::invalidate();
}

void tst_XmlLog::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
}

// Seconds from the clock's first use rounded down to a multiple of 1000 seconds, and nine digits
// of nanoseconds.
void tst_XmlLog::relativeClock()
{
    const QByteArray stamp = XmlLog::relativeTimestamp();
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.\\d{9}$"))
                     .match(QString::fromLatin1(stamp))
                     .hasMatch(),
             stamp.constData());
    const QDateTime start =
            QDateTime::fromString(QString::fromLatin1(XmlLog::clockStart()), Qt::ISODateWithMs);
    QVERIFY(start.isValid());
    QCOMPARE(start.timeSpec(), Qt::UTC);
    const qint64 base = start.toSecsSinceEpoch() / 1000 * 1000;
    const qint64 expected = QDateTime::currentSecsSinceEpoch() - base;
    const qint64 seconds = stamp.left(stamp.indexOf('.')).toLongLong();
    QVERIFY2(qAbs(seconds - expected) <= 1, stamp.constData());
    QVERIFY(seconds < 1000 + 3600);
}

void tst_XmlLog::lines_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("fd");
    // A regular expression for the line, "TIME" standing for the time attribute.
    QTest::addColumn<QString>("expected");
    QTest::newRow("command with fd 5")
            << "<command id=\"1\"/>" << 5 << "<command fd=\"5\" TIME id=\"1\"/>";
    QTest::newRow("command without fd")
            << "<command id=\"1\"/>" << -1 << "<command TIME id=\"1\"/>";
    QTest::newRow("fd 999999") << "<command id=\"1\"/>" << 999999
                               << "<command fd=\"999999\" TIME id=\"1\"/>";
    QTest::newRow("fd 1000000") << "<command id=\"1\"/>" << 1000000 << "<command TIME id=\"1\"/>";
    QTest::newRow("response") << "<response ok=\"1\">x</response>" << 0
                              << "<response fd=\"0\" TIME ok=\"1\">x</response>";
    QTest::newRow("response after a line feed")
            << "\n<response ok=\"1\"/>" << 3 << "\n<response fd=\"3\" TIME ok=\"1\"/>";
    QTest::newRow("other message") << "<ack/>" << 5 << "<ack/>";
    QTest::newRow("command without attributes") << "<command/>" << 5 << "<command/>";
}

void tst_XmlLog::lines()
{
    QFETCH(QString, message);
    QFETCH(int, fd);
    QFETCH(QString, expected);
    const QString file = path(QStringLiteral("comm.xml"));
    {
        XmlLog log(QStringLiteral("stream"));
        log.startLog(file, 0);
        QVERIFY(log.isOpen());
        log.log(message, fd);
    }
    const QString text = QString::fromUtf8(contents(file));
    QString pattern = QRegularExpression::escape(expected);
    pattern.replace(QLatin1String("TIME"), QLatin1String("time=\"\\d+\\.\\d{9}\""));
    const QRegularExpression line(QStringLiteral("^<all_communications time=\"\\d{4}-\\d\\d-\\d\\dT"
                                                 "\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\" "
                                                 "base=\"\\d+\\.\\d{9}\">\n") +
                                  pattern + QStringLiteral("\n</all_communications>\n$"));
    QVERIFY2(line.match(text).hasMatch(), qPrintable(text));
}

// Messages, an element with text to escape, a document, and debug messages with markup in them:
// a real XML parser reads the whole file as one document.
void tst_XmlLog::wellFormedDocument()
{
    const QString file = path(QStringLiteral("comm.xml"));
    XmlLog log(QStringLiteral("stream"));
    log.startLog(file, 0);
    log.log(QStringLiteral("<command id=\"1\" nodes=\"0-3\"><gr\u00fc\u00df/></command>"), 2);
    log.logElement(QStringLiteral("note kind=\"x\""), QStringLiteral("a < b & \"c\" > d"));
    QDomDocument document;
    document.setContent(QStringLiteral("<state><item n=\"1\"/></state>"));
    log.logDocument(document);
    qDebug("Junk in input: <ZUV_MESSAGE> & </all_communications>");
    // Characters XML does not allow in a document at all.
    qDebug("control \x01 and \xef\xbf\xbe");
    log.closeLog();
    QVERIFY(!log.isOpen());

    QXmlStreamReader reader(contents(file));
    QStringList elements;
    QString debugText;
    QString noteText;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        elements << reader.name().toString();
        if (reader.name() == QLatin1String("debug"))
            debugText += reader.readElementText() + QLatin1Char('|');
        else if (reader.name() == QLatin1String("note"))
            noteText = reader.readElementText();
    }
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    QCOMPARE(elements,
             (QStringList {QStringLiteral("all_communications"), QStringLiteral("command"),
                           QStringLiteral("gr\u00fc\u00df"), QStringLiteral("note"),
                           QStringLiteral("state"), QStringLiteral("item"), QStringLiteral("debug"),
                           QStringLiteral("debug")}));
    QCOMPARE(noteText, QStringLiteral("a < b & \"c\" > d"));
    QCOMPARE(debugText,
             QStringLiteral("Junk in input: <ZUV_MESSAGE> & </all_communications>|"
                            "control \\x01 and \\xfffe|"));
}

void tst_XmlLog::appendOrOverwrite_data()
{
    QTest::addColumn<QByteArray>("setting"); // null: unset
    QTest::addColumn<bool>("existing");
    QTest::addColumn<bool>("appends");
    QTest::addColumn<QString>("said");
    QTest::newRow("unset, new file")
            << QByteArray() << false << false << "stream: Writing to log file %1\n";
    QTest::newRow("unset, existing file")
            << QByteArray() << true << true << "stream: Appending to existing log file %1\n";
    QTest::newRow("yes") << QByteArray("yes") << true << false
                         << "stream: Writing to log file %1\n";
    QTest::newRow("off") << QByteArray("off") << true << true
                         << "stream: Appending to existing log file %1\n";
}

void tst_XmlLog::appendOrOverwrite()
{
    QFETCH(QByteArray, setting);
    QFETCH(bool, existing);
    QFETCH(bool, appends);
    QFETCH(QString, said);
    const QString file = path(QStringLiteral("comm.xml"));
    if (existing) {
        QFile old(file);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old contents\n");
    }
    if (!setting.isNull())
        environment.set("HOK_OVERWRITE_LOG", setting);
    EnvironmentCache::invalidate();
    XmlLog log(QStringLiteral("stream"));
    const QByteArray errors = standardErrorOf([&] { log.startLog(file, 1); });
    QCOMPARE(QString::fromLocal8Bit(errors), said.arg(file));
    log.closeLog();
    const QByteArray text = contents(file);
    QCOMPARE(text.startsWith("old contents\n"), appends);
    QVERIFY(text.endsWith("</all_communications>\n"));
}

void tst_XmlLog::cannotOpen_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("in a missing directory") << QStringLiteral("missing");
    // Opening a pipe for writing would wait for a reader, holding every thread's debug messages.
    QTest::newRow("a pipe") << QStringLiteral("pipe");
    QTest::newRow("a directory") << QStringLiteral("directory");
}

void tst_XmlLog::cannotOpen()
{
    QFETCH(QString, kind);
    QString file = path(QStringLiteral("missing/comm.xml"));
    if (kind == QLatin1String("pipe")) {
        file = path(QStringLiteral("pipe.xml"));
        QVERIFY(::mkfifo(QFile::encodeName(file).constData(), 0644) == 0);
    } else if (kind == QLatin1String("directory")) {
        file = path(QStringLiteral("directory.xml"));
        QVERIFY(QDir().mkpath(file));
    }
    XmlLog log(QStringLiteral("stream"));
    const QByteArray errors = standardErrorOf([&] { log.startLog(file, 1); });
    QVERIFY(!log.isOpen());
    QVERIFY(!log.isEnabled());
    QCOMPARE(criticals,
             QStringList {QStringLiteral("Warning: Could not open \"%1\" for logging.").arg(file)});
    QCOMPARE(QString::fromLocal8Bit(errors),
             QStringLiteral("stream: Cannot write to log file %1 (error %2)\n")
                     .arg(file)
                     .arg(int(QFileDevice::OpenError)));
    log.log(QStringLiteral("<ack/>"));
    QCOMPARE(QFileInfo::exists(file), kind != QLatin1String("missing"));
}

void tst_XmlLog::plantedByAnotherUser_data()
{
    PlantedEntry::addRows();
}

// The log appends to what is at its name: never through another user's link, into their file or
// pipe, or into a file of ours that has another name; never waiting for a reader. A link of ours
// in a directory of ours, a pipe of ours that is read and a device are written as named; a link of
// the directory's owner is another user's like any other, and one of ours (root's) where others may
// write may have been moved there by them.
void tst_XmlLog::plantedByAnotherUser()
{
    QFETCH(QString, kind);
    QFETCH(bool, sticky);
    QFETCH(QString, reason);
    PlantedEntry entry;
    QVERIFY(entry.plant(kind, sticky));
    {
        XmlLog log(QStringLiteral("stream"));
        log.startLog(entry.logPath, 0);
        QCOMPARE(log.isOpen(), reason.isEmpty());
        log.log(QStringLiteral("<command id=\"1\"/>"));
    }
    if (!reason.isEmpty()) {
        QVERIFY(entry.untouched());
        QCOMPARE(criticals,
                 QStringList {QStringLiteral("Warning: Could not open \"%1\" for logging.")
                                      .arg(entry.logPath)});
        QCOMPARE(
                warnings,
                QStringList {QStringLiteral("XmlLog::openLog: %1: %2").arg(entry.logPath, reason)});
        return;
    }
    QCOMPARE(criticals, QStringList());
    QCOMPARE(warnings, QStringList());
    if (kind == QLatin1String("a device"))
        return;
    // Appended: what our own link leads to keeps what it had.
    const QByteArray written = entry.written();
    const QByteArray before =
            kind.contains(QLatin1String("link")) ? QByteArray("precious\n") : QByteArray();
    QVERIFY2(written.startsWith(before + "<all_communications ") &&
                     written.contains("\n<command time=") &&
                     written.endsWith("</all_communications>\n"),
             written.constData());
}

// Two logs get every debug message while open; once both are closed, none goes anywhere.
void tst_XmlLog::debugRecordsWhileAnyIsOpen()
{
    const QString first = path(QStringLiteral("first.xml"));
    const QString second = path(QStringLiteral("second.xml"));
    XmlLog a(QStringLiteral("a"));
    XmlLog b(QStringLiteral("b"));
    a.startLog(first, 0);
    b.startLog(second, 0);
    qDebug("both see this");
    a.closeLog();
    qDebug("only the second sees this");
    b.closeLog();
    qDebug("nobody sees this");
    const QByteArray one = contents(first);
    const QByteArray two = contents(second);
    QCOMPARE(one.count("<debug "), 1);
    QVERIFY(one.contains(">both see this</debug>\n"));
    QCOMPARE(two.count("<debug "), 2);
    QVERIFY(two.contains(">only the second sees this</debug>\n"));
    QVERIFY(!one.contains("nobody") && !two.contains("nobody"));
}

void tst_XmlLog::nodeFilter()
{
    const QString file = path(QStringLiteral("comm.xml"));
    NodeRangeSet nodes;
    nodes.add(0, 4);
    XmlLog log(QStringLiteral("stream"));
    log.startLog(file, 0, SharedNodeFilter::create(nodes));
    QVERIFY(log.isEnabled());
    QVERIFY(!log.isOpen());
    log.log(QStringLiteral("<command nodes=\"*\" id=\"0\"/>"));
    log.log(QStringLiteral("<command nodes=\"8\" id=\"1\"/>"));
    log.log(QStringLiteral("<command id=\"2\"/>"));
    QVERIFY(!log.isOpen());
    QVERIFY(!QFileInfo::exists(file));
    log.log(QStringLiteral("<command nodes=\"2-5\" id=\"3\"/>"));
    QVERIFY(log.isOpen());
    log.log(QStringLiteral("<command nodes=\"8\" id=\"4\"/>"));
    log.log(QStringLiteral("<command nodes=\"1,9\" id=\"5\"/>"));
    log.closeLog();
    const QByteArray text = contents(file);
    QVERIFY(text.startsWith("<all_communications "));
    QVERIFY(text.endsWith("</all_communications>\n"));
    QVERIFY(text.contains("id=\"3\""));
    QVERIFY(text.contains("id=\"5\""));
    for (const char *absent : {"id=\"0\"", "id=\"1\"", "id=\"2\"", "id=\"4\""})
        QVERIFY2(!text.contains(absent), absent);
}

void tst_XmlLog::nodesAttribute_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("ranges");
    QTest::newRow("single") << "7"
                            << "[7,8)";
    QTest::newRow("list") << "1,2-5,9"
                          << "[1,2) [2,6) [9,10)";
    QTest::newRow("leading minus") << "-5-3"
                                   << "[-5,4)";
    QTest::newRow("end below start") << "3-1,4"
                                     << "";
    QTest::newRow("stops at the first bad item") << "1,x,4"
                                                 << "[1,2)";
    QTest::newRow("beyond int") << "9999999999"
                                << "";
    QTest::newRow("largest int") << "2147483647"
                                 << "[2147483647,2147483648)";
    QTest::newRow("count of further nodes") << "1,...,5"
                                            << "[1,2)";
    QTest::newRow("slash") << "/"
                           << "";
    QTest::newRow("dash only") << "-"
                               << "";
    QTest::newRow("open range") << "1-"
                                << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("star") << "*"
                          << "";
    QTest::newRow("empty items") << "1,,,,"
                                 << "[1,2)";
    QTest::newRow("a million commas")
            << QStringLiteral("1") + QString(1000000, QLatin1Char(',')) << "[1,2)";
}

void tst_XmlLog::nodesAttribute()
{
    QFETCH(QString, value);
    QFETCH(QString, ranges);
    QCOMPARE(nodeText(NodeRangeSet::fromNodesAttribute(value)), ranges);

    // Past 32 ranges the nodes are counted, without overflow.
    NodeRangeSet many;
    for (int i = 0; i < 40; ++i)
        many.add(qint64(i) * 10, qint64(i) * 10 + 2);
    many.add(0, std::numeric_limits<qint64>::max());
    QCOMPARE(many.ranges().size(), NodeRangeSet::maxRanges);
    QCOMPARE(many.extraNodes(), std::numeric_limits<qint64>::max());
}

// Threads log debug messages while logs are opened and closed. A closed log's descriptor number
// is taken at once by another file: none of the records may land there.
void tst_XmlLog::closingWhileOtherThreadsLog()
{
    std::atomic<bool> stop {false};
    std::vector<std::unique_ptr<QThread>> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back(QThread::create([&stop] {
            while (!stop)
                qDebug("record from a writer thread");
        }));
        writers.back()->start();
    }
    bool clean = true;
    for (int round = 0; round < 200 && clean; ++round) {
        XmlLog log(QStringLiteral("stream"));
        log.startLog(path(QStringLiteral("comm%1.xml").arg(round)), 0);
        QThread::usleep(200);
        log.closeLog();
        // Very likely the number the log had.
        const QString other = path(QStringLiteral("other%1").arg(round));
        const int fd =
                ::open(QFile::encodeName(other).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        QThread::usleep(200);
        ::close(fd);
        clean = contents(other).isEmpty();
    }
    stop = true;
    for (auto &writer : writers)
        QVERIFY(writer->wait(30000));
    QVERIFY(clean);
}

// One log closes on a thread while another opens on this one: whatever the order, the log left
// open gets the debug messages that follow.
void tst_XmlLog::openingWhileAnotherCloses()
{
    int lost = -1;
    // The rounds are only a means to meet every moment of the open: on a slow or busy machine
    // fewer of them fit, and the time bound keeps the test's length what it is elsewhere.
    QElapsedTimer elapsed;
    elapsed.start();
    for (int round = 0; round < 12000 && lost < 0 && !elapsed.hasExpired(20000); ++round) {
        XmlLog closing(QStringLiteral("a"));
        XmlLog opening(QStringLiteral("b"));
        closing.startLog(path(QStringLiteral("closing.xml")), 0);
        std::atomic<int> ready {0};
        // The close starts a little later from round to round, so that over the rounds it
        // meets every moment of the open (which first opens its file, then registers).
        const int lag = (round * 29) % 40000;
        // Each side waits for the other to be running; it yields meanwhile, since on a busy
        // machine the other thread may not get a core before this one's time slice ends.
        const auto meet = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2)
                std::this_thread::yield();
        };
        std::thread other([&] {
            meet();
            for (volatile int spin = 0; spin < lag; ++spin) { }
            closing.closeLog();
        });
        meet();
        opening.startLog(path(QStringLiteral("opening.xml")), 0);
        other.join();
        qDebug("after round %d", round);
        opening.closeLog();
        if (!contents(path(QStringLiteral("opening.xml")))
                     .contains(QByteArray(">after round ") + QByteArray::number(round) +
                               "</debug>"))
            lost = round;
        QVERIFY(QFile::remove(path(QStringLiteral("opening.xml"))));
        QVERIFY(QFile::remove(path(QStringLiteral("closing.xml"))));
    }
    QCOMPARE(lost, -1);
}

QTEST_GUILESS_MAIN(tst_XmlLog)
#include "tst_xmllog.moc"
