#ifndef PROGRESSDISPLAY_H
#define PROGRESSDISPLAY_H

#include "installer.h"

#include <QCoreApplication>
#include <QString>

#include <deque>
#include <utility>

class Console;

// The text installer's view of a running copy. On a terminal one line, redrawn at most ten
// times a second: percentage, a bar where the width allows, entries done of the total, bytes
// per second and the time left. Elsewhere (a log file, a batch job) plain lines, at most one a
// second and only when the percentage moved. Quiet shows nothing. Each ends with a summary line.
//
// It is fed the controller's counters by a timer and the engine's status lines as they come;
// the caller gives the time, in milliseconds from any fixed start, so that the pacing can be
// tested without waiting.
class ProgressDisplay
{
    Q_DECLARE_TR_FUNCTIONS(ProgressDisplay)

public:
    enum class Mode { Redraw, Lines, Quiet };

    ProgressDisplay(Console *console, Mode mode, bool verbose);

    // A status line of the engine, with the counters as they stand. Before the copy (no total
    // yet) it names what is being done; during the copy it names an entry, shown with verbose
    // only.
    void status(const QString &text, const TransferProgress &progress, qint64 now);
    void update(const TransferProgress &progress, qint64 now);
    // The copy is over: the last figures and the summary line.
    void finish(const TransferProgress &progress, qint64 now);
    // The copy ended without success: the redrawn line is ended, nothing more is said.
    void abandon();

    // Texts that the display is made of.
    static QString sizeText(qint64 bytes);
    static QString durationText(qint64 seconds);
    // The redrawn line for the given figures, at most width characters. rate is in bytes per
    // second, negative when not known yet; secondsLeft likewise.
    static QString terminalLine(const TransferProgress &progress, double rate, qint64 secondsLeft,
                                int width);
    // The same figures as one line of a log.
    static QString plainLine(const TransferProgress &progress, double rate, qint64 secondsLeft);

    // How often each mode may write, in milliseconds.
    static constexpr qint64 redrawInterval = 100;
    static constexpr qint64 lineInterval = 1000;

private:
    double rate(qint64 now) const;
    qint64 secondsLeft(const TransferProgress &progress, qint64 now) const;
    void note(const TransferProgress &progress, qint64 now);
    void draw(const TransferProgress &progress, qint64 now);

    Console *console;
    Mode mode;
    bool verbose;
    // When the copy began (the total became known); -1 before.
    qint64 copyStart = -1;
    qint64 lastWrite = -1;
    int lastPercent = -1;
    // (time, bytes) of the last two seconds: the rate is the recent one, not the average since
    // the start, which a slow first second (the largest files, a cold disk) would skew for long.
    std::deque<std::pair<qint64, qint64>> samples;
};

#endif // PROGRESSDISPLAY_H
