#ifndef CRAMDIGEST_H
#define CRAMDIGEST_H

#include <QByteArray>
#include <QString>

// The digest of the challenge-response handshake: SHA-256 of a, b and c in a row, its first 20
// bytes as 40 lowercase hex digits.
QString cramDigest(const QByteArray &a, const QByteArray &b, const QByteArray &c);

// Whether two responses are the same text, in a time that does not depend on where they differ.
bool sameResponse(const QString &expected, const QString &actual);

// Whether text is a challenge as every honest peer makes it: exactly 64 lowercase hex digits.
bool isWellFormedChallenge(const QString &text);

#endif // CRAMDIGEST_H
