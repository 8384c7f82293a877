// orvex-echo-client: a client of orvex-echo-server, as the suite's programs connect to each
// other. It finds the server's port and cookie in the file the server wrote, connects with the
// authentication AUTH_MODE says, sends COUNT messages (or a message for each line of its
// standard input) under the quota the server grants, prints each echo, and closes with a reason.

#include "echoconnection.h"

#include <orvex/auth/authsettings.h>
#include <orvex/auth/streamfactories.h>
#include <orvex/streams/tcpxmlstream.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <memory>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    // The server's host, for a client on another node (the file that names port and cookie is
    // on a file system both see); this host by default.
    QString host = QStringLiteral("127.0.0.1");
    const int hostOption = arguments.indexOf(QStringLiteral("--host"));
    if (hostOption >= 0 && hostOption + 1 < arguments.size()) {
        host = arguments.at(hostOption + 1);
        arguments.erase(arguments.begin() + hostOption, arguments.begin() + hostOption + 2);
    }
    bool counted = false;
    const int count = arguments.value(1).toInt(&counted);
    if (arguments.size() > 2 || arguments.value(0).startsWith(QLatin1Char('-')) ||
        (arguments.size() == 2 && (!counted || count < 0))) {
        std::fputs("Usage: orvex-echo-client [--host HOST] [NAME [COUNT]]\n"
                   "Send COUNT messages, or one for each line of standard input, to the echo\n"
                   "server NAME (default \"echo\") and print what comes back.\n",
                   arguments.value(0) == QLatin1String("--help") ? stdout : stderr);
        return arguments.value(0) == QLatin1String("--help") ? 0 : 2;
    }
    const QString name = arguments.value(0, QStringLiteral("echo"));

    const QString path = EchoConnection::filePath(name);
    quint16 port = 0;
    QByteArray cookie;
    QString error;
    if (path.isNull() || !EchoConnection::read(path, &port, &cookie, &error)) {
        std::fprintf(stderr,
                     "orvex-echo-client: no echo server named \"%s\" is running (\"%s\": %s)\n",
                     name.toLocal8Bit().constData(), path.toLocal8Bit().constData(),
                     error.toLocal8Bit().constData());
        return 1;
    }

    QStringList messages;
    if (counted)
        for (int i = 1; i <= count; ++i)
            messages << QStringLiteral("<echo n=\"%1\"/>").arg(i);

    AuthSettings settings(true);
    settings.setCookie(QString::fromLatin1(cookie));
    std::unique_ptr<TcpClientXmlStream> client(
            createClientStream(settings, QStringLiteral("orvex-echo-client")));
    int received = 0;
    int sent = 0;
    // Counted messages are all there at once; lines come as they are typed, and the input is
    // done at its end.
    bool inputDone = counted;
    int status = 0;
    // Our own close ends the connection too: that end is no failure.
    bool finishing = false;
    const auto finish = [&] {
        finishing = true;
        client->setCloseReason(QStringLiteral("the echo client is done"));
        client->close();
        app.quit();
    };
    const auto send = [&](const QString &message) {
        ++sent;
        client->sendQuotaLimitedMessage(message, true);
    };
    QObject::connect(client.get(), &XmlStream::receiveMessage, [&](const QString &message) {
        std::printf("%s\n", message.toLocal8Bit().constData());
        std::fflush(stdout);
        if (++received == sent && inputDone)
            finish();
    });
    QObject::connect(client.get(), &XmlStream::disconnected, [&] {
        if (!finishing && (!inputDone || received < sent)) {
            std::fprintf(stderr, "orvex-echo-client: the server closed the connection: %s\n",
                         client->closeReason().toLocal8Bit().constData());
            status = 1;
        }
        app.quit();
    });
    // Before any message came: the server refused the connection, or dropped it during the
    // handshake (a mode it does not speak, or it let the connection go to make room for
    // others). The challenge-response handshake ends without a reason of its own.
    QObject::connect(client.get(), &XmlStream::disconnectedEarly, [&] {
        if (finishing)
            return;
        const QString reason = client->closeReason();
        if (reason.isEmpty())
            std::fputs("orvex-echo-client: the server closed the connection during "
                       "authentication\n",
                       stderr);
        else
            std::fprintf(stderr, "orvex-echo-client: the server closed the connection: %s\n",
                         reason.toLocal8Bit().constData());
        status = 1;
        app.quit();
    });
    if (!client->connectToHost(host, port)) {
        std::fprintf(stderr, "orvex-echo-client: can't connect to port %u\n", port);
        return 1;
    }
    for (const QString &message : messages)
        send(message);

    QByteArray pending;
    std::unique_ptr<QSocketNotifier> input;
    if (!counted) {
        input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(input.get(), &QSocketNotifier::activated, [&] {
            char buffer[4096];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got > 0)
                pending.append(buffer, int(got));
            for (int end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
                const QByteArray line = pending.left(end);
                if (!line.isEmpty())
                    send(QStringLiteral("<line>%1</line>")
                                 .arg(QString::fromLocal8Bit(line).toHtmlEscaped()));
            }
            if (got <= 0) {
                input->setEnabled(false);
                inputDone = true;
                if (received == sent)
                    finish();
            }
        });
    }
    if (inputDone && sent == 0)
        finish();
    else
        app.exec();
    return status;
}
