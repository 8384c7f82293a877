// Throughput of the message reader against the work no reader can avoid on the same bytes: one
// memmem scan for the tags and one UTF-8 decode of the bodies. Messages of 100 bytes and of
// 1 MiB, delivered in pieces of 1 KiB and of 1 MiB; a 10 MiB message a byte at a time and runs of
// stray end tags, which show that the time grows with the bytes alone. Bytes per second are
// reported for each.
#include "xmlreader.h"

#include <QByteArray>
#include <QString>

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// A stream of framed messages of the body size given, about 16 MiB in all (at least one).
QByteArray wireOf(int bodySize)
{
    QByteArray body(bodySize, 'x');
    for (int i = 0; i < bodySize; i += 61)
        body[i] = char('a' + i % 26);
    const QByteArray message = "<ZUV_MESSAGE>" + body + "</ZUV_MESSAGE>";
    return message.repeated(qMax(1, (16 << 20) / message.size()));
}

void reader(benchmark::State &state)
{
    const QByteArray wire = wireOf(int(state.range(0)));
    const int piece = int(state.range(1));
    for (auto _ : state) {
        XmlReader xml;
        for (int at = 0; at < wire.size(); at += piece) {
            xml.putBytes(
                    QByteArray::fromRawData(wire.constData() + at, qMin(piece, wire.size() - at)));
            while (xml.hasMessage())
                benchmark::DoNotOptimize(xml.readMessage());
        }
    }
    state.SetBytesProcessed(qint64(state.iterations()) * wire.size());
}

// The practical limit: find every start and end tag once, decode every body once.
void limit(benchmark::State &state)
{
    const QByteArray wire = wireOf(int(state.range(0)));
    for (auto _ : state) {
        const char *at = wire.constData();
        const char *const stop = at + wire.size();
        while (at < stop) {
            const char *start =
                    static_cast<const char *>(::memmem(at, size_t(stop - at), "<ZUV_MESSAGE>", 13));
            if (!start)
                break;
            const char *end = static_cast<const char *>(
                    ::memmem(start + 13, size_t(stop - start - 13), "</ZUV_MESSAGE>", 14));
            if (!end)
                break;
            benchmark::DoNotOptimize(QString::fromUtf8(start + 13, int(end - start - 13)));
            at = end + 14;
        }
    }
    state.SetBytesProcessed(qint64(state.iterations()) * wire.size());
}

void oneByteAtATime(benchmark::State &state)
{
    const QByteArray body(int(state.range(0)), 'x');
    const QByteArray wire = "<ZUV_MESSAGE>" + body + "</ZUV_MESSAGE>";
    for (auto _ : state) {
        XmlReader xml;
        for (char c : wire)
            xml.putBytes(QByteArray::fromRawData(&c, 1));
        if (!xml.hasMessage())
            state.SkipWithError("no message");
        benchmark::DoNotOptimize(xml.readMessage());
    }
    state.SetBytesProcessed(qint64(state.iterations()) * wire.size());
}

// A peer that sends end tag after end tag: linear too (each stray tag once cost a scan of
// everything behind it).
void strayEndTags(benchmark::State &state)
{
    const QByteArray wire = "<ZUV_MESSAGE>a</ZUV_MESSAGE>" +
            QByteArray("</ZUV_MESSAGE>").repeated(int(state.range(0))) +
            "<ZUV_MESSAGE>b</ZUV_MESSAGE>";
    for (auto _ : state) {
        XmlReader xml;
        xml.putBytes(wire);
        while (xml.hasMessage())
            benchmark::DoNotOptimize(xml.readMessage());
    }
    state.SetBytesProcessed(qint64(state.iterations()) * wire.size());
}

} // namespace

BENCHMARK(strayEndTags)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(reader)
        ->Args({100, 1024})
        ->Args({100, 1 << 20})
        ->Args({1 << 20, 1024})
        ->Args({1 << 20, 1 << 20});
BENCHMARK(limit)->Arg(100)->Arg(1 << 20);
// Linear in the bytes: 1 MiB and 10 MiB a byte at a time take about the same time per byte.
BENCHMARK(oneByteAtATime)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
