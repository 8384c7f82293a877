#ifndef NETWORKADDRESSES_H
#define NETWORKADDRESSES_H

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

// Which address means this host, whether an address or a name is the loopback, which addresses
// and names this host has (in order of preference) and which of a peer's addresses this host
// reaches best. Steered by the settings LOCALHOST, LOCALHOST_IPV6, NETWORK_INTERFACES,
// FORCE_IP_HOSTNAME and ROUTABILITY_DEBUG.
//
// Every call resolves names and enumerates the interfaces afresh, blocking the calling thread for
// as long as the resolver takes: callers on hot paths keep the results. Resolution failures give
// empty lists and are not reported.

// Loopback aliases stand for distinct hosts on one machine (tests, emulated clusters): number n
// is 127.42.42.(n + 1).
QHostAddress loopbackAlias(int n);
bool isLoopbackAlias(const QHostAddress &address);
// 127.0.0.0/8 (aliases included), ::1, or IPv4 loopback written in IPv6 (::ffff:127.0.0.1/104).
bool isLoopbackAddress(const QHostAddress &address);
bool sameAddress(const QHostAddress &a, const QHostAddress &b);

// The system's host name, else $HOSTNAME, else "localhost". Pid files compare their host line
// with this, so every component names this host the same way.
QString localHostName();
// "localhost" and addresses of the loopback written as text; otherwise the first address the
// name resolves to. A loopback alias is none, however written or reached: it stands for another
// host.
bool isLoopbackName(const QString &name);
QString localhostAddressText();
QList<QHostAddress> localhostAddresses();
QList<QHostAddress> hostAddressesFor(const QString &nameOrAddress);
// The resolver's canonical name of a name (from its hosts file or DNS), or an empty text.
QString canonicalHostName(const QString &name);

QList<QHostAddress> localAddresses();
bool isLocalAddress(const QHostAddress &address);
QStringList hostNamesFor(const QString &name);
QStringList localHostNames();
// Names compare without regard to case or a final dot, addresses as addresses.
bool isThisHost(const QString &name);
QStringList usableHostNames(const QStringList &names);
QList<QHostAddress> routableAddresses(const QList<QHostAddress> &first,
                                      const QList<QHostAddress> &second);
QList<QHostAddress> routableAddressesFor(const QStringList &names);

#endif // NETWORKADDRESSES_H
