#include "environmentguard.h"
#include "environmentsettings.h"
#include "messageframer.h"
#include "parsedxml.h"
#include "pxmlreader.h"
#include "xmlreader.h"

#include <QBuffer>
#include <QRegularExpression>
#include <QtTest>

namespace {

const QByteArray start("<ZUV_MESSAGE>");
const QByteArray end("</ZUV_MESSAGE>");

// How an over-limit message reaches a reader.
enum Delivery { InPieces, WholeMessage, WithTheGoodOne };

QByteArray framed(const QByteArray &body)
{
    return start + body + end;
}

// The debug lines that the readers write ("Junk in input: ..."), caught while a test runs.
QStringList junkLines;
QtMessageHandler previousHandler = nullptr;

void catchJunk(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("Junk in input: "))) {
        junkLines.append(QString::number(int(type)) + QLatin1Char(' ') + message);
        return;
    }
    previousHandler(type, context, message);
}

QList<QByteArray> bytewise(const QByteArray &bytes)
{
    QList<QByteArray> pieces;
    for (char c : bytes)
        pieces.append(QByteArray(1, c));
    return pieces;
}

QString debugLine(const QByteArray &junk)
{
    return QString::number(int(QtDebugMsg)) + QLatin1String(" Junk in input: ") +
            QString::fromLatin1(junk);
}

} // namespace

class tst_XmlReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void deliveries_data();
    void deliveries();
    void pushingReader();
    void initialDataThatNeverEnds();
    void junkThatNeverEnds();
    void endTagAfterEndTag();
    void longJunkBeforeAStartTag();
    void messageTooLarge_data();
    void messageTooLarge();
    void maxMessageSizeSetting_data();
    void maxMessageSizeSetting();
    void largeMessageInSmallPieces();
    void writeMessage_data();
    void writeMessage();
    void endTagsKeepTheParsedContent_data();
    void endTagsKeepTheParsedContent();
    void shownText_data();
    void shownText();
};

void tst_XmlReader::initTestCase()
{
    previousHandler = qInstallMessageHandler(catchJunk);
}

void tst_XmlReader::init()
{
    junkLines.clear();
    EnvironmentCache::invalidate();
}

void tst_XmlReader::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
}

void tst_XmlReader::deliveries_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    // "n:text": a message taken out after delivery n (counted from 0).
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QList<QByteArray>>("initial");
    QTest::addColumn<QStringList>("junk");

    const QByteArray hello = framed("hello");
    QTest::newRow("one byte at a time")
            << bytewise(hello) << QStringList {QStringLiteral("%1:hello").arg(hello.size() - 1)}
            << QList<QByteArray>() << QStringList();
    for (int cut = 1; cut < start.size(); ++cut)
        QTest::addRow("start tag split after %d bytes", cut)
                << QList<QByteArray> {hello.left(cut), hello.mid(cut)}
                << QStringList {QStringLiteral("1:hello")} << QList<QByteArray>() << QStringList();
    for (int cut = 1; cut < end.size(); ++cut) {
        const int at = start.size() + 5 + cut;
        QTest::addRow("end tag split after %d bytes", cut)
                << QList<QByteArray> {framed("first") + hello.left(at), hello.mid(at)}
                << QStringList {QStringLiteral("0:first"), QStringLiteral("1:hello")}
                << QList<QByteArray>() << QStringList();
    }
    QTest::newRow("two messages in one delivery")
            << QList<QByteArray> {framed("one") + framed("two")}
            << QStringList {QStringLiteral("0:one"), QStringLiteral("0:two")} << QList<QByteArray>()
            << QStringList();
    QTest::newRow("initial data before the first message")
            << QList<QByteArray> {"hello\n" + framed("m")} << QStringList {QStringLiteral("0:m")}
            << QList<QByteArray> {"hello\n"} << QStringList();
    QTest::newRow("initial data and half a start tag")
            << QList<QByteArray> {"abc" + start.left(8), start.mid(8) + "x" + end}
            << QStringList {QStringLiteral("1:x")} << QList<QByteArray> {"abc"} << QStringList();
    QTest::newRow("initial data in pieces")
            << QList<QByteArray> {"first line\n", "second", " line\n" + framed("m")}
            << QStringList {QStringLiteral("2:m")}
            << QList<QByteArray> {"first line\n", "second", " line\n"} << QStringList();
    QTest::newRow("13 stray bytes between messages")
            << QList<QByteArray> {framed("a") + "0123456789abc" + framed("b")}
            << QStringList {QStringLiteral("0:a"), QStringLiteral("0:b")} << QList<QByteArray>()
            << QStringList();
    QTest::newRow("14 stray bytes between messages")
            << QList<QByteArray> {framed("a") + "0123456789abcd" + framed("b")}
            << QStringList {QStringLiteral("0:a"), QStringLiteral("0:b")} << QList<QByteArray>()
            << QStringList {debugLine("0123456789abcd" + start)};
    QTest::newRow("a NUL in the body")
            << QList<QByteArray> {framed(QByteArray("ab\0cd", 5))}
            << QStringList {QStringLiteral("0:ab")} << QList<QByteArray>() << QStringList();
    QTest::newRow("bytes that are not UTF-8") << QList<QByteArray> {framed("a\xff\xfe"
                                                                           "b")}
                                              << QStringList {QStringLiteral("0:a\ufffd\ufffdb")}
                                              << QList<QByteArray>() << QStringList();
    QTest::newRow("UTF-8 split between deliveries")
            << QList<QByteArray> {start + "gr\xc3", "\xbc\xc3\x9f" + end}
            << QStringList {QStringLiteral("1:gr\u00fc\u00df")} << QList<QByteArray>()
            << QStringList();
    QTest::newRow("an empty message")
            << QList<QByteArray> {framed("")} << QStringList {QStringLiteral("0:")}
            << QList<QByteArray>() << QStringList();
    QTest::newRow("an end tag without a start tag after the first message")
            << QList<QByteArray> {framed("a") + "stray text" + end + framed("b")}
            << QStringList {QStringLiteral("0:a"), QStringLiteral("0:b")} << QList<QByteArray>()
            << QStringList {debugLine("stray text" + end)};
    QTest::newRow("an end tag without a start tag, the next message later")
            << QList<QByteArray> {framed("a") + "x" + end, framed("b")}
            << QStringList {QStringLiteral("0:a"), QStringLiteral("1:b")} << QList<QByteArray>()
            << QStringList {debugLine("x" + end)};
    QTest::newRow("an end tag in the initial data")
            << QList<QByteArray> {"x" + end + framed("m")} << QStringList {QStringLiteral("0:m")}
            << QList<QByteArray> {"x" + end} << QStringList();
    // A peer that puts the end tag into a body cuts its own message short; the rest is junk,
    // never a message of its own.
    QTest::newRow("an end tag inside a body")
            << QList<QByteArray> {framed("a" + end + "<close/>") + framed("b")}
            << QStringList {QStringLiteral("0:a"), QStringLiteral("0:b")} << QList<QByteArray>()
            << QStringList {debugLine("<close/>" + end)};
}

void tst_XmlReader::deliveries()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QStringList, messages);
    QFETCH(QList<QByteArray>, initial);
    QFETCH(QStringList, junk);

    XmlReader reader;
    QList<QByteArray> reported;
    connect(&reader, &XmlReader::initialData, [&](const QByteArray &data) { reported << data; });
    QSignalSpy errors(&reader, &XmlReader::error);
    QStringList taken;
    for (int i = 0; i < pieces.size(); ++i) {
        reader.putBytes(pieces.at(i));
        while (reader.hasMessage())
            taken << QStringLiteral("%1:%2").arg(i).arg(reader.readMessage());
        QVERIFY(reader.readMessage().isNull());
    }
    QCOMPARE(taken, messages);
    QCOMPARE(reported, initial);
    QCOMPARE(junkLines, junk);
    QCOMPARE(errors.size(), 0);
}

void tst_XmlReader::pushingReader()
{
    PXmlReader reader;
    QStringList emitted;
    connect(&reader, &PXmlReader::getXml, [&](const QString &xml) { emitted << xml; });
    // Both messages come out before putData() returns.
    reader.putData(framed("one") + framed("two") + start.left(5));
    QCOMPARE(emitted, (QStringList {QStringLiteral("one"), QStringLiteral("two")}));
    reader.putData(start.mid(5) + "three" + end);
    QCOMPARE(emitted.size(), 3);
    QCOMPARE(emitted.last(), QStringLiteral("three"));
    QCOMPARE(junkLines, QStringList());

    // Without initial data, 14 bytes before the very first message are junk; 13 are not.
    PXmlReader first;
    QStringList firstEmitted;
    connect(&first, &PXmlReader::getXml, [&](const QString &xml) { firstEmitted << xml; });
    first.putData("0123456789abcd" + framed("m"));
    QCOMPARE(firstEmitted, QStringList {QStringLiteral("m")});
    QCOMPARE(junkLines, QStringList {debugLine("0123456789abcd" + start)});
    PXmlReader quiet;
    QSignalSpy quietEmitted(&quiet, &PXmlReader::getXml);
    quiet.putData("0123456789abc" + framed("m"));
    QCOMPARE(quietEmitted.size(), 1);
    QCOMPARE(junkLines.size(), 1);
}

// A child that prints and never speaks the protocol: everything is reported, nothing is kept
// beyond what may begin a start tag.
void tst_XmlReader::initialDataThatNeverEnds()
{
    XmlReader reader;
    qint64 reported = 0;
    connect(&reader, &XmlReader::initialData,
            [&](const QByteArray &data) { reported += data.size(); });
    const QByteArray piece = QByteArray("some output line\n").repeated(64);
    for (int i = 0; i < 10000; ++i)
        reader.putBytes(piece);
    QCOMPARE(reported, qint64(piece.size()) * 10000);
    QCOMPARE(reader.bufferedBytes(), 0);
    reader.putBytes("tail<ZUV_MESS");
    QCOMPARE(reader.bufferedBytes(), 9);
    reader.putBytes("AGE>late</ZUV_MESSAGE>");
    QVERIFY(reader.hasMessage());
    QCOMPARE(reader.readMessage(), QStringLiteral("late"));
    QCOMPARE(reported, qint64(piece.size()) * 10000 + 4);
}

// After the first message, junk with no start tag in sight is logged and let go in runs, and
// the next message still comes out whole.
void tst_XmlReader::junkThatNeverEnds()
{
    XmlReader reader;
    reader.putBytes(framed("first"));
    QCOMPARE(reader.readMessage(), QStringLiteral("first"));
    const QByteArray piece(1000, 'j');
    int most = 0;
    for (int i = 0; i < 10000; ++i) {
        reader.putBytes(piece);
        most = qMax(most, reader.bufferedBytes());
        QVERIFY(!reader.hasMessage());
    }
    QVERIFY(most <= MessageFramer::junkLimit + piece.size());
    QVERIFY(junkLines.size() >= 100);
    QVERIFY2(junkLines.first().endsWith(QStringLiteral(" bytes)")), qPrintable(junkLines.first()));
    reader.putBytes(framed("next"));
    QVERIFY(reader.hasMessage());
    QCOMPARE(reader.readMessage(), QStringLiteral("next"));
}

// End tag after end tag in one delivery: one junk line for the run, every byte looked at a
// bounded number of times (each had cost a scan of everything behind it), the next message whole.
void tst_XmlReader::endTagAfterEndTag()
{
    XmlReader reader;
    reader.putBytes(framed("a") + end.repeated(200000) + framed("b"));
    QStringList taken;
    while (reader.hasMessage())
        taken << reader.readMessage();
    QCOMPARE(taken, (QStringList {QStringLiteral("a"), QStringLiteral("b")}));
    QCOMPARE(junkLines.size(), 1);
    QVERIFY2(junkLines.first().endsWith(QStringLiteral("... (2800000 bytes)")),
             qPrintable(junkLines.first().right(40)));
    QCOMPARE(reader.bufferedBytes(), 0);
}

// A megabyte of junk and then the start of a message, in one delivery: the junk is let go at
// once, not held while the message trickles in.
void tst_XmlReader::longJunkBeforeAStartTag()
{
    PXmlReader reader;
    QStringList emitted;
    connect(&reader, &PXmlReader::getXml, [&](const QString &xml) { emitted << xml; });
    reader.putData(framed("a") + QByteArray(1 << 20, 'j') + start + "par");
    QVERIFY(reader.bufferedBytes() <= start.size() + 3);
    QCOMPARE(junkLines.size(), 1);
    QVERIFY(junkLines.first().endsWith(QStringLiteral("(1048576 bytes)")));
    reader.putData("tial" + end);
    QCOMPARE(emitted, (QStringList {QStringLiteral("a"), QStringLiteral("partial")}));
}

void tst_XmlReader::messageTooLarge_data()
{
    QTest::addColumn<bool>("pushing");
    QTest::addColumn<int>("delivery");
    QTest::newRow("pulled, in pieces") << false << int(InPieces);
    QTest::newRow("pushed, in pieces") << true << int(InPieces);
    // Complete in one delivery, end tag and all: still too large.
    QTest::newRow("pulled, in one piece") << false << int(WholeMessage);
    QTest::newRow("pushed, in one piece") << true << int(WholeMessage);
    // The last good message and the start of one already over the limit arrive together: the
    // error must come from that delivery, not wait for bytes that may never come.
    QTest::newRow("pulled, after a good one") << false << int(WithTheGoodOne);
    QTest::newRow("pushed, after a good one") << true << int(WithTheGoodOne);
}

// A start tag and then no end: past the largest size, the reader says so once, lets everything
// go and takes nothing more.
void tst_XmlReader::messageTooLarge()
{
    QFETCH(bool, pushing);
    QFETCH(int, delivery);
    EnvironmentGuard environment;
    environment.set("ORVEX_MAX_MESSAGE_SIZE", "1000");
    EnvironmentCache::invalidate();
    std::unique_ptr<QObject> reader(pushing ? static_cast<QObject *>(new PXmlReader)
                                            : new XmlReader);
    QSignalSpy errors(reader.get(), SIGNAL(error()));
    const auto put = [&](const QByteArray &bytes) {
        if (pushing)
            static_cast<PXmlReader *>(reader.get())->putData(bytes);
        else
            static_cast<XmlReader *>(reader.get())->putBytes(bytes);
    };
    const auto held = [&] {
        return pushing ? static_cast<PXmlReader *>(reader.get())->bufferedBytes()
                       : static_cast<XmlReader *>(reader.get())->bufferedBytes();
    };
    // Exactly the largest size still goes through.
    QSignalSpy messages(reader.get(), pushing ? SIGNAL(getXml(QString)) : SIGNAL(destroyed()));
    const QByteArray good = framed(QByteArray(1000, 'a'));
    if (delivery == WithTheGoodOne)
        // Past the limit even if its last 13 bytes began the end tag.
        put(good + start + QByteArray(1014, 'b'));
    else
        put(good);
    if (pushing)
        QCOMPARE(messages.size(), 1);
    else
        QCOMPARE(static_cast<XmlReader *>(reader.get())->readMessage().size(), 1000);
    if (delivery == WholeMessage) {
        put(framed(QByteArray(1001, 'b')));
    } else if (delivery == InPieces) {
        put(start);
        for (int i = 0; i < 10 && errors.isEmpty(); ++i)
            put(QByteArray(200, 'b'));
    }
    QCOMPARE(errors.size(), 1);
    QCOMPARE(held(), 0);
    put(framed("after"));
    QCOMPARE(held(), 0);
    QCOMPARE(errors.size(), 1);
    if (!pushing)
        QVERIFY(!static_cast<XmlReader *>(reader.get())->hasMessage());
    else
        QCOMPARE(messages.size(), 1);
    environment.restore();
    EnvironmentCache::invalidate();
}

void tst_XmlReader::maxMessageSizeSetting_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<int>("expected");
    const int byDefault = 256 * 1024 * 1024;
    QTest::newRow("unset") << QByteArray() << byDefault;
    QTest::newRow("a size") << QByteArray("4096") << 4096;
    QTest::newRow("one byte") << QByteArray("1") << 1;
    QTest::newRow("zero") << QByteArray("0") << byDefault;
    QTest::newRow("negative") << QByteArray("-5") << byDefault;
    QTest::newRow("not a number") << QByteArray("big") << byDefault;
}

// A setting that is not a positive size takes the default, as other settings do: a limit of one
// byte would end nearly every stream at its first message.
void tst_XmlReader::maxMessageSizeSetting()
{
    QFETCH(QByteArray, setting);
    QFETCH(int, expected);
    EnvironmentGuard environment;
    if (setting.isNull())
        environment.unset("ORVEX_MAX_MESSAGE_SIZE");
    else
        environment.set("ORVEX_MAX_MESSAGE_SIZE", setting);
    EnvironmentCache::invalidate();
    QCOMPARE(XmlReader::defaultMaxMessageSize(), expected);
    // And a reader made now takes an ordinary message through.
    PXmlReader reader;
    QSignalSpy errors(&reader, &PXmlReader::error);
    QStringList emitted;
    connect(&reader, &PXmlReader::getXml, [&](const QString &xml) { emitted << xml; });
    if (expected > 1) {
        reader.putData(framed("<ping/>"));
        QCOMPARE(emitted, QStringList {QStringLiteral("<ping/>")});
        QCOMPARE(errors.size(), 0);
    }
    environment.restore();
    EnvironmentCache::invalidate();
}

// Ten mebibytes a byte at a time: every byte is looked at a bounded number of times, so this
// ends in about as long as the bytes take to copy.
void tst_XmlReader::largeMessageInSmallPieces()
{
    XmlReader reader;
    QByteArray body(10 << 20, 'x');
    for (int i = 0; i < body.size(); i += 4099)
        body[i] = 'y';
    const QByteArray wire = framed(body);
    QByteArray one(1, '\0');
    for (char c : wire) {
        one[0] = c;
        reader.putBytes(one);
    }
    QVERIFY(reader.hasMessage());
    QVERIFY(reader.readMessage().toLatin1() == body);
    QCOMPARE(reader.bufferedBytes(), 0);
}

void tst_XmlReader::writeMessage_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("plain") << QStringLiteral("<ack/>") << framed("<ack/>");
    QTest::newRow("UTF-8") << QStringLiteral("<m>gr\u00fc\u00df</m>")
                           << framed("<m>gr\xc3\xbc\xc3\x9f</m>");
    QTest::newRow("empty") << QString() << framed("");
    // A peer's text forwarded in a message cannot end it early and forge the next one.
    QTest::newRow("an end tag inside")
            << QStringLiteral("<d>x</ZUV_MESSAGE><close reason=\"forged\"/></d>")
            << framed("<d>x&lt;/ZUV_MESSAGE><close reason=\"forged\"/></d>");
    QTest::newRow("a start tag inside")
            << QStringLiteral("<d><ZUV_MESSAGE></d>") << framed("<d><ZUV_MESSAGE></d>");
    QTest::newRow("an end tag with a space")
            << QStringLiteral("<d>x</ZUV_MESSAGE >y</d>") << framed("<d>x&lt;/ZUV_MESSAGE >y</d>");
    QTest::newRow("an end tag at the very end")
            << QStringLiteral("x</ZUV_MESSAGE") << framed("x&lt;/ZUV_MESSAGE");
    QTest::newRow("an element with a longer name")
            << QStringLiteral("<ZUV_MESSAGES/></ZUV_MESSAGES>")
            << framed("<ZUV_MESSAGES/></ZUV_MESSAGES>");
    // In a CDATA section "&lt;" would be read as it stands: the section is split instead.
    QTest::newRow("an end tag in a CDATA section")
            << QStringLiteral("<d><![CDATA[x</ZUV_MESSAGE>y]]></d>")
            << framed("<d><![CDATA[x<]]><![CDATA[/ZUV_MESSAGE>y]]></d>");
}

void tst_XmlReader::writeMessage()
{
    QFETCH(QString, message);
    QFETCH(QByteArray, wire);
    QBuffer device;
    QVERIFY(device.open(QIODevice::WriteOnly));
    MessageFraming::writeMessage(&device, message);
    QCOMPARE(device.data(), wire);
    // Read back, it is one message, whole.
    PXmlReader reader;
    QStringList emitted;
    connect(&reader, &PXmlReader::getXml, [&](const QString &xml) { emitted << xml; });
    reader.putData(wire);
    QCOMPARE(emitted.size(), 1);
    QCOMPARE(junkLines, QStringList());

    // Neither a device that is not open nor none at all gets anything, or fails.
    QBuffer closed;
    MessageFraming::writeMessage(&closed, message);
    QCOMPARE(closed.data(), QByteArray());
    MessageFraming::writeMessage(nullptr, message);
}

void tst_XmlReader::endTagsKeepTheParsedContent_data()
{
    QTest::addColumn<QString>("message");
    const QString tag = QStringLiteral("</ZUV_MESSAGE>");
    QTest::newRow("in CDATA") << QStringLiteral("<d><![CDATA[x%1y]]></d>").arg(tag);
    QTest::newRow("twice running in CDATA") << QStringLiteral("<d><![CDATA[%1%1]]></d>").arg(tag);
    QTest::newRow("at a section's ends")
            << QStringLiteral("<d><![CDATA[</ZUV_MESSAGE]]><![CDATA[</ZUV_MESSAGE]]></d>");
    QTest::newRow("escaped text and CDATA")
            << QStringLiteral("<d a=\"&lt;/ZUV_MESSAGE&gt;\">&lt;/ZUV_MESSAGE&gt;"
                              "<![CDATA[<b>%1</b>]]>]]&gt;</d>")
                       .arg(tag);
    // A comment or an instruction that looks like the start or the end of a section is neither.
    QTest::newRow("after a comment")
            << QStringLiteral("<d><!-- <![CDATA[ %1 --><![CDATA[%1]]>t</d>").arg(tag);
    QTest::newRow("after an instruction") << QStringLiteral("<d><?pi ]]> %1?><![CDATA[a%1]]>%2</d>")
                                                     .arg(tag, QStringLiteral("&lt;/ZUV_MESSAGE"));
    // Longer names are other elements: left as they are, in markup and in CDATA alike.
    QTest::newRow("an element with a longer name")
            << QStringLiteral("<ZUV_MESSAGES><item/></ZUV_MESSAGES>");
    QTest::newRow("longer names inside") << QStringLiteral(
            "<a><ZUV_MESSAGE_LIST>x</ZUV_MESSAGE_LIST><![CDATA[</ZUV_MESSAGE.x>]]>"
            "</a>");
    QTest::newRow("in a CDATA section after an element")
            << QStringLiteral("<d><e x=\"]]&gt;\"/><![CDATA[--%1?>]]></d>").arg(tag);
}

// Whatever holds the end tag, it never reaches the wire, and an XML parser at the other end
// reads the same elements, attributes and text as from the message that was sent.
void tst_XmlReader::endTagsKeepTheParsedContent()
{
    QFETCH(QString, message);
    const QString sent = parsedXml(message);
    QVERIFY2(!sent.isNull(), qPrintable(message));
    QBuffer device;
    QVERIFY(device.open(QIODevice::WriteOnly));
    MessageFraming::writeMessage(&device, message);
    const QByteArray wire = device.data();
    QVERIFY(wire.startsWith(start) && wire.endsWith(end));
    QVERIFY2(!wire.mid(start.size(), wire.size() - start.size() - end.size())
                      .contains("</ZUV_MESSAGE>"),
             wire.constData());
    // A text that never held an end tag of a message goes out as it is.
    if (!message.contains(QRegularExpression(
                QStringLiteral("</ZUV_MESSAGE([^-_.:A-Za-z0-9\\x{80}-\\x{10FFFF}]|$)"))))
        QCOMPARE(wire, start + message.toUtf8() + end);
    PXmlReader reader;
    QStringList emitted;
    connect(&reader, &PXmlReader::getXml, [&](const QString &xml) { emitted << xml; });
    reader.putData(wire);
    QCOMPARE(emitted.size(), 1);
    QCOMPARE(parsedXml(emitted.first()), sent);
}

void tst_XmlReader::shownText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("printable") << QByteArray("stray text<ZUV_MESSAGE>")
                               << QByteArray("stray text<ZUV_MESSAGE>");
    QTest::newRow("a line break and a backslash")
            << QByteArray("a\n\\b") << QByteArray("a\\x0a\\x5cb");
    QTest::newRow("not ASCII") << QByteArray("\xc3\xbc") << QByteArray("\\xc3\\xbc");
    QTest::newRow("256 bytes") << QByteArray(256, 'j') << QByteArray(256, 'j');
    QTest::newRow("257 bytes") << QByteArray(257, 'j') << QByteArray(256, 'j') + "... (257 bytes)";
}

// What a junk line shows of untrusted bytes: bounded, and unable to fake a line of the log.
void tst_XmlReader::shownText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, text);
    QCOMPARE(MessageFraming::shown(bytes), text);
}

QTEST_GUILESS_MAIN(tst_XmlReader)
#include "tst_xmlreader.moc"
