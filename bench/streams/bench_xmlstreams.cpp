// Messages one way through two device streams over a local socket pair, against the same framed
// bytes written and read through a socket pair by plain write() and read() calls. Messages of
// 100 bytes and of 1 MiB; quota off (unlimited) and on, the receiver granting a quantum of 4 MiB
// or 64 MiB of characters whenever the sender asks (a small quantum stalls the sender for a
// round trip every few messages). Reported as messages and bytes per second.
#include "qiodevicexmlstream.h"

#include <QCoreApplication>
#include <QLocalSocket>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Pair
{
    int fds[2] = {-1, -1};
    QLocalSocket sending;
    QLocalSocket receiving;

    Pair()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            sending.setSocketDescriptor(fds[0]);
            receiving.setSocketDescriptor(fds[1]);
        }
    }
};

QString messageOf(int size)
{
    QString text(size, QLatin1Char('x'));
    for (int i = 0; i < size; i += 37)
        text[i] = QLatin1Char(char('a' + i % 26));
    return text;
}

int countFor(int size)
{
    return qMax(4, (32 << 20) / size);
}

void streams(benchmark::State &state)
{
    const int size = int(state.range(0));
    // Quantum in mebibytes of characters; 0: no quota.
    const int quantum = int(state.range(1));
    const bool quota = quantum != 0;
    const QString message = messageOf(size);
    const int count = countFor(size);
    for (auto _ : state) {
        state.PauseTiming();
        Pair pair;
        QIODeviceXmlStream sender(QStringLiteral("sender"));
        QIODeviceXmlStream receiver(QStringLiteral("receiver"));
        sender.setDevices(&pair.sending, &pair.sending);
        receiver.setDevices(&pair.receiving, &pair.receiving);
        receiver.setQuantum(quantum << 20);
        QObject::connect(&receiver, &XmlStream::quotaNeedsReplenishing,
                         [&receiver] { receiver.replenishQuota(); });
        sender.setQuota(quota ? 0 : AbstractXmlStream::unlimited);
        int received = 0;
        QObject::connect(&receiver, &XmlStream::receiveMessage, [&received] { ++received; });
        state.ResumeTiming();
        // The sender keeps a few mebibytes in flight, as a program that sends as fast as the
        // socket takes them would, and waits while its messages wait for quota.
        int sent = 0;
        while (received < count) {
            while (sent < count && pair.sending.bytesToWrite() < (4 << 20) &&
                   !sender.hasQueuedMessages()) {
                sender.sendQuotaLimitedMessage(message, true);
                ++sent;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        state.PauseTiming();
        pair.sending.abort();
        pair.receiving.abort();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(qint64(state.iterations()) * count);
    state.SetBytesProcessed(qint64(state.iterations()) * count * (size + 27));
}

// The practical limit: the same framed bytes through a socket pair by write() and read().
void raw(benchmark::State &state)
{
    const int size = int(state.range(0));
    const QByteArray framed = "<ZUV_MESSAGE>" + messageOf(size).toUtf8() + "</ZUV_MESSAGE>";
    const int count = countFor(size);
    const QByteArray all = framed.repeated(count);
    QByteArray in(1 << 20, Qt::Uninitialized);
    for (auto _ : state) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
            state.SkipWithError("socketpair");
            return;
        }
        qint64 written = 0;
        qint64 read = 0;
        while (read < all.size()) {
            if (written < all.size()) {
                const ssize_t n = ::write(fds[0], all.constData() + written,
                                          size_t(qMin<qint64>(all.size() - written, 1 << 20)));
                if (n > 0)
                    written += n;
            }
            const ssize_t n = ::read(fds[1], in.data(), size_t(in.size()));
            if (n > 0)
                read += n;
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }
    state.SetItemsProcessed(qint64(state.iterations()) * count);
    state.SetBytesProcessed(qint64(state.iterations()) * all.size());
}

} // namespace

BENCHMARK(streams)
        ->Args({100, 0})
        ->Args({100, 4})
        ->Args({100, 64})
        ->Args({1 << 20, 0})
        ->Args({1 << 20, 4})
        ->Args({1 << 20, 64})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
BENCHMARK(raw)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
