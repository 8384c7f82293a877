/*
 * Checks the address helpers in two ways. Loopback, alias and localhost-text functions are called
 * directly in this process. Questions about interfaces, host names and the hosts file go through
 * ask to a helper run under unshare, and the helper's standard output lines are the answer.
 * initTestCase must run first: it demands root, writes the hosts file into the fixtures directory
 * that ask hands to the namespace script, and clears prefixed settings. Data rows give the
 * question words, extra NAME=value assignments and the expected lines; routabilityDebugLines reads
 * the helper's standard error instead.
 */
#include "environmentguard.h"
#include "environmentsettings.h"
#include "networkaddresses.h"
#include "processrunner.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

// The questions that need interfaces, a host name and a hosts file are asked of a helper inside
// private network, mount and host-name namespaces (privatenetwork.sh builds them), so that the
// answers come from a network the test knows and the machine's own stays untouched:
//   lo      127.0.0.1/8, ::1, and the loopback alias 127.42.42.1
//   eth0    veth (Ethernet): 10.0.0.5/24, 10.0.0.6/24, 2001:db8:5::5/64, fe80::1 (link-local)
//   peer0   eth0's peer (Ethernet, but not named eth): 10.1.0.1/24
//   eth1    ifb (Ethernet): 192.168.7.2/16, 2001:db8:7::2/64
//   tun0    tun (not Ethernet): 172.16.9.1/24
// The host is called nodea; the hosts file is the one below, and every other name fails at once.
class tst_NetworkAddresses : public QObject
{
    Q_OBJECT

private slots:
    // QFAIL here stops every test in the class, including the ones that call functions directly
    // and need no namespace.
    void initTestCase();

    void loopbackAliases();
    void loopbackAddresses_data();
    void loopbackAddresses();
    void loopbackNamesByText_data();
    void loopbackNamesByText();
    void localhostAddressText_data();
    void localhostAddressText();

    void inPrivateNetwork_data();
    void inPrivateNetwork();
    void routabilityDebugLines_data();
    void routabilityDebugLines();

private:
    // Runs the helper with the question words as its arguments; each environment entry is
    // NAME=value, split at the first equals sign only.
    ProcessResult ask(const QStringList &question, const QStringList &environment);

    // Holds the hosts file for the whole run; its path is handed to the namespace script on every
    // ask, so it must outlive all rows.
    QTemporaryDir fixtures;
};

namespace {

// Written as the hosts file by initTestCase. nodea is this host with its eth0 addresses, nodeb and
// nodeb-ib are another host, loopy resolves to a loopback address, 127.evil.example only begins
// like an address, and nodex resolves into the loopback alias range.
const char hostsFile[] = "127.0.0.1 localhost\n"
                         "::1 localhost ip6-localhost\n"
                         "10.0.0.5 nodea.cluster nodea\n"
                         "2001:db8:5::5 nodea.cluster nodea\n"
                         "192.168.7.2 nodea-ib\n"
                         "10.0.0.7 nodeb.cluster nodeb\n"
                         "192.168.3.4 nodeb-ib\n"
                         "127.0.1.1 loopy.local loopy\n"
                         "10.9.9.9 127.evil.example\n"
                         "127.42.42.2 nodex\n";

// Splits helper output into lines and drops empty ones, so a trailing newline adds nothing and
// empty output equals an empty expected list.
QStringList lines(const QByteArray &output)
{
    return QString::fromLocal8Bit(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Turns the literal lists of the data rows into a QStringList, reading each item as UTF-8.
QStringList texts(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list << QString::fromUtf8(item);
    return list;
}

} // namespace

void tst_NetworkAddresses::initTestCase()
{
    if (geteuid() != 0)
        QFAIL("These tests build private network namespaces with unshare and need root");
    QVERIFY(QFile::exists(QStringLiteral("/usr/bin/unshare")));
    QVERIFY(fixtures.isValid());
    // The file is named hosts inside the fixtures directory, the directory that ask passes to the
    // namespace script.
    QFile hosts(fixtures.filePath(QStringLiteral("hosts")));
    QVERIFY(hosts.open(QIODevice::WriteOnly));
    hosts.write(hostsFile);
    hosts.close();
    // Settings of the test's own environment must not reach the helper or the answers here.
    const QStringList suffixes {
            QStringLiteral("LOCALHOST"),          QStringLiteral("LOCALHOST_IPV6"),
            QStringLiteral("NETWORK_INTERFACES"), QStringLiteral("FORCE_IP_HOSTNAME"),
            QStringLiteral("ROUTABILITY_DEBUG"),  QStringLiteral("DEBUG")};
    // Clears six settings under each of four prefixes, 24 variables in all, so neither this
    // process nor the helper sees them; ask starts from this cleared environment.
    for (const char *prefix : {"ZUV_", "HOK_", "BRESKAN_", "ORVEX_"}) {
        for (const QString &suffix : suffixes)
            qunsetenv((QByteArray(prefix) + suffix.toLatin1()).constData());
    }
    // Drops settings read before the variables were cleared, so the in-process tests see the
    // cleared environment.
    EnvironmentCache::invalidate();
}

ProcessResult tst_NetworkAddresses::ask(const QStringList &question, const QStringList &environment)
{
    // Starts from this process's environment, already cleared of the prefixed settings, and lays
    // the row's assignments over it.
    QProcessEnvironment processEnvironment = QProcessEnvironment::systemEnvironment();
    for (const QString &assignment : environment)
        processEnvironment.insert(assignment.section(QLatin1Char('='), 0, 0),
                                  assignment.section(QLatin1Char('='), 1));
    // unshare gets -n, -m and -u for new network, mount and host-name namespaces, then runs the
    // private-network script with the fixtures directory and the helper path, followed by the
    // question words.
    const QStringList arguments =
            QStringList {QStringLiteral("-n"), QStringLiteral("-m"),
                         QStringLiteral("-u"), QStringLiteral(ORVEX_PRIVATE_NETWORK),
                         fixtures.path(),      QStringLiteral(ORVEX_NETWORK_HELPER)} +
            question;
    // The last argument bounds how long the helper may run; the result reports whether it
    // finished.
    return runProgram(QStringLiteral("/usr/bin/unshare"), arguments, processEnvironment, QString(),
                      30000);
}

void tst_NetworkAddresses::loopbackAliases()
{
    QCOMPARE(loopbackAlias(0), QHostAddress(QStringLiteral("127.42.42.1")));
    QCOMPARE(loopbackAlias(6), QHostAddress(QStringLiteral("127.42.42.7")));
    QVERIFY(isLoopbackAlias(loopbackAlias(0)));
    QVERIFY(!isLoopbackAlias(QHostAddress(QStringLiteral("127.42.4.1"))));
    QVERIFY(!isLoopbackAlias(QHostAddress(QStringLiteral("127.0.0.1"))));
    // An alias is a loopback address, but written as a name it stands for another host.
    QVERIFY(isLoopbackAddress(QHostAddress(QStringLiteral("127.42.42.7"))));
    QVERIFY(!isLoopbackName(QStringLiteral("127.42.42.7")));
}

void tst_NetworkAddresses::loopbackAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("loopback");
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("end of 127/8") << "127.255.255.254" << true;
    QTest::newRow("alias") << "127.42.42.3" << true;
    QTest::newRow("::1") << "::1" << true;
    // IPv4-mapped IPv6 forms of any 127/8 address count as loopback; a mapped non-loopback address
    // does not.
    QTest::newRow("IPv4 loopback in IPv6") << "::ffff:127.0.0.1" << true;
    QTest::newRow("other IPv4 loopback in IPv6") << "::ffff:127.3.2.1" << true;
    QTest::newRow("128.0.0.1") << "128.0.0.1" << false;
    QTest::newRow("126.255.255.255") << "126.255.255.255" << false;
    QTest::newRow("other IPv4 in IPv6") << "::ffff:10.0.0.1" << false;
    QTest::newRow("::2") << "::2" << false;
    QTest::newRow("link-local") << "fe80::1" << false;
}

void tst_NetworkAddresses::loopbackAddresses()
{
    QFETCH(QString, address);
    QFETCH(bool, loopback);
    QCOMPARE(isLoopbackAddress(QHostAddress(address)), loopback);
    QCOMPARE(sameAddress(QHostAddress(address), QHostAddress(QHostAddress::LocalHost)), loopback);
    QVERIFY(sameAddress(QHostAddress(address), QHostAddress(address)));
}

void tst_NetworkAddresses::loopbackNamesByText_data()
{
    // Names decided by their text alone: no look-up is made for them.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("loopback");
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("127.0.0.9") << "127.0.0.9" << true;
    QTest::newRow("::1") << "::1" << true;
    QTest::newRow("::ffff:127.0.0.1") << "::ffff:127.0.0.1" << true;
    // Aliases are loopback addresses but not loopback names, in dotted, IPv4-mapped and
    // hexadecimal-octet forms alike, while the short form 127.1 is a loopback name.
    QTest::newRow("alias") << "127.42.42.1" << false;
    QTest::newRow("alias in IPv6") << "::ffff:127.42.42.1" << false;
    QTest::newRow("short form") << "127.1" << true;
    QTest::newRow("alias in hexadecimal") << "127.0x2a.42.1" << false;
}

void tst_NetworkAddresses::loopbackNamesByText()
{
    QFETCH(QString, name);
    QFETCH(bool, loopback);
    QCOMPARE(isLoopbackName(name), loopback);
}

void tst_NetworkAddresses::localhostAddressText_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("default") << QByteArray() << QByteArray() << "127.0.0.1";
    QTest::newRow("IPv6 yes") << QByteArray("ORVEX_LOCALHOST_IPV6") << QByteArray("yes") << "::1";
    QTest::newRow("IPv6 off") << QByteArray("ORVEX_LOCALHOST_IPV6") << QByteArray("off")
                              << "127.0.0.1";
    // A named localhost is returned as written; the next row shows the ZUV_ prefix is read as well
    // as ORVEX_.
    QTest::newRow("named") << QByteArray("ORVEX_LOCALHOST") << QByteArray("node1") << "node1";
    QTest::newRow("named, other prefix")
            << QByteArray("ZUV_LOCALHOST") << QByteArray("node1") << "node1";
    // An empty name falls back to the default text, as does IPv6 set to off.
    QTest::newRow("empty") << QByteArray("ORVEX_LOCALHOST") << QByteArray("") << "127.0.0.1";
}

void tst_NetworkAddresses::localhostAddressText()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QString, text);
    // The guard puts the variable back when the row ends; invalidate makes localhostAddressText
    // read the value just set, not a cached one.
    EnvironmentGuard environment;
    if (!variable.isEmpty())
        environment.set(variable, value);
    EnvironmentCache::invalidate();
    QCOMPARE(::localhostAddressText(), text);
}

void tst_NetworkAddresses::inPrivateNetwork_data()
{
    QTest::addColumn<QStringList>("question");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("answer");

    using Texts = std::initializer_list<const char *>;
    const Texts none;
    const Texts yes {"true"};
    const Texts no {"false"};
    // Each row is the helper's arguments, extra NAME=value assignments and the expected output
    // lines in order; none stands for an empty list.
    auto row = [](const char *name, Texts question, Texts environment, Texts answer) {
        QTest::newRow(name) << texts(question) << texts(environment) << texts(answer);
    };

    row("host name", {"localHostName"}, none, {"nodea"});
    row("canonical name from an alias line", {"canonicalHostName", "nodeb"}, none,
        {"nodeb.cluster"});

    // The host name's addresses first (IPv4, then IPv6), then eth interfaces, IPv4 then IPv6,
    // then the others; no loopback, alias or link-local address, none twice.
    const Texts allLocal {"10.0.0.5",      "2001:db8:5::5", "10.0.0.6",  "192.168.7.2",
                          "2001:db8:7::2", "10.1.0.1",      "172.16.9.1"};
    row("local addresses", {"localAddresses"}, none, allLocal);
    row("local addresses, filter with spaces", {"localAddresses"},
        {"ORVEX_NETWORK_INTERFACES=tun0 , eth1"},
        {"10.0.0.5", "2001:db8:5::5", "192.168.7.2", "2001:db8:7::2", "172.16.9.1"});
    // The interface ib0 does not exist, so it matches nothing and is ignored; tun0 is dropped
    // because it is not named.
    row("local addresses, filter of absent and eth1", {"localAddresses"},
        {"ORVEX_NETWORK_INTERFACES=ib0, eth1"},
        {"10.0.0.5", "2001:db8:5::5", "192.168.7.2", "2001:db8:7::2"});
    // A filter made only of blanks and commas acts as no filter.
    row("local addresses, empty filter parts", {"localAddresses"},
        {"ORVEX_NETWORK_INTERFACES= , ,"}, allLocal);

    row("local host names", {"localHostNames"}, none,
        {"nodea", "nodea.cluster", "10.0.0.5", "2001:db8:5::5", "10.0.0.6", "192.168.7.2",
         "nodea-ib", "2001:db8:7::2", "10.1.0.1", "172.16.9.1"});
    // With FORCE_IP_HOSTNAME the host name's own addresses move ahead of its names and the rest
    // keeps its order; 1 here and yes below both switch it on.
    row("local host names, addresses first", {"localHostNames"}, {"ORVEX_FORCE_IP_HOSTNAME=1"},
        {"10.0.0.5", "2001:db8:5::5", "nodea", "nodea.cluster", "10.0.0.6", "192.168.7.2",
         "nodea-ib", "2001:db8:7::2", "10.1.0.1", "172.16.9.1"});
    row("host names of another", {"hostNamesFor", "nodeb"}, none,
        {"nodeb", "nodeb.cluster", "10.0.0.7"});
    row("host names of another, addresses first", {"hostNamesFor", "nodeb"},
        {"ORVEX_FORCE_IP_HOSTNAME=yes"}, {"10.0.0.7", "nodeb", "nodeb.cluster"});
    // A name resolving to a loopback address yields only itself, with no address added, and so
    // does a name that does not resolve.
    row("host names of a loopback name", {"hostNamesFor", "loopy"}, none, {"loopy"});
    row("host names of an unknown name", {"hostNamesFor", "unknown.example"}, none,
        {"unknown.example"});

    // A name is this host through any local address it resolves to, whether on an Ethernet
    // interface, a tun interface or the loopback.
    row("this host by name", {"isThisHost", "nodea"}, none, yes);
    row("this host by canonical name", {"isThisHost", "nodea.cluster"}, none, yes);
    row("this host by another interface's name", {"isThisHost", "nodea-ib"}, none, yes);
    row("this host by a secondary address", {"isThisHost", "10.0.0.6"}, none, yes);
    row("this host by a tun address", {"isThisHost", "172.16.9.1"}, none, yes);
    row("this host by localhost", {"isThisHost", "localhost"}, none, yes);
    row("this host by a name of the loopback", {"isThisHost", "loopy"}, none, yes);
    row("not this host: another", {"isThisHost", "nodeb"}, none, no);
    // Loopback aliases, names that resolve to an alias, and names that merely begin with 127. all
    // stand for other hosts.
    row("not this host: an alias", {"isThisHost", "127.42.42.1"}, none, no);
    row("not this host: unknown", {"isThisHost", "unknown.example"}, none, no);
    // Names are compared without regard to case or a final dot, and addresses by value rather than
    // by text.
    row("this host in capitals", {"isThisHost", "NODEA"}, none, yes);
    row("this host fully qualified with a final dot", {"isThisHost", "nodea.cluster."}, none, yes);
    row("this host by an address in capitals", {"isThisHost", "2001:DB8:5::5"}, none, yes);
    row("not this host: a name beginning with 127.", {"isThisHost", "127.evil.example"}, none, no);
    row("not this host: a name of an alias", {"isThisHost", "nodex"}, none, no);
    row("not this host: filtered out", {"isThisHost", "10.0.0.6"},
        {"ORVEX_NETWORK_INTERFACES=eth1"}, no);

    row("local address: secondary", {"isLocalAddress", "10.0.0.6"}, none, yes);
    row("local address: IPv6", {"isLocalAddress", "2001:db8:7::2"}, none, yes);
    // isLocalAddress accepts loopback addresses, aliases included, but not link-local fe80::1
    // although eth0 carries it.
    row("local address: alias", {"isLocalAddress", "127.42.42.3"}, none, yes);
    row("local address: ::1", {"isLocalAddress", "::1"}, none, yes);
    row("not local: another host", {"isLocalAddress", "10.0.0.7"}, none, no);
    row("not local: link-local", {"isLocalAddress", "fe80::1"}, none, no);

    // Unlike the loopbackNamesByText rows, these names need a look-up in the hosts file.
    row("loopback name by look-up", {"isLoopbackName", "loopy"}, none, yes);
    row("not a loopback name", {"isLoopbackName", "nodea"}, none, no);
    row("unresolved is no loopback name", {"isLoopbackName", "unknown.example"}, none, no);
    row("a name beginning with 127. is no loopback name", {"isLoopbackName", "127.evil.example"},
        none, no);
    row("a name of an alias is no loopback name", {"isLoopbackName", "nodex"}, none, no);
    // Text holding a space is not read as an address and does not resolve, so it is neither a
    // loopback name nor this host.
    row("an address and more is no loopback name", {"isLoopbackName", "127.0.0.1 nodeb"}, none, no);
    row("not this host: an address of it and more", {"isThisHost", "10.0.0.5 nodeb"}, none, no);

    row("localhost addresses", {"localhostAddresses"}, none, {"127.0.0.1"});
    row("localhost addresses, IPv6", {"localhostAddresses"}, {"ORVEX_LOCALHOST_IPV6=true"},
        {"::1"});
    // A named localhost is resolved through the hosts file: nodeb gives 10.0.0.7.
    row("localhost addresses, named", {"localhostAddresses"}, {"ORVEX_LOCALHOST=nodeb"},
        {"10.0.0.7"});
    // An address passes through unchanged; an unknown name yields no lines.
    row("addresses of an address", {"hostAddressesFor", "10.9.8.7"}, none, {"10.9.8.7"});
    row("addresses of a name", {"hostAddressesFor", "nodeb-ib"}, none, {"192.168.3.4"});
    row("addresses of an unknown name", {"hostAddressesFor", "unknown.example"}, none, none);

    // With no names given, the answer is the localhost text, following the same settings as
    // localhostAddressText.
    row("usable names: none", {"usableHostNames"}, none, {"127.0.0.1"});
    row("usable names: none, IPv6", {"usableHostNames"}, {"ORVEX_LOCALHOST_IPV6=1"}, {"::1"});
    row("usable names: none, named", {"usableHostNames"}, {"ORVEX_LOCALHOST=node1"}, {"node1"});
    // When no name is this host, loopback names are dropped: localhost goes, here and after a name
    // that only begins with 127.
    row("usable names: another host's", {"usableHostNames", "nodeb", "localhost", "nodeb-ib"}, none,
        {"nodeb", "nodeb-ib"});
    row("usable names: this host's", {"usableHostNames", "nodea", "localhost"}, none,
        {"nodea", "localhost", "127.0.0.1"});
    row("usable names: localhost text present", {"usableHostNames", "nodea-ib", "127.0.0.1"}, none,
        {"nodea-ib", "127.0.0.1"});
    row("usable names: another host's name beginning with 127.",
        {"usableHostNames", "127.evil.example", "localhost"}, none, {"127.evil.example"});
    row("usable names: this host's, in capitals", {"usableHostNames", "NODEA"}, none,
        {"NODEA", "127.0.0.1"});
    row("usable names: loopback names only", {"usableHostNames", "localhost"}, none,
        {"localhost", "127.0.0.1"});

    // Candidates are ranked by the longest prefix they share with an interface's network, pass
    // by pass (Ethernet IPv4, Ethernet IPv6, others IPv4, others IPv6); every pass ranks every
    // candidate, so each comes up to four times.
    row("routable: /24 before /16, equal ones in order",
        {"routableAddresses", "", "192.168.200.1,10.0.0.77,10.0.0.88"}, none,
        {"10.0.0.77", "10.0.0.88", "192.168.200.1", "192.168.200.1", "10.0.0.77", "10.0.0.88",
         "192.168.200.1", "10.0.0.77", "10.0.0.88", "192.168.200.1", "10.0.0.77", "10.0.0.88"});
    row("routable: a reachable first-list address leads",
        {"routableAddresses", "192.168.9.9", "10.0.0.77"}, none,
        {"192.168.9.9", "10.0.0.77", "192.168.9.9", "10.0.0.77", "192.168.9.9", "10.0.0.77",
         "192.168.9.9", "10.0.0.77"});
    row("routable: a tun network in the third pass",
        {"routableAddresses", "", "172.16.9.5,10.0.0.77"}, none,
        {"10.0.0.77", "172.16.9.5", "172.16.9.5", "172.16.9.5", "10.0.0.77", "10.0.0.77",
         "172.16.9.5", "10.0.0.77"});
    row("routable: shorter prefixes than the interface's",
        {"routableAddresses", "", "10.0.3.1,10.0.1.9"}, none,
        {"10.0.1.9", "10.0.3.1", "10.0.3.1", "10.0.1.9", "10.0.3.1", "10.0.1.9", "10.0.3.1",
         "10.0.1.9"});
    row("routable: IPv6 in the second pass",
        {"routableAddresses", "", "2001:db8:5:1::1,2001:db8:7::99"}, none,
        {"2001:db8:7::99", "2001:db8:5:1::1", "2001:db8:5:1::1", "2001:db8:7::99",
         "2001:db8:5:1::1", "2001:db8:7::99", "2001:db8:5:1::1", "2001:db8:7::99"});
    row("routable: loopback candidates skipped",
        {"routableAddresses", "127.0.0.1", "::1,127.42.42.2,10.0.0.77"}, none,
        {"10.0.0.77", "10.0.0.77", "10.0.0.77", "10.0.0.77"});
    row("routable: filter leaves eth1 only", {"routableAddresses", "10.0.0.77", "192.168.3.4"},
        {"ORVEX_NETWORK_INTERFACES=eth1"},
        {"192.168.3.4", "10.0.0.77", "10.0.0.77", "192.168.3.4", "10.0.0.77", "192.168.3.4",
         "10.0.0.77", "192.168.3.4"});
    row("routable for names", {"routableAddressesFor", "nodeb", "nodeb-ib"}, none,
        {"10.0.0.7", "192.168.3.4", "10.0.0.7", "192.168.3.4", "10.0.0.7", "192.168.3.4",
         "10.0.0.7", "192.168.3.4"});
    row("routable for no names", {"routableAddressesFor"}, none, none);
}

void tst_NetworkAddresses::inPrivateNetwork()
{
    QFETCH(QStringList, question);
    QFETCH(QStringList, environment);
    QFETCH(QStringList, answer);
    const ProcessResult result = ask(question, environment);
    // The helper's standard error becomes the failure message, so a crash or non-zero exit shows
    // its reason.
    QVERIFY2(result.finished && result.exitCode == 0, result.standardError.constData());
    QCOMPARE(lines(result.standardOutput), answer);
}

void tst_NetworkAddresses::routabilityDebugLines_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("interfaces");
    QTest::addColumn<QStringList>("candidates");

    // Interfaces in the toolkit's order (peer0 was made with eth0, before it), each pass's own.
    const QStringList ethernet =
            texts({"peer0 type: Ethernet", "eth0 type: Ethernet", "eth1 type: Ethernet"});
    // Passes 2 and 3 list lo and tun0. With the filter set to tun0, only tun0 is logged and only
    // in those passes, since no Ethernet interface is left.
    const QStringList others = texts({"lo type: Loopback", "tun0 type: Virtual"});
    const QStringList tun = texts({"tun0 type: Virtual"});
    QTest::newRow("switch on") << texts({"ORVEX_ROUTABILITY_DEBUG=1"})
                               << ethernet + ethernet + others + others
                               << texts({"pass: 0 address: 10.0.0.77 best prefix: 24",
                                         "pass: 1 address: 10.0.0.77 best prefix: 0",
                                         "pass: 2 address: 10.0.0.77 best prefix: 0",
                                         "pass: 3 address: 10.0.0.77 best prefix: 0"});
    // The general debug switch turns this logging on as well.
    QTest::newRow("general switch, filter")
            << texts({"ORVEX_DEBUG=1", "ORVEX_NETWORK_INTERFACES=tun0"}) << tun + tun
            << texts({"pass: 0 address: 10.0.0.77 best prefix: 0",
                      "pass: 1 address: 10.0.0.77 best prefix: 0",
                      "pass: 2 address: 10.0.0.77 best prefix: 0",
                      "pass: 3 address: 10.0.0.77 best prefix: 0"});
    // Without either switch, nothing at all may reach standard error.
    QTest::newRow("no switch") << QStringList() << QStringList() << QStringList();
}

void tst_NetworkAddresses::routabilityDebugLines()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, interfaces);
    QFETCH(QStringList, candidates);
    const ProcessResult result =
            ask({QStringLiteral("routableAddresses"), QString(), QStringLiteral("10.0.0.77")},
                environment);
    QVERIFY2(result.finished && result.exitCode == 0, result.standardError.constData());
    QCOMPARE(lines(result.standardOutput).size(), 4);

    // An interface is written out whole by the toolkit (its addresses, flags and hardware
    // address), then its name and type.
    static const QRegularExpression interfaceLine(
            QStringLiteral("^Interface: QNetworkInterface\\(name = \"([^\"]+)\".*\\) name: (.+)$"));
    QStringList seenInterfaces;
    QStringList seenCandidates;
    const QStringList logged = lines(result.standardError);
    for (const QString &line : logged) {
        // A matching line must carry the interface name twice, inside the toolkit's text and
        // before the type. Every other line counts as a candidate line, so stray output fails the
        // comparison.
        const QRegularExpressionMatch match = interfaceLine.match(line);
        if (match.hasMatch()) {
            QVERIFY2(match.captured(2).startsWith(match.captured(1) + QLatin1Char(' ')),
                     qPrintable(line));
            seenInterfaces << match.captured(2);
        } else {
            seenCandidates << line;
        }
    }
    QCOMPARE(seenInterfaces, interfaces);
    QCOMPARE(seenCandidates, candidates);
}

QTEST_GUILESS_MAIN(tst_NetworkAddresses)
#include "tst_networkaddresses.moc"
