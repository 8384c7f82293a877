#include "console.h"
#include "progressdisplay.h"

#include <QTemporaryFile>
#include <QtTest>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The display writes through a console on a file, which the test reads back: what a terminal or
// a log would have received, byte for byte.
class ConsoleOnFile
{
public:
    ConsoleOnFile(bool terminal)
    {
        QVERIFY(output.open());
        QVERIFY(errors.open());
        console.reset(new Console(-1, output.handle(), errors.handle()));
        console->setOutputIsTerminal(terminal);
    }
    QByteArray written()
    {
        console->flush();
        QFile file(output.fileName());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable");
    }

    QTemporaryFile output;
    QTemporaryFile errors;
    QScopedPointer<Console> console;
};

static TransferProgress progressOf(qint64 total, qint64 entries, qint64 bytes)
{
    TransferProgress progress;
    progress.totalEntries = total;
    progress.entries = entries;
    progress.bytes = bytes;
    return progress;
}

class tst_ProgressDisplay : public QObject
{
    Q_OBJECT

private slots:
    void sizeText_data();
    void sizeText();
    void durationText_data();
    void durationText();
    void terminalLineFitsTheWidth_data();
    void terminalLineFitsTheWidth();
    void redrawsAtMostTenTimesASecond();
    void logLinesAtMostOnceASecondAndOnlyWhenMoved();
    void rateAndTimeLeft();
    void countedWhileCopying();
    void entryLinesOnlyWhenVerbose_data();
    void entryLinesOnlyWhenVerbose();
    void quietWritesNothing();
    void terminalIsLeftClean();
    void restoredFromASignalHandler();
    void askReadsOneLine_data();
    void askReadsOneLine();
    void redrawnLineOneColumnShort_data();
    void redrawnLineOneColumnShort();
    void fullBarHasNoArrow_data();
    void fullBarHasNoArrow();
    void finishShowsTheLastFigures_data();
    void finishShowsTheLastFigures();
};

void tst_ProgressDisplay::sizeText_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing") << qint64(0) << QStringLiteral("0 B");
    QTest::newRow("under a KiB") << qint64(1023) << QStringLiteral("1023 B");
    QTest::newRow("one KiB") << qint64(1024) << QStringLiteral("1.0 KiB");
    QTest::newRow("one and a half KiB") << qint64(1536) << QStringLiteral("1.5 KiB");
    QTest::newRow("just under a MiB") << qint64(1024 * 1024 - 1) << QStringLiteral("1024.0 KiB");
    QTest::newRow("490 MiB") << qint64(490) * 1024 * 1024 << QStringLiteral("490.0 MiB");
    QTest::newRow("5 GiB") << qint64(5) * 1024 * 1024 * 1024 << QStringLiteral("5.0 GiB");
}

void tst_ProgressDisplay::sizeText()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(ProgressDisplay::sizeText(bytes), text);
}

void tst_ProgressDisplay::durationText_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("unknown") << qint64(-1) << QStringLiteral("--:--");
    QTest::newRow("none") << qint64(0) << QStringLiteral("0:00");
    QTest::newRow("under a minute") << qint64(59) << QStringLiteral("0:59");
    QTest::newRow("a minute and one") << qint64(61) << QStringLiteral("1:01");
    QTest::newRow("an hour") << qint64(3600) << QStringLiteral("1:00:00");
    QTest::newRow("an hour, two minutes, five") << qint64(3725) << QStringLiteral("1:02:05");
}

void tst_ProgressDisplay::durationText()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(ProgressDisplay::durationText(seconds), text);
}

void tst_ProgressDisplay::terminalLineFitsTheWidth_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("bar");
    QTest::newRow("wide") << 200 << true;
    QTest::newRow("usual") << 80 << true;
    QTest::newRow("narrow") << 50 << false;
    QTest::newRow("tiny") << 12 << false;
}

void tst_ProgressDisplay::terminalLineFitsTheWidth()
{
    QFETCH(int, width);
    QFETCH(bool, bar);
    const QString line = ProgressDisplay::terminalLine(progressOf(7800, 3900, 1 << 30),
                                                       100.0 * 1024 * 1024, 75, width);
    // One column stays free, or the terminal wraps and the next redraw lands on the wrap.
    QVERIFY2(line.size() <= width - 1, qPrintable(line));
    QCOMPARE(line.contains(QLatin1Char('[')), bar);
    if (width >= 80) {
        QVERIFY2(line.startsWith(QLatin1String(" 50% [")), qPrintable(line));
        QVERIFY2(line.endsWith(QLatin1String("] 3900/7800 entries  100.0 MiB/s  1:15 left")),
                 qPrintable(line));
    } else if (width == 50) {
        QCOMPARE(line, QStringLiteral(" 50% 3900/7800 entries  100.0 MiB/s  1:15 left"));
    }
}

void tst_ProgressDisplay::redrawsAtMostTenTimesASecond()
{
    ConsoleOnFile out(true);
    ProgressDisplay display(out.console.data(), ProgressDisplay::Mode::Redraw, false);
    // A poll every 10 ms for two seconds, the copy moving all the while.
    for (qint64 now = 0; now <= 2000; now += 10)
        display.update(progressOf(2000, now, now * 1000), now);
    const QByteArray written = out.written();
    const int redraws = written.count("\r");
    QVERIFY2(redraws >= 19 && redraws <= 21, written.constData());
    // Nothing but redraws of one line: no line ends.
    QCOMPARE(written.count('\n'), 0);
}

void tst_ProgressDisplay::logLinesAtMostOnceASecondAndOnlyWhenMoved()
{
    ConsoleOnFile out(false);
    ProgressDisplay display(out.console.data(), ProgressDisplay::Mode::Lines, false);
    // Two and a half seconds of progress, then seven and a half standing still at 50%.
    for (qint64 now = 0; now <= 10000; now += 50)
        display.update(progressOf(5000, qMin<qint64>(now, 2500), now), now);
    const QByteArray written = out.written();
    const QList<QByteArray> lines = written.split('\n');
    // A line at 0, 1, 2 and 3 s (the first at 50%), then nothing more.
    QCOMPARE(lines.count() - 1, 4);
    QVERIFY(!written.contains('\r'));
    QVERIFY(!written.contains('\033'));
    QVERIFY2(lines.at(lines.count() - 2).startsWith("50% 2500/5000 entries, "),
             written.constData());
}

void tst_ProgressDisplay::rateAndTimeLeft()
{
    ConsoleOnFile out(false);
    ProgressDisplay display(out.console.data(), ProgressDisplay::Mode::Lines, false);
    // 10 MiB every 100 ms, a hundred entries each: 100 MiB/s, 2,000 entries a second.
    for (qint64 now = 0; now <= 3000; now += 100)
        display.update(progressOf(10000, now * 2, now / 100 * 10 * 1024 * 1024), now);
    display.finish(progressOf(10000, 10000, 300 * 1024 * 1024), 5000);
    const QList<QByteArray> lines = out.written().split('\n');
    // At 3 s: 6,000 of 10,000 in 3 s, so 2 s left.
    QVERIFY2(lines.contains("60% 6000/10000 entries, 100.0 MiB/s, 0:02 left"),
             out.written().constData());
    QCOMPARE(lines.at(lines.count() - 2), QByteArray("Copied 10000 entries (300.0 MiB) in 5.0 s."));
}

// An archive counted while it is extracted: the count comes late, the copy's time is still
// taken from its first entry. Nothing is drawn without a total.
void tst_ProgressDisplay::countedWhileCopying()
{
    ConsoleOnFile out(false);
    ProgressDisplay display(out.console.data(), ProgressDisplay::Mode::Lines, false);
    for (qint64 now = 0; now < 4000; now += 100)
        display.update(progressOf(-1, now, now * 1024), now);
    QCOMPARE(out.written(), QByteArray());
    for (qint64 now = 4000; now < 5000; now += 100)
        display.update(progressOf(5000, now, now * 1024), now);
    display.finish(progressOf(5000, 5000, 5000 * 1024), 5000);
    const QList<QByteArray> lines = out.written().split('\n');
    QCOMPARE(lines.at(lines.count() - 2), QByteArray("Copied 5000 entries (4.9 MiB) in 4.9 s."));
}

void tst_ProgressDisplay::entryLinesOnlyWhenVerbose_data()
{
    QTest::addColumn<bool>("verbose");
    QTest::newRow("plain") << false;
    QTest::newRow("verbose") << true;
}

void tst_ProgressDisplay::entryLinesOnlyWhenVerbose()
{
    QFETCH(bool, verbose);
    ConsoleOnFile out(true);
    ProgressDisplay display(out.console.data(), ProgressDisplay::Mode::Redraw, verbose);
    display.status(QStringLiteral("Counting files"), progressOf(-1, 0, 0), 0);
    display.update(progressOf(10, 1, 100), 200);
    display.status(QStringLiteral("Extracting \"a\" to \"/d/a\""), progressOf(10, 2, 200), 210);
    const QByteArray written = out.written();
    // Before the copy the phase is drawn on the bottom line; verbose keeps every line.
    QVERIFY2(written.startsWith(verbose ? "Counting files\n\033[?25l\r 10% "
                                        : "\033[?25l\rCounting files\033[K\r 10% "),
             written.constData());
    const QByteArray bar = "\r 10% ";
    QVERIFY2(written.contains(bar), written.constData());
    if (verbose) {
        // Above the bar, which is drawn again below it.
        QVERIFY2(written.endsWith("\rExtracting \"a\" to \"/d/a\"\033[K\n 10% "
                                  "[====>                                   ] 1/10 entries  "
                                  "--/s  --:-- left\033[K"),
                 written.constData());
    } else {
        QVERIFY2(!written.contains("Extracting"), written.constData());
    }
}

void tst_ProgressDisplay::quietWritesNothing()
{
    ConsoleOnFile out(true);
    {
        ProgressDisplay display(out.console.data(), ProgressDisplay::Mode::Quiet, false);
        display.status(QStringLiteral("Counting files"), progressOf(-1, 0, 0), 0);
        for (qint64 now = 0; now <= 1000; now += 100)
            display.update(progressOf(10, now / 100, now), now);
        display.finish(progressOf(10, 10, 1000), 1000);
    }
    QCOMPARE(out.written(), QByteArray());
}

void tst_ProgressDisplay::terminalIsLeftClean()
{
    ConsoleOnFile out(true);
    ProgressDisplay display(out.console.data(), ProgressDisplay::Mode::Redraw, false);
    display.update(progressOf(10, 5, 500), 0);
    // A message for standard error ends the line first and shows the cursor again.
    out.console->printError(QStringLiteral("failed"));
    QByteArray written = out.written();
    QVERIFY2(written.startsWith("\033[?25l\r 50% "), written.constData());
    QVERIFY2(written.endsWith("\033[K\n\033[?25h"), written.constData());
    // A line drawn again, then the console goes (the program ends): the same.
    display.update(progressOf(10, 6, 600), 500);
    out.console.reset();
    QFile file(out.output.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    written = file.readAll();
    QCOMPARE(written.count("\033[?25l"), 2);
    QCOMPARE(written.count("\033[?25h"), 2);
    QVERIFY2(written.endsWith("\033[K\n\033[?25h"), written.constData());
}

void tst_ProgressDisplay::restoredFromASignalHandler()
{
    ConsoleOnFile out(true);
    // Nothing hidden, nothing written.
    Console::restoreTerminalFromSignal();
    QCOMPARE(out.written(), QByteArray());
    ProgressDisplay display(out.console.data(), ProgressDisplay::Mode::Redraw, false);
    display.update(progressOf(10, 5, 500), 0);
    QByteArray before = out.written();
    Console::restoreTerminalFromSignal();
    QFile file(out.output.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before + "\r\n\033[?25h");
    // Once the line is ended (the cursor shown), a handler has nothing to restore.
    out.console->endLine();
    before = out.written();
    Console::restoreTerminalFromSignal();
    file.seek(0);
    QCOMPARE(file.readAll(), before);
}

void tst_ProgressDisplay::askReadsOneLine_data()
{
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("answer");
    QTest::newRow("a word") << QByteArray("yes\nmore\n") << true << QStringLiteral("yes");
    QTest::newRow("carriage return") << QByteArray("y\r\n") << true << QStringLiteral("y");
    QTest::newRow("empty line") << QByteArray("\n") << true << QString();
    QTest::newRow("end of input") << QByteArray() << false << QString();
    QTest::newRow("cut short") << QByteArray("ye") << false << QString();
}

void tst_ProgressDisplay::askReadsOneLine()
{
    QFETCH(QByteArray, typed);
    QFETCH(bool, answered);
    QFETCH(QString, answer);
    int pipeEnds[2];
    QCOMPARE(::pipe(pipeEnds), 0);
    QCOMPARE(::write(pipeEnds[1], typed.constData(), size_t(typed.size())), ssize_t(typed.size()));
    ::close(pipeEnds[1]);
    QTemporaryFile output;
    QVERIFY(output.open());
    QString got;
    {
        Console console(pipeEnds[0], output.handle(), output.handle());
        QCOMPARE(console.ask(QStringLiteral("Go on? "), &got), answered);
    }
    QCOMPARE(got, answer);
    // The question goes where the user sees it: standard error when the output is no terminal.
    QFile written(output.fileName());
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("Go on? "));
    // Only the answer's line was taken from the input.
    char rest[16] = {};
    const ssize_t left = ::read(pipeEnds[0], rest, sizeof rest);
    QCOMPARE(left, typed.startsWith("yes\n") ? ssize_t(5) : ssize_t(0));
    ::close(pipeEnds[0]);
}

void tst_ProgressDisplay::redrawnLineOneColumnShort_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("drawn");
    QTest::newRow("longer than the terminal") << 40 << 200 << 39;
    QTest::newRow("as long as the terminal") << 40 << 40 << 39;
    QTest::newRow("one column short") << 40 << 39 << 39;
    QTest::newRow("shorter") << 40 << 10 << 10;
}

// A line as wide as the terminal wraps, and the next redraw would start on the wrapped part: a
// redrawn line, a status line of any length among them, leaves the last column free. On a
// pseudo-terminal of the row's width, read back from its other end.
void tst_ProgressDisplay::redrawnLineOneColumnShort()
{
    QFETCH(int, columns);
    QFETCH(int, length);
    QFETCH(int, drawn);
    int master = -1;
    int slave = -1;
    struct winsize size
    { };
    size.ws_row = 24;
    size.ws_col = (unsigned short)columns;
    QCOMPARE(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    // The terminal passes the bytes as they are.
    struct termios modes;
    QCOMPARE(::tcgetattr(slave, &modes), 0);
    ::cfmakeraw(&modes);
    QCOMPARE(::tcsetattr(slave, TCSANOW, &modes), 0);
    QByteArray written;
    {
        Console console(-1, slave, slave);
        QVERIFY(console.outputIsTerminal());
        QCOMPARE(console.width(), columns);
        console.redraw(QString(length, QLatin1Char('s')));
        console.flush();
        ::close(slave);
        // Everything is in the terminal's buffer by now.
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(master, buffer, sizeof buffer)) > 0)
            written.append(buffer, int(got));
        console.setOutputIsTerminal(false);
    }
    ::close(master);
    QCOMPARE(written, "\033[?25l\r" + QByteArray(drawn, 's') + "\033[K");
}

void tst_ProgressDisplay::fullBarHasNoArrow_data()
{
    QTest::addColumn<qint64>("entries");
    QTest::addColumn<QString>("bar"); // between the brackets, for a bar of 40
    QTest::newRow("none") << qint64(0) << QLatin1Char('>') + QString(39, QLatin1Char(' '));
    QTest::newRow("half") << qint64(50)
                          << QString(20, QLatin1Char('=')) + QLatin1Char('>') +
                    QString(19, QLatin1Char(' '));
    QTest::newRow("all but one") << qint64(99) << QString(39, QLatin1Char('=')) + QLatin1Char('>');
    QTest::newRow("all") << qint64(100) << QString(40, QLatin1Char('='));
}

// The arrow marks where the copy has come to; at 100% the bar is full, with no arrow past its
// end, and the bar is as wide at the end as along the way.
void tst_ProgressDisplay::fullBarHasNoArrow()
{
    QFETCH(qint64, entries);
    QFETCH(QString, bar);
    const QString line = ProgressDisplay::terminalLine(progressOf(100, entries, 0), -1, -1, 120);
    const int open = line.indexOf(QLatin1Char('['));
    const int close = line.indexOf(QLatin1Char(']'));
    QVERIFY2(open > 0 && close > open, qPrintable(line));
    QCOMPARE(line.mid(open + 1, close - open - 1), bar);
    QVERIFY2(line.endsWith(QStringLiteral("] %1/100 entries  --/s  --:-- left").arg(entries)),
             qPrintable(line));
}

void tst_ProgressDisplay::finishShowsTheLastFigures_data()
{
    QTest::addColumn<bool>("terminal");
    // Each "time entries bytes" of an update, then the finish's.
    QTest::addColumn<QList<QList<qint64>>>("updates");
    QTest::addColumn<QList<qint64>>("finish");
    // The last update drawn is from the start of the copy: the finish's figures differ, at the
    // same percentage.
    QTest::newRow("terminal, same percentage, later figures")
            << true << QList<QList<qint64>> {{0, 10, 1000}} << QList<qint64> {700, 10, 2048000};
    // The last update came too soon after the one before to be drawn.
    QTest::newRow("terminal, last update not drawn")
            << true << QList<QList<qint64>> {{0, 5, 1000}, {50, 10, 2000}}
            << QList<qint64> {60, 10, 2000};
    // Over in a fraction of a second: nothing is left, which is no unknown.
    QTest::newRow("terminal, a fast copy")
            << true << QList<QList<qint64>> {{0, 3, 100}} << QList<qint64> {40, 10, 400};
    QTest::newRow("log, a fast copy")
            << false << QList<QList<qint64>> {{0, 3, 100}} << QList<qint64> {40, 10, 400};
}

// The last figures a user sees before the summary are the true ones: redrawn at the finish, with
// nothing left to copy, whatever was drawn before and however fast the copy was.
void tst_ProgressDisplay::finishShowsTheLastFigures()
{
    QFETCH(bool, terminal);
    QFETCH(QList<QList<qint64>>, updates);
    QFETCH(QList<qint64>, finish);
    ConsoleOnFile out(terminal);
    ProgressDisplay display(out.console.data(),
                            terminal ? ProgressDisplay::Mode::Redraw : ProgressDisplay::Mode::Lines,
                            false);
    for (const QList<qint64> &update : updates)
        display.update(progressOf(10, update.at(1), update.at(2)), update.at(0));
    display.finish(progressOf(10, finish.at(1), finish.at(2)), finish.at(0));
    const QByteArray written = out.written();
    const QByteArray summary = "Copied 10 entries";
    const int end = written.lastIndexOf(summary);
    QVERIFY2(end > 0, written.constData());
    // The line before the summary, without the redraw's framing.
    QByteArray last = written.left(end);
    last.chop(terminal ? int(sizeof "\033[K\n\033[?25h") - 1 : 1);
    last = last.mid(last.lastIndexOf(terminal ? '\r' : '\n') + 1);
    QVERIFY2(last.contains("10/10 entries") && last.endsWith(" 0:00 left"), written.constData());
    if (QTest::currentDataTag() == QByteArray("terminal, same percentage, later figures"))
        QVERIFY2(last.contains("  2.8 MiB/s  "), written.constData());
}

QTEST_GUILESS_MAIN(tst_ProgressDisplay)
#include "tst_progressdisplay.moc"
