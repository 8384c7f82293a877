#include "authsettings.h"

#include "settings.h"

#include <QSslCipher>
#include <QSslConfiguration>
#include <QStringList>
#include <QtDebug>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

AuthMode defaultAuthMode = TlsPsk;

namespace {

constexpr AuthMode modes[] = {Off, Cram, CramPort, TlsPsk};

// The digest size of the pre-shared-key cipher suites the TLS streams offer (TLS 1.2 suites
// with PSK in their name): 48 bytes when a SHA-384 suite is among them, else 32. The toolkit
// reports no digest size of its own for a cipher.
int tlsPskDigestSize()
{
    for (const QSslCipher &cipher : QSslConfiguration::supportedCiphers())
        if (cipher.protocol() == QSsl::TlsV1_2 && cipher.name().contains(QLatin1String("PSK")) &&
            cipher.name().contains(QLatin1String("SHA384")))
            return 48;
    return 32;
}

} // namespace

AuthSettings::AuthSettings(bool fromEnvironment) : authMode(Off)
{
    if (!fromEnvironment)
        return;
    const QString text = Settings::authMode.value();
    authMode = parseAuthMode(text.isNull() ? modeName(defaultAuthMode) : text);
}

QString AuthSettings::modeName(AuthMode mode)
{
    switch (mode) {
    case Off:
        return QStringLiteral("off");
    case Cram:
        return QStringLiteral("cram");
    case CramPort:
        return QStringLiteral("cram-port");
    case TlsPsk:
        return QStringLiteral("tls-psk");
    }
    return QStringLiteral("unknown");
}

AuthMode AuthSettings::parseAuthMode(const QString &text)
{
    QStringList accepted;
    const QString wanted = text.toLower();
    for (AuthMode mode : modes) {
        accepted << modeName(mode);
        if (wanted == modeName(mode))
            return mode;
    }
    qWarning("Invalid authentication mode '%s' - accepted modes: %s. Falling back to '%s'.",
             qPrintable(text), qPrintable(accepted.join(QLatin1String(", "))),
             qPrintable(modeName(defaultAuthMode)));
    return defaultAuthMode;
}

QByteArray AuthSettings::generateCookie() const
{
    return randomHex(authMode == TlsPsk ? qMax(32, tlsPskDigestSize()) : 32);
}

QByteArray AuthSettings::sessionSecret(quint16 port) const
{
    return authMode == CramPort ? sessionCookie + QByteArray::number(port) : sessionCookie;
}

namespace {

// A share of the descriptors the process may have, within the bounds.
int descriptorShare(rlim_t divisor, rlim_t least, rlim_t most)
{
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return int(most);
    return int(qBound<rlim_t>(least, files.rlim_cur / divisor, most));
}

} // namespace

int AuthSettings::defaultMaxHandshakes()
{
    return descriptorShare(2, 16, 1024);
}

int AuthSettings::defaultMaxSilentConnections()
{
    return descriptorShare(4, 16, 4096);
}

QByteArray AuthSettings::randomHex(int count)
{
    QByteArray bytes(qMax(count, 0), '\0');
    // The kernel's generator, asked directly: it needs no descriptor, so a process whose
    // descriptors are all taken (by a flood of connections, say) can still make challenges.
    int got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, size_t(bytes.size() - got), 0);
        if (n > 0)
            got += int(n);
        else if (n < 0 && errno != EINTR)
            break;
    }
    if (got == bytes.size())
        return bytes.toHex();
    // Only where the call does not exist: the same generator through its device.
    static const char source[] = "/dev/urandom";
    const int fd = ::open(source, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qCritical("Unable to open %s to create secure cookie", source);
        std::exit(1);
    }
    // Every byte asked for, however the reads come back: a short read must not leave zeros.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (n > 0) {
            got += int(n);
        } else if (n == 0 || errno != EINTR) {
            qCritical("Unable to read %s to create secure cookie", source);
            std::exit(1);
        }
    }
    ::close(fd);
    return bytes.toHex();
}
