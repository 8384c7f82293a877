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
// is 127.42.42.(n + 1), for n from 0 to 254 (from 255 on the address is null).
QHostAddress loopbackAlias(int n);
// Whether the address is such an alias, written as IPv4 (an IPv6 form of one is not).
bool isLoopbackAlias(const QHostAddress &address);
// 127.0.0.0/8 (aliases included), ::1, or IPv4 loopback written in IPv6 (::ffff:127.0.0.1/104).
bool isLoopbackAddress(const QHostAddress &address);
// Equal, or both loopback addresses by isLoopbackAddress(), which counts aliases as loopback.
bool sameAddress(const QHostAddress &a, const QHostAddress &b);

// The system's host name, else $HOSTNAME, else "localhost". Pid files compare their host line
// with this, so every component names this host the same way.
QString localHostName();
// "localhost" and addresses of the loopback written as text; otherwise the first address the
// name resolves to. A loopback alias is none, however written or reached: it stands for another
// host.
bool isLoopbackName(const QString &name);
// The text that stands for this host: the setting LOCALHOST when not empty, else "::1" under
// LOCALHOST_IPV6, else "127.0.0.1". Resolves nothing.
QString localhostAddressText();
// LOCALHOST resolved (empty when it does not resolve), else ::1 under LOCALHOST_IPV6, else
// 127.0.0.1.
QList<QHostAddress> localhostAddresses();
// An address written as text as itself; otherwise what the resolver gives for the name.
QList<QHostAddress> hostAddressesFor(const QString &nameOrAddress);
// The resolver's canonical name of a name (from its hosts file or DNS), or an empty text.
QString canonicalHostName(const QString &name);

// This host's addresses without the loopback: those localHostName() resolves to (IPv4 first),
// then those of the interfaces (NETWORK_INTERFACES) not listed yet: "eth..." ones first, IPv4
// before IPv6 in each group, link-local IPv6 left out.
QList<QHostAddress> localAddresses();
// A loopback address (aliases included) or one of localAddresses(), compared exactly.
bool isLocalAddress(const QHostAddress &address);
// name, its canonical name (when another, and no loopback name), then the addresses it resolves to
// without the loopback, IPv4 first, as text. Under FORCE_IP_HOSTNAME the addresses come first.
QStringList hostNamesFor(const QString &name);
// hostNamesFor(localHostName()), then the interfaces' addresses in the order of localAddresses()
// and, for IPv4 ones, the names they resolve back to (one look-up each), adding only new texts.
QStringList localHostNames();
// Whether name means this host: a loopback name (isLoopbackName()) or one of localHostNames().
// Names compare without regard to case or a final dot, addresses as addresses.
bool isThisHost(const QString &name);
// The names of one host, fit to reach it with: names of another host lose their loopback names;
// names of this host, or loopback names alone, are kept, with localhostAddressText() added.
QStringList usableHostNames(const QStringList &names);
// Ranks first and second (loopback addresses skipped), longest first, by the network prefix each
// shares with an interface's address, once per pass (Ethernet IPv4, Ethernet IPv6, other IPv4,
// other IPv6), so a candidate comes up to four times; one of first that shares any leads.
QList<QHostAddress> routableAddresses(const QList<QHostAddress> &first,
                                      const QList<QHostAddress> &second);
// routableAddresses() of the first name's addresses and the other names' (hostAddressesFor());
// empty for no names.
QList<QHostAddress> routableAddressesFor(const QStringList &names);

#endif // NETWORKADDRESSES_H
