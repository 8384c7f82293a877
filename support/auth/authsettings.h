#ifndef AUTHSETTINGS_H
#define AUTHSETTINGS_H

#include <QByteArray>
#include <QString>

#include <cstdint>

// How a TCP connection between processes of the suite is authenticated.
enum AuthMode : std::int32_t {
    Off = 0,      // the challenge-response handshake runs, no response is verified
    Cram = 1,     // challenge-response with the session cookie as secret
    CramPort = 2, // the same, with the port the connection was made to added to the secret
    TlsPsk = 3,   // TLS with the cookie as pre-shared key
};

// The mode that streams and servers start with, and the fallback of parseAuthMode. TlsPsk unless
// the program changes it, which it should do before any thread reads it.
extern AuthMode defaultAuthMode;

// The authentication mode and the session cookie: a random secret, as lowercase hex text, that
// the process starting a session makes and hands to its peers. A plain value, copied freely.
class AuthSettings
{
public:
    // The mode given (defaultAuthMode as it is now, unless told), and no cookie.
    explicit AuthSettings(AuthMode mode = defaultAuthMode) : authMode(mode) { }
    // true: the mode comes from the setting AUTH_MODE (defaultAuthMode when it is absent);
    // false: Off. The cookie is empty either way.
    explicit AuthSettings(bool fromEnvironment);

    // isEnabled(): any mode but Off.
    AuthMode mode() const { return authMode; }
    bool isEnabled() const { return authMode != Off; }

    // "off", "cram", "cram-port" or "tls-psk", the names AUTH_MODE takes; "unknown" for any
    // other value.
    static QString modeName(AuthMode mode);
    // The mode named by text (any case, no white space removed); anything else warns and gives
    // defaultAuthMode.
    static AuthMode parseAuthMode(const QString &text);

    // A new cookie, returned, not stored: 64 hex digits, more in TlsPsk mode where the key must
    // match the digest of the cipher.
    QByteArray generateCookie() const;
    // The cookie as text, kept as Latin-1 bytes (other characters become "?"); empty until set.
    void setCookie(const QString &cookie) { sessionCookie = cookie.toLatin1(); }
    QByteArray cookie() const { return sessionCookie; }
    void clearCookie() { sessionCookie.clear(); }
    // The secret the challenge-response handshake hashes: the cookie, and in CramPort mode the
    // port in decimal after it.
    QByteArray sessionSecret(quint16 port) const;

    // count bytes from the kernel's random generator (getrandom, else /dev/urandom) as 2 * count
    // lowercase hex digits. Ends the process (status 1) when neither can be read: there is no
    // other source.
    static QByteArray randomHex(int count);

    // How many accepted connections a server lets shake hands at once unless told otherwise:
    // half the descriptors the process may have, at least 16 and at most 1024. Each holds a
    // descriptor and, for TLS, some 90 KiB, so the slots are bounded by both.
    static int defaultMaxHandshakes();
    // How many accepted connections that have not spoken yet the stream server holds unless told
    // otherwise: a quarter of the descriptors the process may have, at least 16 and at most
    // 4096. Each costs a descriptor and little else; when they are all taken, the one silent
    // longest makes room for the next.
    static int defaultMaxSilentConnections();

private:
    AuthMode authMode;
    QByteArray sessionCookie;
};

#endif // AUTHSETTINGS_H
