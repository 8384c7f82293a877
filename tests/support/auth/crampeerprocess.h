#ifndef CRAMPEERPROCESS_H
#define CRAMPEERPROCESS_H

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

// ORVEX_CRAM_PEER, the path of crampeer.py, is defined by the test's build.

// One run of the peer. Lines it prints are JSON objects; the event loop runs while it works, so
// that our side of the connection can answer.
class Peer
{
public:
    explicit Peer(const QStringList &arguments)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral("python3"),
                      QStringList {QStringLiteral(ORVEX_CRAM_PEER)} + arguments);
    }
    ~Peer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // The next line, while the event loop runs; an empty object when none came in time.
    QJsonObject next(int msecs = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!process.canReadLine() && timer.elapsed() < msecs &&
               (process.state() != QProcess::NotRunning || process.bytesAvailable() > 0)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            process.waitForReadyRead(20);
        }
        if (!process.canReadLine())
            return QJsonObject();
        return QJsonDocument::fromJson(process.readLine()).object();
    }
    QProcess process;
};

#endif // CRAMPEERPROCESS_H
