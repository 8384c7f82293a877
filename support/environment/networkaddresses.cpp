#include "networkaddresses.h"

#include "settings.h"

#include <QDebug>
#include <QHostInfo>
#include <QMetaEnum>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <functional>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace {

const QString aliasPrefix = QStringLiteral("127.42.42.");

// The order in which this host's interfaces and addresses are preferred: the preferred
// interfaces' IPv4 and IPv6 addresses, then the others'. The address and name lists prefer
// interfaces by name ("eth…"), routability by the kind the toolkit reports (Ethernet).
struct Pass
{
    int number;
    bool preferred;
    QAbstractSocket::NetworkLayerProtocol protocol;
};

constexpr Pass passes[] = {
        {0, true, QAbstractSocket::IPv4Protocol},
        {1, true, QAbstractSocket::IPv6Protocol},
        {2, false, QAbstractSocket::IPv4Protocol},
        {3, false, QAbstractSocket::IPv6Protocol},
};

QList<QNetworkInterface> admittedInterfaces()
{
    static const QRegularExpression separator(QStringLiteral(" *, *"));
    const QStringList filter =
            Settings::networkInterfaces.value().split(separator, Qt::SkipEmptyParts);
    QList<QNetworkInterface> admitted;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : all) {
        if (filter.isEmpty() || filter.contains(interface.name()))
            admitted << interface;
    }
    return admitted;
}

// Link-local IPv6 addresses are only meaningful with their interface and the loopback is not
// this host as others see it: no pass lists either.
bool skippedInPasses(const QHostAddress &address)
{
    return address.toString().startsWith(QLatin1String("fe80"), Qt::CaseInsensitive) ||
            isLoopbackAddress(address);
}

// Calls visit for each address of each pass, in pass order, over the admitted interfaces, the
// ones named "eth…" preferred.
void forEachPassAddress(const std::function<void(const QNetworkAddressEntry &)> &visit)
{
    const QList<QNetworkInterface> interfaces = admittedInterfaces();
    for (const Pass &pass : passes) {
        for (const QNetworkInterface &interface : interfaces) {
            if (interface.name().startsWith(QLatin1String("eth")) != pass.preferred)
                continue;
            const QList<QNetworkAddressEntry> entries = interface.addressEntries();
            for (const QNetworkAddressEntry &entry : entries) {
                if (entry.ip().protocol() == pass.protocol && !skippedInPasses(entry.ip()))
                    visit(entry);
            }
        }
    }
}

QList<QHostAddress> resolve(const QString &name)
{
    return QHostInfo::fromName(name).addresses();
}

// The non-loopback addresses, IPv4 ones first, each protocol in the resolver's order.
QList<QHostAddress> nonLoopbackByProtocol(const QList<QHostAddress> &addresses)
{
    QList<QHostAddress> ordered;
    for (auto protocol : {QAbstractSocket::IPv4Protocol, QAbstractSocket::IPv6Protocol}) {
        for (const QHostAddress &address : addresses) {
            if (address.protocol() == protocol && !isLoopbackAddress(address))
                ordered << address;
        }
    }
    return ordered;
}

// A name written as an address, in any form the resolver takes for one ("127.1" included).
bool parseAddress(const QString &name, QHostAddress *address)
{
    if (address->setAddress(name))
        return true;
    // inet_aton stops at the first space and takes what comes before: "127.0.0.1 other" is no
    // address, and the resolver says so too.
    static const QRegularExpression numeric(QStringLiteral("^[0-9A-Fa-fXx.]+$"));
    if (!numeric.match(name).hasMatch())
        return false;
    in_addr ipv4;
    if (::inet_aton(name.toLatin1().constData(), &ipv4) == 0)
        return false;
    address->setAddress(ntohl(ipv4.s_addr));
    return true;
}

// An address or a name that stands for the loopback of this host, aliases excepted, also when
// written as an IPv6 form of an IPv4 address.
bool isLoopbackOfThisHost(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    const QHostAddress plain = mapped ? QHostAddress(ipv4) : address;
    return isLoopbackAddress(plain) && !isLoopbackAlias(plain);
}

// Host names are compared as the resolver does: without regard to case or to the dot that ends
// a fully qualified name; addresses as addresses, whichever way they are written.
bool sameHostName(const QString &a, const QString &b)
{
    QHostAddress first;
    QHostAddress second;
    if (parseAddress(a, &first) && parseAddress(b, &second))
        return first == second;
    auto normalized = [](const QString &name) {
        return name.endsWith(QLatin1Char('.')) ? name.chopped(1).toLower() : name.toLower();
    };
    return normalized(a) == normalized(b);
}

bool containsHostName(const QStringList &names, const QString &name)
{
    return std::any_of(names.cbegin(), names.cend(),
                       [&](const QString &listed) { return sameHostName(listed, name); });
}

QString interfaceTypeName(QNetworkInterface::InterfaceType type)
{
    const char *key = QMetaEnum::fromType<QNetworkInterface::InterfaceType>().valueToKey(type);
    return key ? QString::fromLatin1(key) : QString::number(type);
}

// The longest prefix the candidate shares with an address of the interfaces that has the
// protocol, trying each address's prefix length downwards and never below 4; 0 for none.
int bestPrefixOf(const QHostAddress &candidate, const QList<QNetworkInterface> &interfaces,
                 QAbstractSocket::NetworkLayerProtocol protocol)
{
    int bestPrefix = 0;
    if (candidate.protocol() != protocol)
        return bestPrefix;
    for (const QNetworkInterface &interface : interfaces) {
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() != protocol || skippedInPasses(ip) ||
                entry.prefixLength() < bestPrefix)
                continue;
            for (int length = entry.prefixLength(); length > 3 && length >= bestPrefix; --length) {
                if (candidate.isInSubnet(ip, length)) {
                    bestPrefix = length;
                    break;
                }
            }
        }
    }
    return bestPrefix;
}

} // namespace

QHostAddress loopbackAlias(int n)
{
    return QHostAddress(aliasPrefix + QString::number(n + 1));
}

bool isLoopbackAlias(const QHostAddress &address)
{
    return address.toString().startsWith(aliasPrefix);
}

bool isLoopbackAddress(const QHostAddress &address)
{
    static const QHostAddress ipv4Loopback(QStringLiteral("127.0.0.0"));
    static const QHostAddress mappedLoopback(QStringLiteral("::ffff:127.0.0.1"));
    return isLoopbackAlias(address) || address.isInSubnet(ipv4Loopback, 8) ||
            address == QHostAddress(QHostAddress::LocalHostIPv6) ||
            (address.protocol() == QAbstractSocket::IPv6Protocol &&
             address.isInSubnet(mappedLoopback, 104));
}

bool sameAddress(const QHostAddress &a, const QHostAddress &b)
{
    return a == b || (isLoopbackAddress(a) && isLoopbackAddress(b));
}

QString localHostName()
{
    // An empty name is as useless as none: a pid file's host line must name something.
    QString name = QHostInfo::localHostName();
    if (name.isEmpty())
        name = QString::fromLocal8Bit(qgetenv("HOSTNAME"));
    if (name.isEmpty())
        name = QStringLiteral("localhost");
    return name;
}

bool isLoopbackName(const QString &name)
{
    // Only what is written as an address counts by its text: a name such as
    // "127.example.org" is an ordinary name of whatever host it resolves to. A loopback alias
    // stands for another host, however it is written or reached.
    if (name == QLatin1String("localhost"))
        return true;
    QHostAddress address;
    if (parseAddress(name, &address))
        return isLoopbackOfThisHost(address);
    const QList<QHostAddress> addresses = resolve(name);
    return !addresses.isEmpty() && isLoopbackOfThisHost(addresses.first());
}

QString localhostAddressText()
{
    const QString configured = Settings::localhost.value();
    if (!configured.isEmpty())
        return configured;
    return Settings::localhostIpv6.value() ? QStringLiteral("::1") : QStringLiteral("127.0.0.1");
}

QList<QHostAddress> localhostAddresses()
{
    const QString configured = Settings::localhost.value();
    if (!configured.isEmpty())
        return resolve(configured);
    return {QHostAddress(Settings::localhostIpv6.value() ? QHostAddress::LocalHostIPv6
                                                         : QHostAddress::LocalHost)};
}

QList<QHostAddress> hostAddressesFor(const QString &nameOrAddress)
{
    QHostAddress address;
    if (address.setAddress(nameOrAddress))
        return {address};
    return resolve(nameOrAddress);
}

QString canonicalHostName(const QString &name)
{
    // The toolkit's look-up keeps no canonical name, so ask the resolver for it directly.
    QByteArray encoded = QUrl::toAce(name);
    if (encoded.isEmpty())
        encoded = name.toLocal8Bit();
    if (encoded.isEmpty())
        return QString();
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *results = nullptr;
    if (getaddrinfo(encoded.constData(), nullptr, &hints, &results) != 0 || !results)
        return QString();
    QString canonical;
    if (results->ai_canonname)
        canonical = QUrl::fromAce(QByteArray(results->ai_canonname));
    freeaddrinfo(results);
    return canonical;
}

QList<QHostAddress> localAddresses()
{
    QList<QHostAddress> addresses = nonLoopbackByProtocol(resolve(localHostName()));
    forEachPassAddress([&](const QNetworkAddressEntry &entry) {
        if (!addresses.contains(entry.ip()))
            addresses << entry.ip();
    });
    return addresses;
}

bool isLocalAddress(const QHostAddress &address)
{
    if (isLoopbackAddress(address))
        return true;
    return localAddresses().contains(address);
}

QStringList hostNamesFor(const QString &name)
{
    QStringList names {name};
    const QString canonical = canonicalHostName(name);
    if (!canonical.isEmpty() && canonical != name && !isLoopbackName(canonical))
        names << canonical;
    QStringList addressTexts;
    const QList<QHostAddress> addresses = nonLoopbackByProtocol(resolve(name));
    for (const QHostAddress &address : addresses)
        addressTexts << address.toString();
    return Settings::forceIpHostname.value() ? addressTexts + names : names + addressTexts;
}

QStringList localHostNames()
{
    QStringList names = hostNamesFor(localHostName());
    forEachPassAddress([&](const QNetworkAddressEntry &entry) {
        const QString text = entry.ip().toString();
        if (!names.contains(text))
            names << text;
        if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) {
            const QString reverse = QHostInfo::fromName(text).hostName();
            if (!reverse.isEmpty() && !names.contains(reverse))
                names << reverse;
        }
    });
    return names;
}

bool isThisHost(const QString &name)
{
    if (isLoopbackName(name))
        return true;
    // name is no loopback name, so a name of this host equal to it is none either.
    return containsHostName(localHostNames(), name);
}

QStringList usableHostNames(const QStringList &names)
{
    QStringList others;
    for (const QString &name : names) {
        if (!isLoopbackName(name))
            others << name;
    }
    // Names of another host lose their loopback names: "localhost" would mean the wrong machine
    // there. A list of loopback names alone names this host.
    if (!others.isEmpty()) {
        const QStringList ours = localHostNames();
        const bool anyOurs = std::any_of(others.cbegin(), others.cend(), [&](const QString &name) {
            return containsHostName(ours, name);
        });
        if (!anyOurs)
            return others;
    }
    QStringList usable = names;
    const QString localhost = localhostAddressText();
    if (!usable.contains(localhost))
        usable << localhost;
    return usable;
}

QList<QHostAddress> routableAddresses(const QList<QHostAddress> &first,
                                      const QList<QHostAddress> &second)
{
    struct Record
    {
        QHostAddress address;
        int bestPrefix;
        int pass;
    };
    const QList<QHostAddress> candidates = first + second;
    const QList<QNetworkInterface> interfaces = admittedInterfaces();
    const bool debug = Settings::routabilityDebug.value();
    QList<QHostAddress> result;
    std::vector<Record> records;
    for (const Pass &pass : passes) {
        QList<QNetworkInterface> examined;
        for (const QNetworkInterface &interface : interfaces) {
            if ((interface.type() == QNetworkInterface::Ethernet) != pass.preferred)
                continue;
            examined << interface;
            if (debug) {
                QString line;
                QDebug(&line).nospace() << "Interface: " << interface;
                // The toolkit ends an interface's description with a line feed.
                qDebug().noquote().nospace() << line.trimmed() << " name: " << interface.name()
                                             << " type: " << interfaceTypeName(interface.type());
            }
        }
        for (const QHostAddress &candidate : candidates) {
            if (isLoopbackAddress(candidate))
                continue;
            const int bestPrefix = bestPrefixOf(candidate, examined, pass.protocol);
            if (debug)
                qDebug().noquote().nospace()
                        << "pass: " << pass.number << " address: " << candidate.toString()
                        << " best prefix: " << bestPrefix;
            if (bestPrefix > 0 && first.contains(candidate))
                result << candidate;
            else
                records.push_back({candidate, bestPrefix, pass.number});
        }
    }
    std::stable_sort(records.begin(), records.end(), [](const Record &a, const Record &b) {
        if (a.bestPrefix != b.bestPrefix)
            return a.bestPrefix > b.bestPrefix;
        return a.pass < b.pass;
    });
    for (const Record &record : records)
        result << record.address;
    return result;
}

QList<QHostAddress> routableAddressesFor(const QStringList &names)
{
    if (names.isEmpty())
        return {};
    QList<QHostAddress> second;
    for (int i = 1; i < names.size(); ++i)
        second << hostAddressesFor(names.at(i));
    return routableAddresses(hostAddressesFor(names.first()), second);
}
