// Echoes one message through the support library's stream server over TLS, the session cookie
// as key, between a server and a client in this process: what a program of the suite does
// when its parts talk.
#include <orvex/auth/authsettings.h>
#include <orvex/auth/streamfactories.h>
#include <orvex/streams/tcpxmlstream.h>
#include <orvex/streams/xmlstreamserver.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    AuthSettings settings(TlsPsk);
    settings.setCookie(QString::fromLatin1(settings.generateCookie()));

    TcpXmlStreamServer server(QStringLiteral("consumer-server"));
    server.setAuthSettings(settings);
    server.setAcceptingClients(true);
    if (!server.listen()) {
        std::fputs("the server does not listen\n", stderr);
        return 2;
    }
    QObject::connect(
            &server, &XmlStreamServer::receiveMessage,
            [&server](int id, const QString &message) { server.sendMessage(id, message); });

    std::unique_ptr<TcpClientXmlStream> client(
            createClientStream(settings, QStringLiteral("consumer-client")));
    int status = 1;
    QObject::connect(client.get(), &XmlStream::receiveMessage, [&](const QString &message) {
        std::printf("echo: %s\n", message.toUtf8().constData());
        status = 0;
        app.quit();
    });
    client->connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
    client->sendMessage(QStringLiteral("<hello from=\"consumer\"/>"));
    QTimer::singleShot(20000, &app, [&app] {
        std::fputs("no echo within 20 s\n", stderr);
        app.quit();
    });
    app.exec();
    return status;
}
