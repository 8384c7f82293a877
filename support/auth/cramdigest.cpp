#include "cramdigest.h"

#include <QCryptographicHash>

QString cramDigest(const QByteArray &a, const QByteArray &b, const QByteArray &c)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(a);
    hash.addData(b);
    hash.addData(c);
    return QString::fromLatin1(hash.result().left(20).toHex());
}

bool sameResponse(const QString &expected, const QString &actual)
{
    // Every position is looked at whatever the earlier ones held; only the length (which is
    // public: 40 digits) decides early.
    if (expected.size() != actual.size())
        return false;
    ushort difference = 0;
    for (int i = 0; i < expected.size(); ++i)
        difference |= expected.at(i).unicode() ^ actual.at(i).unicode();
    return difference == 0;
}

bool isWellFormedChallenge(const QString &text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}
