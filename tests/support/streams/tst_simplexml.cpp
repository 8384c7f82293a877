/*
 * Tests SimpleXML, which is built from a text and an element name and then asked for validity, the
 * element's attribute text, single attributes and named parameters. Each check is a data-driven
 * row, and each row also compares the warnings that parsing logged. Warnings are caught by a
 * message handler that initTestCase installs for the whole run. init empties the list before every
 * row, and cleanupTestCase puts the previous handler back.
 */
#include "simplexml.h"

#include <QtTest>

namespace {

// Shared by every test function. Because init clears it before each row, a row sees only its own
// warnings.
QStringList warnings;
QtMessageHandler previousHandler = nullptr;

// Only warnings are kept for comparison. Every other message type goes on to the handler that was
// installed before.
void catchWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg) {
        warnings.append(message);
        return;
    }
    previousHandler(type, context, message);
}

// The shared fixture: a "command" element with the attributes nodes and id, holding one parameter
// named "file" whose content is a.out.
const QString command = QStringLiteral("<command nodes=\"1,2\" id=\"7\"><parameter "
                                       "name=\"file\">a.out</parameter></command>");

} // namespace

class tst_SimpleXML : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void elements_data();
    void elements();
    void attributes_data();
    void attributes();
    void parameters_data();
    void parameters();
    void warningsAreBounded();
};

void tst_SimpleXML::initTestCase()
{
    previousHandler = qInstallMessageHandler(catchWarnings);
}

void tst_SimpleXML::init()
{
    warnings.clear();
}

void tst_SimpleXML::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
}

void tst_SimpleXML::elements_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("element");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("attributeText");
    QTest::addColumn<QStringList>("warned");

    // The attribute text is everything between the element name and the closing '>', including the
    // leading space.
    QTest::newRow("command") << command << QStringLiteral("command") << true
                             << QStringLiteral(" nodes=\"1,2\" id=\"7\"") << QStringList();
    QTest::newRow("no such element")
            << command << QStringLiteral("reply") << false << QString() << QStringList();
    // The name matches as a prefix, so "<commander" counts as "command". The rest up to '>' is "er
    // x=\"1\"/", which keeps the slash of the empty element.
    QTest::newRow("a longer name with the same start")
            << QStringLiteral("<commander x=\"1\"/>") << QStringLiteral("command") << true
            << QStringLiteral("er x=\"1\"/") << QStringList();
    // With a null name, the first element is taken, and its text starts at the '<'.
    QTest::newRow("first element when no name is given")
            << command << QString() << true << QStringLiteral("<command nodes=\"1,2\" id=\"7\"")
            << QStringList();
    QTest::newRow("empty element") << QStringLiteral("<ack/>") << QStringLiteral("ack") << true
                                   << QStringLiteral("/") << QStringList();
    QTest::newRow("no attributes") << QStringLiteral("<ack>") << QStringLiteral("ack") << true
                                   << QStringLiteral("") << QStringList();
    // Text cut off before any '>' makes the element invalid. It also logs one warning that quotes
    // the whole text.
    QTest::newRow("cut off inside a value")
            << QStringLiteral("<command nodes=\"1,") << QStringLiteral("command") << false
            << QString()
            << QStringList {QStringLiteral("SimpleXML: Element \"command\" has no closing angle "
                                           "bracket: <command nodes=\"1,")};
    QTest::newRow("empty text") << QStringLiteral("") << QStringLiteral("command") << false
                                << QString() << QStringList();
    QTest::newRow("name at the very end")
            << QStringLiteral("x<command") << QStringLiteral("command") << false << QString()
            << QStringList {QStringLiteral("SimpleXML: Element \"command\" has no "
                                           "closing angle bracket: x<command")};
}

void tst_SimpleXML::elements()
{
    QFETCH(QString, xml);
    QFETCH(QString, element);
    QFETCH(bool, found);
    QFETCH(QString, attributeText);
    QFETCH(QStringList, warned);
    const SimpleXML parsed(xml, element);
    QCOMPARE(parsed.isValid(), found);
    QCOMPARE(parsed.attributes(), attributeText);
    QCOMPARE(parsed.attributes().isNull(), attributeText.isNull());
    QCOMPARE(warnings, warned);
    // A default-constructed SimpleXML must be invalid and have null attributes, whichever row
    // runs.
    QVERIFY(!SimpleXML().isValid());
    QVERIFY(SimpleXML().attributes().isNull());
}

void tst_SimpleXML::attributes_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("warned");

    QTest::newRow("nodes") << command << QStringLiteral("nodes") << QStringLiteral("1,2")
                           << QStringList();
    QTest::newRow("id") << command << QStringLiteral("id") << QStringLiteral("7") << QStringList();
    QTest::newRow("absent") << command << QStringLiteral("rank") << QString() << QStringList();
    // An attribute name must stand on its own: "xnodes" does not answer a lookup for "nodes".
    QTest::newRow("a name that ends another")
            << QStringLiteral("<c xnodes=\"9\"/>") << QStringLiteral("nodes") << QString()
            << QStringList();
    QTest::newRow("empty value") << QStringLiteral("<c nodes=\"\"/>") << QStringLiteral("nodes")
                                 << QStringLiteral("") << QStringList();
    // Values come back as written, with entities such as &amp; left undecoded.
    QTest::newRow("entities stay") << QStringLiteral("<c v=\"a&amp;b\"/>") << QStringLiteral("v")
                                   << QStringLiteral("a&amp;b") << QStringList();
    QTest::newRow("no closing quote")
            << QStringLiteral("<c nodes=\"1,2>") << QStringLiteral("nodes") << QString()
            << QStringList {QStringLiteral(
                       "SimpleCommand: \"nodes\" attribute has no closing double quote.")};
    // A quote that opens the value with nothing after it but '>' is reported the same way as a
    // missing closing quote.
    QTest::newRow("the quote is the last character")
            << QStringLiteral("<c nodes=\">") << QStringLiteral("nodes") << QString()
            << QStringList {QStringLiteral(
                       "SimpleCommand: \"nodes\" attribute has no closing double quote.")};
}

void tst_SimpleXML::attributes()
{
    QFETCH(QString, xml);
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QStringList, warned);
    // The element name is picked from how the text starts. This lets rows built on the shared
    // command and the short "<c" rows both parse as valid.
    const SimpleXML parsed(xml,
                           xml.startsWith(QLatin1String("<command")) ? QStringLiteral("command")
                                                                     : QStringLiteral("c"));
    QVERIFY(parsed.isValid());
    const QString got = parsed.attribute(name);
    QCOMPARE(got, value);
    QCOMPARE(got.isNull(), value.isNull());
    QCOMPARE(warnings, warned);
}

void tst_SimpleXML::parameters_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("content");
    QTest::addColumn<QStringList>("warned");

    QTest::newRow("present") << command << QStringLiteral("file") << QStringLiteral("a.out")
                             << QStringList();
    QTest::newRow("absent") << command << QStringLiteral("args") << QString() << QStringList();
    QTest::newRow("empty") << QStringLiteral("<p name=\"a\"></parameter>") << QStringLiteral("a")
                           << QStringLiteral("") << QStringList();
    QTest::newRow("no closing tag")
            << QStringLiteral("<c><parameter name=\"file\">a.out</c>") << QStringLiteral("file")
            << QString()
            << QStringList {
                       QStringLiteral("SimpleCommand: \"file\" parameter has no closing tag.")};
    // Text that ends right after the name attribute is reported as a missing closing tag too.
    QTest::newRow("no > after the name")
            << QStringLiteral("<c><parameter name=\"file\"") << QStringLiteral("file") << QString()
            << QStringList {
                       QStringLiteral("SimpleCommand: \"file\" parameter has no closing tag.")};
}

void tst_SimpleXML::parameters()
{
    QFETCH(QString, xml);
    QFETCH(QString, name);
    QFETCH(QString, content);
    QFETCH(QStringList, warned);
    // A null element name takes the first element, so parameters are searched whatever the root is
    // called.
    const SimpleXML parsed(xml, QString());
    const QString got = parsed.parameter(name);
    QCOMPARE(got, content);
    QCOMPARE(got.isNull(), content.isNull());
    QCOMPARE(warnings, warned);
}

// A peer's megabyte without ">" is not copied into the log whole.
void tst_SimpleXML::warningsAreBounded()
{
    // 1 << 20 = 1048576 digits follow an opening quote, with no '>'. The single warning must stay
    // under 400 characters and end with " bytes)".
    const QString huge = QStringLiteral("<command nodes=\"") + QString(1 << 20, QLatin1Char('1'));
    QVERIFY(!SimpleXML(huge, QStringLiteral("command")).isValid());
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings.first().size() < 400);
    QVERIFY2(warnings.first().endsWith(QStringLiteral(" bytes)")), qPrintable(warnings.first()));
}

// No application object is created, so SimpleXML and the message handler run without one.
QTEST_APPLESS_MAIN(tst_SimpleXML)
#include "tst_simplexml.moc"
