#include "progressdisplay.h"

#include "console.h"

namespace {

// Samples older than this do not count towards the rate.
constexpr qint64 rateWindow = 2000;

int percentOf(const TransferProgress &progress)
{
    if (progress.totalEntries <= 0)
        return progress.totalEntries == 0 ? 100 : 0;
    return int(qBound<qint64>(0, progress.entries * 100 / progress.totalEntries, 100));
}

} // namespace

ProgressDisplay::ProgressDisplay(Console *console, Mode mode, bool verbose)
    : console(console), mode(mode), verbose(verbose)
{ }

QString ProgressDisplay::sizeText(qint64 bytes)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024)
        return tr("%1 B").arg(bytes);
    double value = double(bytes);
    int unit = -1;
    while (value >= 1024 && unit + 1 < int(sizeof units / sizeof *units)) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString ProgressDisplay::durationText(qint64 seconds)
{
    if (seconds < 0)
        return QStringLiteral("--:--");
    const qint64 hours = seconds / 3600;
    const QString minutesAndSeconds = QStringLiteral("%1:%2")
                                              .arg(hours > 0 ? (seconds / 60) % 60 : seconds / 60,
                                                   hours > 0 ? 2 : 1, 10, QLatin1Char('0'))
                                              .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return hours > 0 ? QStringLiteral("%1:%2").arg(hours).arg(minutesAndSeconds)
                     : minutesAndSeconds;
}

QString ProgressDisplay::plainLine(const TransferProgress &progress, double rate,
                                   qint64 secondsLeft)
{
    return tr("%1% %2/%3 entries, %4/s, %5 left")
            .arg(percentOf(progress))
            .arg(progress.entries)
            .arg(progress.totalEntries)
            .arg(rate < 0 ? QStringLiteral("--") : sizeText(qint64(rate)))
            .arg(durationText(secondsLeft));
}

QString ProgressDisplay::terminalLine(const TransferProgress &progress, double rate,
                                      qint64 secondsLeft, int width)
{
    const int percent = percentOf(progress);
    const QString head = QStringLiteral("%1%").arg(percent, 3);
    const QString tail = tr("%1/%2 entries  %3/s  %4 left")
                                 .arg(progress.entries)
                                 .arg(progress.totalEntries)
                                 .arg(rate < 0 ? QStringLiteral("--") : sizeText(qint64(rate)))
                                 .arg(durationText(secondsLeft));
    // The bar takes what the figures leave, when that is enough to be worth drawing; the line
    // stays one column short of the width, so that it never wraps.
    const int barWidth = qMin(40, width - 1 - head.size() - tail.size() - 5);
    if (barWidth < 10)
        return (head + QLatin1Char(' ') + tail).left(qMax(0, width - 1));
    const int filled = barWidth * percent / 100;
    QString bar(barWidth, QLatin1Char(' '));
    for (int i = 0; i < filled; ++i)
        bar[i] = QLatin1Char('=');
    if (filled < barWidth)
        bar[filled] = QLatin1Char('>');
    return head + QStringLiteral(" [") + bar + QStringLiteral("] ") + tail;
}

double ProgressDisplay::rate(qint64 now) const
{
    if (samples.size() < 2)
        return -1;
    const auto &oldest = samples.front();
    const auto &newest = samples.back();
    const qint64 span = newest.first - oldest.first;
    // A fraction of a second says little; the average since the start of the copy then, once
    // that is long enough.
    if (span >= 500)
        return double(newest.second - oldest.second) * 1000.0 / double(span);
    if (copyStart >= 0 && now - copyStart >= 300)
        return double(newest.second) * 1000.0 / double(now - copyStart);
    return -1;
}

qint64 ProgressDisplay::secondsLeft(const TransferProgress &progress, qint64 now) const
{
    // From the share of entries done in the time so far: steadier than from the recent rate,
    // and honest about a payload whose sizes are unknown in advance.
    if (progress.totalEntries >= 0 && progress.entries >= progress.totalEntries)
        return 0;
    const qint64 elapsed = now - copyStart;
    if (copyStart < 0 || progress.entries <= 0 || progress.totalEntries <= 0 || elapsed < 500)
        return -1;
    const qint64 left = qMax<qint64>(0, progress.totalEntries - progress.entries);
    return (elapsed * left / progress.entries + 999) / 1000;
}

void ProgressDisplay::note(const TransferProgress &progress, qint64 now)
{
    // The copy has begun once the count is known or an entry is done, whichever comes first: an
    // archive of anyone's is counted while it is extracted, and its count may come only at the
    // end.
    if (copyStart < 0 && (progress.totalEntries >= 0 || progress.entries > 0))
        copyStart = now;
    if (copyStart < 0)
        return;
    samples.emplace_back(now, progress.bytes);
    while (samples.size() > 2 && now - samples.front().first > rateWindow)
        samples.pop_front();
}

void ProgressDisplay::status(const QString &text, const TransferProgress &progress, qint64 now)
{
    if (mode == Mode::Quiet)
        return;
    if (verbose) {
        console->print(text);
        return;
    }
    // The total is known before the first entry's line is emitted, and the lines reach this
    // thread after the counters: a line seen with a total is an entry's.
    if (progress.totalEntries >= 0)
        return;
    if (mode == Mode::Redraw) {
        console->redraw(text);
        lastWrite = now;
    } else {
        console->print(text);
    }
}

void ProgressDisplay::draw(const TransferProgress &progress, qint64 now)
{
    const double bytesPerSecond = rate(now);
    const qint64 left = secondsLeft(progress, now);
    if (mode == Mode::Redraw)
        console->redraw(terminalLine(progress, bytesPerSecond, left, console->width()));
    else
        console->print(plainLine(progress, bytesPerSecond, left));
    console->flush();
    lastWrite = now;
    lastPercent = percentOf(progress);
}

void ProgressDisplay::update(const TransferProgress &progress, qint64 now)
{
    note(progress, now);
    const qint64 interval = mode == Mode::Redraw ? redrawInterval : lineInterval;
    const bool due = mode != Mode::Quiet && progress.totalEntries >= 0 &&
            (lastWrite < 0 || now - lastWrite >= interval) &&
            // A log gets a line only when there is something new to say.
            (mode == Mode::Redraw || percentOf(progress) != lastPercent);
    if (due)
        draw(progress, now);
    else
        console->flush();
}

void ProgressDisplay::finish(const TransferProgress &progress, qint64 now)
{
    note(progress, now);
    if (mode == Mode::Quiet) {
        console->flush();
        return;
    }
    // The line at 100%, so that the last figure a user sees is the true one.
    if (mode == Mode::Redraw || percentOf(progress) != lastPercent)
        draw(progress, now);
    console->endLine();
    const qint64 elapsed = copyStart >= 0 ? now - copyStart : 0;
    const QString time = elapsed < 60000 ? tr("%1 s").arg(double(elapsed) / 1000.0, 0, 'f', 1)
                                         : durationText(elapsed / 1000);
    console->print(tr("Copied %1 entries (%2) in %3.")
                           .arg(progress.entries)
                           .arg(sizeText(progress.bytes), time));
    console->flush();
}

void ProgressDisplay::abandon()
{
    console->endLine();
    console->flush();
}
