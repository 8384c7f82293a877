// orvex-echo-server: a message server as the suite's programs run one. It listens on a free
// port, authenticated as AUTH_MODE says (TLS with the session cookie as key by default), tells
// its clients how to reach it through a file only the user can read, echoes every message back
// under quota, keeps a second server of the same name from starting, writes a communications
// log when LOGS names a directory, and on SIGINT, SIGTERM or SIGHUP tells every client why it
// goes, removes its files and ends by the signal.

#include "echoconnection.h"

#include <orvex/auth/authsettings.h>
#include <orvex/environment/settings.h>
#include <orvex/runfiles/pidfile.h>
#include <orvex/shutdown/qshutdown.h>
#include <orvex/shutdown/qshutdowngroup.h>
#include <orvex/streams/xmlstreamserver.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

namespace {

// Messages a client may send before the server grants it more.
constexpr int quantum = 4;

// The orderly end: every client is told why, the files go, and the group ends the process once
// the clients are gone (or two seconds have passed).
class EchoShutdown : public QShutdown
{
public:
    EchoShutdown(QShutdownGroup *group, TcpXmlStreamServer *server, const QSet<int> *clients,
                 PidFile *pidFile, const QString &connectFile)
        : QShutdown(group),
          group(group),
          server(server),
          clients(clients),
          pidFile(pidFile),
          connectFile(connectFile)
    { }

protected:
    void shutdown() override
    {
        const int signalNumber = group->pendingSignal();
        const QString reason = signalNumber
                ? QStringLiteral("the echo server is shutting down (%1)")
                          .arg(QString::fromLocal8Bit(strsignal(signalNumber)))
                : QStringLiteral("the echo server is shutting down");
        server->setAcceptingClients(false);
        // A close can be reported at once, taking the id out of the set: a copy is gone through.
        const QSet<int> open = *clients;
        for (const int id : open)
            server->closeClient(id, reason);
        QFile::remove(connectFile);
        pidFile->unlock();
        if (clients->isEmpty()) {
            shutdownDone();
            return;
        }
        QObject::connect(server, &XmlStreamServer::connectionClosed, server, [this] {
            if (clients->isEmpty() && !isFinished())
                shutdownDone();
        });
        QTimer::singleShot(2000, server, [this] {
            if (!isFinished())
                shutdownDone();
        });
    }

private:
    QShutdownGroup *const group;
    TcpXmlStreamServer *const server;
    const QSet<int> *const clients;
    PidFile *const pidFile;
    const QString connectFile;
};

int fail(const QString &text)
{
    std::fprintf(stderr, "orvex-echo-server: %s\n", text.toLocal8Bit().constData());
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() > 1 || arguments.value(0).startsWith(QLatin1Char('-'))) {
        std::fputs("Usage: orvex-echo-server [NAME]\n"
                   "Echo every message of every client back to it; NAME (default \"echo\") is\n"
                   "what clients find the server by.\n",
                   arguments.value(0) == QLatin1String("--help") ? stdout : stderr);
        return arguments.value(0) == QLatin1String("--help") ? 0 : 2;
    }
    const QString name = arguments.value(0, QStringLiteral("echo"));

    QShutdownGroup group;
    group.installSignalHandlers();
    group.setExitWhenFinished(true);

    PidFile pidFile(name + QStringLiteral(".pid"), false);
    if (!pidFile.lock(false))
        return fail(QStringLiteral("an echo server named \"%1\" is running already (its pid file "
                                   "is \"%2\")")
                            .arg(name, pidFile.filePath()));
    const QString connectFile = EchoConnection::filePath(name);

    AuthSettings settings(true);
    settings.setCookie(QString::fromLatin1(settings.generateCookie()));
    TcpXmlStreamServer server(name);
    server.setAuthSettings(settings);
    server.setQuantum(quantum);
    server.setAcceptingClients(true);
    if (!server.listen())
        return fail(QStringLiteral("can't listen on a port"));
    const QString logs = Settings::logs.value();
    if (!logs.isNull())
        server.startLog(
                QDir(logs).filePath(
                        QStringLiteral("orvex-echo-server-%1-%2.log").arg(name).arg(::getpid())),
                1);

    QSet<int> clients;
    QObject::connect(&server, &XmlStreamServer::connectionEstablished,
                     [&clients](int id) { clients.insert(id); });
    QObject::connect(&server, &XmlStreamServer::connectionClosed, [&clients](int id) {
        clients.remove(id);
        // A server that served a thousand clients would otherwise keep their buffers (TLS ones
        // above all) in its heap for as long as it runs: the allocator gives back what is free
        // only when asked.
        if (clients.isEmpty())
            ::malloc_trim(0);
    });
    QObject::connect(
            &server, &XmlStreamServer::receiveMessage,
            [&server](int id, const QString &message) { server.sendMessage(id, message); });

    QString error;
    if (!EchoConnection::write(connectFile, server.serverPort(), settings.cookie(), &error))
        return fail(QStringLiteral("can't write \"%1\": %2").arg(connectFile, error));
    EchoShutdown shutdown(&group, &server, &clients, &pidFile, connectFile);
    std::printf("orvex-echo-server: \"%s\" listening on port %u (%s)\n",
                name.toLocal8Bit().constData(), server.serverPort(),
                AuthSettings::modeName(settings.mode()).toLatin1().constData());
    std::fflush(stdout);
    return group.exec();
}
