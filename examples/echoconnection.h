#ifndef ECHOCONNECTION_H
#define ECHOCONNECTION_H

// Where an echo server says how to reach it: a file in the user's private temporary directory,
// "<name>.connect", readable by the user alone, holding the port and the session cookie, a line
// each. The server writes it under another name and renames it into place, so that a client
// never reads half of it, and removes it when it ends.

#include <QString>

namespace EchoConnection {

// The file's path for a server name; null when the private directory cannot be had.
QString filePath(const QString &serverName);
// Writes port and cookie, mode 0600; false with the reason in error.
bool write(const QString &path, quint16 port, const QByteArray &cookie, QString *error);
// Reads them back; false with the reason in error.
bool read(const QString &path, quint16 *port, QByteArray *cookie, QString *error);

} // namespace EchoConnection

#endif // ECHOCONNECTION_H
