/*
 * Tests the quota accounting and the queue of two linked in-process streams, then the bridge that
 * forwards to one. In the table test, each row's steps are strings that run() parses and applies
 * to A or B. record() logs each stream's signal names in the order they are emitted, so a row can
 * compare them as lists. The remaining tests cover closing with a reason, a peer destroyed while
 * linked, a long queue drained one grant at a time, relinking, and a bridge with and without a
 * target.
 */
#include "internalxmlstream.h"
#include "xmlstreambridge.h"

#include <QSignalSpy>
#include <QtTest>

#include <climits>
#include <initializer_list>
#include <memory>

// Quota arithmetic and the queue, on two linked in-process streams: B sends to A, A grants B
// its quota. Steps are written as text:
//   limited:a*4   B sends "aaaa" quota-limited        direct:a*4  B sends it without the limit
//   quota:N       B.setQuota(N)                       sendAll     B.sendAllQueuedMessages()
//   grant:N       A.replenishQuota(N)                 quantum:N   A.setQuantum(N)
class tst_Quota : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void arithmetic_data();
    void arithmetic();
    void closeHandsOverTheReason();
    void destroyedWhileLinked();
    void grantsAnsweredAtOnceDoNotNest();
    void relinking();
    void bridge();
    void bridgeWithoutTarget();
};

namespace {

// Builds row data from C strings, read as Latin-1, so rows stay short.
QStringList texts(std::initializer_list<const char *> list)
{
    QStringList result;
    for (const char *text : list)
        result << QString::fromLatin1(text);
    return result;
}

// "a*4" splits into "a" and "4" and gives "aaaa"; "d*1" gives "d". The spec must hold a '*' and a
// non-empty first part, else at() reads out of range.
QString expand(const QString &spec)
{
    const QStringList parts = spec.split(QLatin1Char('*'));
    return QString(parts.at(1).toInt(), parts.at(0).at(0));
}

QStringList expandAll(const QStringList &specs)
{
    QStringList texts;
    for (const QString &spec : specs)
        texts << expand(spec);
    return texts;
}

// The verb is the text before the first ':' and the argument is everything after it.
// "quota:-2147483643" gives the verb "quota" and the int -2147483643; "sendAll" has no ':' and an
// empty, unused argument.
void run(InternalXmlStream &a, InternalXmlStream &b, const QString &step)
{
    const QString verb = step.section(QLatin1Char(':'), 0, 0);
    const QString argument = step.section(QLatin1Char(':'), 1);
    // Every step acts on B except grant and quantum, which A sets for its peer. QFAIL only returns
    // from run, so the caller's loop goes on after an unknown step.
    if (verb == QLatin1String("limited"))
        b.sendQuotaLimitedMessage(expand(argument), true);
    else if (verb == QLatin1String("direct"))
        b.sendQuotaLimitedMessage(expand(argument), false);
    else if (verb == QLatin1String("quota"))
        b.setQuota(argument.toInt());
    else if (verb == QLatin1String("sendAll"))
        b.sendAllQueuedMessages();
    else if (verb == QLatin1String("grant"))
        a.replenishQuota(argument.toInt());
    else if (verb == QLatin1String("quantum"))
        a.setQuantum(argument.toInt());
    else
        QFAIL(qPrintable(QLatin1String("unknown step ") + step));
}

// The names of the stream's signals as they are emitted.
void record(XmlStream *stream, QStringList *names)
{
    // Each lambda keeps the list pointer, so the list must outlive every emission, including those
    // a stream makes as it is destroyed.
    QObject::connect(stream, &XmlStream::sentAllQueuedMessages,
                     [names] { *names << QStringLiteral("sentAll"); });
    QObject::connect(stream, &XmlStream::quotaExceeded,
                     [names] { *names << QStringLiteral("quotaExceeded"); });
    QObject::connect(stream, &XmlStream::quotaReplenished,
                     [names] { *names << QStringLiteral("replenished"); });
    QObject::connect(stream, &XmlStream::quotaNeedsReplenishing,
                     [names] { *names << QStringLiteral("needsReplenishing"); });
    QObject::connect(stream, &XmlStream::connected,
                     [names] { *names << QStringLiteral("connected"); });
    QObject::connect(stream, &XmlStream::disconnected,
                     [names] { *names << QStringLiteral("disconnected"); });
    QObject::connect(stream, &XmlStream::disconnectedEarly,
                     [names] { *names << QStringLiteral("disconnectedEarly"); });
}

} // namespace

void tst_Quota::arithmetic_data()
{
    // Setup steps run first and their signals and messages are then cleared. Their quota and queue
    // carry over into the steps.
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QStringList>("steps");
    // A's handlers: "grantOnRequest" grants B 10 when B runs out; "replyOnFirst" makes B send
    // "d" quota-limited when A receives the first message.
    QTest::addColumn<QString>("handler");
    // Expected messages at A, as specs that expandAll turns into text.
    QTest::addColumn<QStringList>("received");
    // B's quota after the steps.
    QTest::addColumn<int>("quota");
    QTest::addColumn<QStringList>("signalsOfB");
    QTest::addColumn<QStringList>("signalsOfA");
    // Whether B still holds queued messages at the end.
    QTest::addColumn<bool>("queued");

    const QStringList none;
    const QStringList three = texts({"limited:a*10", "limited:b*10", "limited:c*10"});
    // The quota starts at 0 and a message needs more than 0 to go. Two stalled messages give only
    // one quotaExceeded and one request.
    QTest::newRow("fresh stream: the first stalls and asks, the second only queues")
            << none << texts({"limited:a*1", "limited:b*1"}) << QString() << none << 0
            << texts({"quotaExceeded"}) << texts({"needsReplenishing"}) << true;
    // A message goes while the quota is positive and is charged in full: 10-4=6 lets b*20 go,
    // 6-20=-14, and c*1 waits.
    QTest::newRow("quota 10: 4 and 20 go, the next waits")
            << texts({"quota:10"}) << texts({"limited:a*4", "limited:b*20", "limited:c*1"})
            << QString() << texts({"a*4", "b*20"}) << -14 << texts({"quotaExceeded"})
            << texts({"needsReplenishing"}) << true;
    // 25-10=15, 15-10=5, 5-10=-5, so all three go. sentAll comes before replenished.
    QTest::newRow("setQuota 25 sends all three of 10")
            << three << texts({"quota:25"}) << QString() << texts({"a*10", "b*10", "c*10"}) << -5
            << texts({"sentAll", "replenished"}) << none << false;
    // 15-10=5, 5-10=-5, so the third waits and A is asked again.
    QTest::newRow("setQuota 15 sends two of them")
            << three << texts({"quota:15"}) << QString() << texts({"a*10", "b*10"}) << -5
            << texts({"quotaExceeded"}) << texts({"needsReplenishing"}) << true;
    QTest::newRow("setQuota with nothing queued") << none << texts({"quota:5"}) << QString() << none
                                                  << 5 << texts({"replenished"}) << none << false;
    // sendAll drains the queue whatever the quota, here starting from 0.
    QTest::newRow("sendAll ignores the quota and ends at 0")
            << three << texts({"sendAll"}) << QString() << texts({"a*10", "b*10", "c*10"}) << 0
            << texts({"sentAll"}) << none << false;
    QTest::newRow("sendAll with nothing queued says nothing")
            << texts({"quota:7"}) << texts({"sendAll"}) << QString() << none << 7 << none << none
            << false;
    QTest::newRow("a grant sets the quota, it does not add")
            << texts({"quota:30"}) << texts({"grant:50"}) << QString() << none << 50
            << texts({"replenished"}) << none << false;
    QTest::newRow("a grant without an amount and without a quantum grants 0")
            << texts({"quota:30"}) << texts({"grant:0"}) << QString() << none << 0
            << texts({"replenished"}) << none << false;
    QTest::newRow("a grant without an amount grants the quantum")
            << texts({"quota:30"}) << texts({"quantum:70", "grant:0"}) << QString() << none << 70
            << texts({"replenished"}) << none << false;
    QTest::newRow("the queue arrives at once with the grant")
            << texts({"limited:a*3"}) << texts({"grant:100"}) << QString() << texts({"a*3"}) << 97
            << texts({"sentAll", "replenished"}) << none << false;
    // INT_MAX counts as unlimited: a send with an empty queue leaves it at INT_MAX.
    QTest::newRow("an unlimited quota is not charged by direct sends")
            << texts({"quota:2147483647"}) << texts({"limited:a*5"}) << QString() << texts({"a*5"})
            << INT_MAX << none << none << false;
    // Draining a queue does charge it: INT_MAX-5.
    QTest::newRow("draining the queue charges an unlimited quota too")
            << texts({"limited:a*5"}) << texts({"quota:2147483647"}) << QString() << texts({"a*5"})
            << INT_MAX - 5 << texts({"sentAll", "replenished"}) << none << false;
    QTest::newRow("without the limit: no quota, no queue")
            << none << texts({"direct:a*3"}) << QString() << texts({"a*3"}) << 0 << none << none
            << false;
    // The grant arrives inside B's request: quotaExceeded, then replenished, and 10-4=6, with no
    // sentAll in this row.
    QTest::newRow("a handler that grants at once lets the message go")
            << none << texts({"limited:a*4"}) << QStringLiteral("grantOnRequest") << texts({"a*4"})
            << 6 << texts({"quotaExceeded", "replenished"}) << texts({"needsReplenishing"})
            << false;
    // "d" is sent from inside A's first receive, while B drains. It joins the end of the queue:
    // 100-2-2-2-1=93.
    QTest::newRow("a message sent while the queue drains goes behind it")
            << texts({"limited:a*2", "limited:b*2", "limited:c*2"}) << texts({"quota:100"})
            << QStringLiteral("replyOnFirst") << texts({"a*2", "b*2", "c*2", "d*1"}) << 93
            << texts({"sentAll", "replenished"}) << none << false;
    // The quota is INT_MIN+5, and subtracting 10 would pass INT_MIN. The row expects 0, as the
    // drain from 0 above does.
    QTest::newRow("charges never wrap around")
            << texts({"limited:a*10", "quota:-2147483643"}) << texts({"sendAll"}) << QString()
            << texts({"a*10"}) << 0 << texts({"sentAll"}) << none << false;
}

void tst_Quota::arithmetic()
{
    QFETCH(QStringList, setup);
    QFETCH(QStringList, steps);
    QFETCH(QString, handler);
    QFETCH(QStringList, received);
    QFETCH(int, quota);
    QFETCH(QStringList, signalsOfB);
    QFETCH(QStringList, signalsOfA);
    QFETCH(bool, queued);

    // Declared first, gone last: the streams report their end when they go.
    QStringList got;
    QStringList namesOfA;
    QStringList namesOfB;
    InternalXmlStream a(QStringLiteral("a"));
    InternalXmlStream b(QStringLiteral("b"));
    // Recorded from the start, so that the names come in the order of emission, before any
    // handler that the link connects.
    record(&a, &namesOfA);
    record(&b, &namesOfB);
    // Both recorders are connected before the link, so their handlers run before the grant handler
    // below. That is why needsReplenishing is logged before replenished.
    QVERIFY(a.connectTo(&b));
    // Captures b by reference, so the reply is sent re-entrantly from inside B's drain.
    connect(&a, &XmlStream::receiveMessage, [&](const QString &message) {
        got << message;
        if (handler == QLatin1String("replyOnFirst") && got.size() == 1)
            b.sendQuotaLimitedMessage(QStringLiteral("d"), true);
    });
    if (handler == QLatin1String("grantOnRequest"))
        connect(&a, &XmlStream::quotaNeedsReplenishing, [&] { a.replenishQuota(10); });
    for (const QString &step : setup)
        run(a, b, step);
    // Only the steps are measured; quota and queue state from setup stay.
    got.clear();
    namesOfA.clear();
    namesOfB.clear();
    for (const QString &step : steps)
        run(a, b, step);
    QCOMPARE(got, expandAll(received));
    QCOMPARE(b.quota(), quota);
    QCOMPARE(namesOfB, signalsOfB);
    QCOMPARE(namesOfA, signalsOfA);
    QCOMPARE(b.hasQueuedMessages(), queued);
}

// Closing A with a reason: B takes it, both report their end and both are unlinked. Who had
// received a message reports disconnected(), who had not disconnectedEarly().
void tst_Quota::closeHandsOverTheReason()
{
    QStringList namesOfA;
    QStringList namesOfB;
    InternalXmlStream a(QStringLiteral("a"));
    InternalXmlStream b(QStringLiteral("b"));
    record(&a, &namesOfA);
    record(&b, &namesOfB);
    QVERIFY(a.connectTo(&b));
    // connected is emitted only on the stream whose connectTo was called.
    QCOMPARE(namesOfA, texts({"connected"}));
    QCOMPARE(namesOfB, QStringList());
    // A now has received a message, so A reports disconnected and B, which received nothing,
    // reports disconnectedEarly.
    b.sendMessage(QStringLiteral("hello"));
    a.setCloseReason(QStringLiteral("done here"));
    a.close();
    QCOMPARE(b.closeReason(), QStringLiteral("done here"));
    QCOMPARE(a.closeReason(), QStringLiteral("done here"));
    QCOMPARE(namesOfA, (texts({"connected", "disconnected"})));
    QCOMPARE(namesOfB, texts({"disconnectedEarly"}));
    QVERIFY(!a.isOpen());
    QVERIFY(!b.isOpen());
    // Unlinked: nothing goes anywhere any more, and a second close does nothing.
    QSignalSpy received(&a, &XmlStream::receiveMessage);
    b.sendMessage(QStringLiteral("lost"));
    // A second close on an unlinked stream emits nothing further, as the next check shows.
    b.close();
    QCOMPARE(received.count(), 0);
    QCOMPARE(namesOfB, texts({"disconnectedEarly"}));

    // A reason of its own stays.
    InternalXmlStream c(QStringLiteral("c"));
    InternalXmlStream d(QStringLiteral("d"));
    QVERIFY(c.connectTo(&d));
    // The closing side's reason "yours" does not overwrite d's reason.
    d.setCloseReason(QStringLiteral("mine"));
    c.setCloseReason(QStringLiteral("yours"));
    c.close();
    QCOMPARE(d.closeReason(), QStringLiteral("mine"));
}

void tst_Quota::destroyedWhileLinked()
{
    QStringList names;
    InternalXmlStream a(QStringLiteral("a"));
    record(&a, &names);
    {
        InternalXmlStream b(QStringLiteral("b"));
        // A is the peer here, so A logs no connected.
        QVERIFY(b.connectTo(&a));
        // Set before b's destructor runs, so A receives it as b goes.
        b.setCloseReason(QStringLiteral("b went away"));
    }
    QVERIFY(!a.isOpen());
    QCOMPARE(a.linkedTo(), nullptr);
    QCOMPARE(a.closeReason(), QStringLiteral("b went away"));
    QCOMPARE(names, texts({"disconnectedEarly"}));
    // Nothing refers to the destroyed stream: sending and closing are harmless.
    a.sendMessage(QStringLiteral("x"));
    a.sendQuotaLimitedMessage(QStringLiteral("y"), true);
    a.replenishQuota(5);
    a.close();
}

// The receiver grants one character at a time, at once, whenever asked: a long queue drains in
// order without one call inside the other for every grant.
void tst_Quota::grantsAnsweredAtOnceDoNotNest()
{
    QStringList got;
    InternalXmlStream a(QStringLiteral("a"));
    InternalXmlStream b(QStringLiteral("b"));
    QVERIFY(a.connectTo(&b));
    connect(&a, &XmlStream::receiveMessage, [&](const QString &message) { got << message; });
    // With quota 0 nothing goes yet, and each message costs 1.
    for (int i = 0; i < 200000; ++i)
        b.sendQuotaLimitedMessage(QString(QLatin1Char(char('a' + i % 26))), true);
    QCOMPARE(got.size(), 0);
    QSignalSpy sentAll(&b, &XmlStream::sentAllQueuedMessages);
    // Each grant of 1 lets one message go and brings the quota back to 0, which prompts the next
    // request. All 200000 must arrive within the one call below.
    connect(&a, &XmlStream::quotaNeedsReplenishing, [&] { a.replenishQuota(1); });
    a.replenishQuota(1);
    QCOMPARE(got.size(), 200000);
    // Samples the order every 9973 messages against 'a'+i%26.
    for (int i = 0; i < got.size(); i += 9973)
        QCOMPARE(got.at(i), QString(QLatin1Char(char('a' + i % 26))));
    // One sentAll for the whole drain, not one per grant.
    QCOMPARE(sentAll.count(), 1);
    QVERIFY(!b.hasQueuedMessages());
}

// A stream linked anew leaves its old peer, which is told so; the quota requests of the old
// link no longer reach it.
void tst_Quota::relinking()
{
    InternalXmlStream a(QStringLiteral("a"));
    InternalXmlStream b(QStringLiteral("b"));
    InternalXmlStream c(QStringLiteral("c"));
    // A null peer and the stream itself are refused.
    QVERIFY(!a.connectTo(nullptr));
    QVERIFY(!a.connectTo(&a));
    QVERIFY(a.connectTo(&b));
    QSignalSpy bEnded(&b, &XmlStream::disconnectedEarly);
    QSignalSpy bAsked(&b, &XmlStream::quotaNeedsReplenishing);
    QSignalSpy cAsked(&c, &XmlStream::quotaNeedsReplenishing);
    // Relinking ends b early, since b had received nothing.
    QVERIFY(a.connectTo(&c));
    QCOMPARE(bEnded.count(), 1);
    QVERIFY(!b.isOpen());
    QCOMPARE(a.linkedTo(), &c);
    QCOMPARE(c.linkedTo(), &a);
    // A's quota is 0, so this message asks the current peer c, never b.
    a.sendQuotaLimitedMessage(QStringLiteral("m"), true);
    QCOMPARE(bAsked.count(), 0);
    QCOMPARE(cAsked.count(), 1);
}

namespace {

// The smallest concrete bridge.
class Bridge : public XmlStreamBridge
{
public:
    using XmlStreamBridge::XmlStreamBridge;
    // Open only while a target exists and is itself open.
    bool isOpen() const override { return target() && target()->isOpen(); }
    // Each override forwards to the target when there is one, and does nothing otherwise.
    void sendAllQueuedMessages() override
    {
        if (target())
            target()->sendAllQueuedMessages();
    }
    void replenishQuota(int quantum) override
    {
        if (target())
            target()->replenishQuota(quantum);
    }
};

} // namespace

// A bridge passes operations on and the target's signals back; set to a new target, only the
// new one is heard.
void tst_Quota::bridge()
{
    InternalXmlStream a(QStringLiteral("a"));
    InternalXmlStream b(QStringLiteral("b"));
    InternalXmlStream c(QStringLiteral("c"));
    InternalXmlStream d(QStringLiteral("d"));
    QVERIFY(a.connectTo(&b));
    QVERIFY(c.connectTo(&d));
    Bridge bridge(QStringLiteral("bridge"), &b);
    QSignalSpy heard(&bridge, &XmlStream::receiveMessage);
    QSignalSpy atA(&a, &XmlStream::receiveMessage);
    // Sent through b, so it reaches b's peer A.
    bridge.sendMessage(QStringLiteral("via the bridge"));
    QCOMPARE(atA.count(), 1);
    QCOMPARE(atA.at(0).at(0).toString(), QStringLiteral("via the bridge"));
    a.sendMessage(QStringLiteral("to b"));
    QCOMPARE(heard.count(), 1);
    // setQuota and setQuantum are not overridden here, yet they reach b, so the base bridge
    // forwards them.
    bridge.setQuota(12);
    QCOMPARE(b.quota(), 12);
    bridge.setQuantum(9);
    QCOMPARE(b.quantum(), 9);
    QVERIFY(bridge.sync());

    // After retargeting, b's traffic is no longer heard; only d's is.
    bridge.setTarget(&d);
    a.sendMessage(QStringLiteral("not heard"));
    c.sendMessage(QStringLiteral("heard"));
    QCOMPARE(heard.count(), 2);
    QCOMPARE(heard.at(1).at(0).toString(), QStringLiteral("heard"));

    // The close reason: the bridge's own, else the target's.
    d.setCloseReason(QStringLiteral("target's"));
    QCOMPARE(bridge.closeReason(), QStringLiteral("target's"));
    bridge.setCloseReason(QStringLiteral("bridge's"));
    QCOMPARE(bridge.closeReason(), QStringLiteral("bridge's"));
    // Closing the bridge closes its target.
    bridge.close();
    QVERIFY(!d.isOpen());
}

void tst_Quota::bridgeWithoutTarget()
{
    // No target: every operation below is a no-op, sync() still reports true, and no close reason
    // is set.
    Bridge bridge(QStringLiteral("bridge"));
    bridge.sendMessage(QStringLiteral("nowhere"));
    bridge.sendQuotaLimitedMessage(QStringLiteral("nowhere"), true);
    bridge.setQuota(3);
    bridge.setQuantum(3);
    bridge.flush();
    bridge.close();
    QVERIFY(bridge.sync());
    QVERIFY(bridge.closeReason().isNull());
    // A target that goes away leaves the bridge without one.
    auto target = std::make_unique<InternalXmlStream>(QStringLiteral("t"));
    bridge.setTarget(target.get());
    // Destroying the target clears the bridge's pointer, so the calls that follow go nowhere.
    target.reset();
    QCOMPARE(bridge.target(), nullptr);
    bridge.sendMessage(QStringLiteral("nowhere"));
    // False through the override's null check.
    QVERIFY(!bridge.isOpen());
}

QTEST_GUILESS_MAIN(tst_Quota)
#include "tst_quota.moc"
