/*
 * Writes and reads the file by which an echo server tells its clients its port and cookie. write
 * fills a temporary file beside the target and renames it into place, and read takes the port and
 * cookie from its first two lines. filePath gives the path both use, inside the private directory.
 */
#include "echoconnection.h"

#include <orvex/runfiles/directoryallocator.h>

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace EchoConnection {

QString filePath(const QString &serverName)
{
    const QString directory = DirectoryAllocator::privateDirectory();
    return directory.isNull() ? QString()
                              : QDir(directory).filePath(serverName + QStringLiteral(".connect"));
}

bool write(const QString &path, quint16 port, const QByteArray &cookie, QString *error)
{
    const QByteArray temporary = QFile::encodeName(path) + ".new";
    ::unlink(temporary.constData());
    // O_EXCL makes the open fail if the name was made again after the unlink.
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const QByteArray text = QByteArray::number(port) + '\n' + cookie + '\n';
    bool ok = fd >= 0 && ::write(fd, text.constData(), size_t(text.size())) == text.size();
    // Kept before close, which may change errno.
    const int writeError = errno;
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
    // rename replaces the target in one step, so a reader sees the old file or the new one whole.
    if (ok && ::rename(temporary.constData(), QFile::encodeName(path).constData()) == 0)
        return true;
    *error = QString::fromLocal8Bit(std::strerror(ok ? errno : writeError));
    ::unlink(temporary.constData());
    return false;
}

bool read(const QString &path, quint16 *port, QByteArray *cookie, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    // For "8080\nabc\n" the split gives "8080", "abc" and "", so port 8080 and cookie "abc".
    const QList<QByteArray> lines = file.read(4096).split('\n');
    bool number = false;
    const uint value = lines.value(0).toUInt(&number);
    if (lines.size() < 2 || !number || value == 0 || value > 65535 || lines.at(1).isEmpty()) {
        *error = QStringLiteral("it holds no port and cookie");
        return false;
    }
    *port = quint16(value);
    *cookie = lines.at(1);
    return true;
}

} // namespace EchoConnection
