#include "utf8text.h"
#include "zuvringbuffer.h"

#include <QtTest>

// The text of a message body must be exactly what QString::fromUtf8 makes of the bytes before
// the first NUL, however the bytes lie in the queue's pieces: whole, a byte a piece, cut at every
// offset, behind a consumed front.
class tst_Utf8Text : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameAsFromUtf8_data();
    void sameAsFromUtf8();
};

void tst_Utf8Text::sameAsFromUtf8_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray ascii = "plain ASCII text, long enough for the wide copy: 0123456789";
    QTest::newRow("ASCII") << ascii;
    QTest::newRow("two, three and four bytes")
            << QByteArray("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80!");
    QTest::newRow("non-ASCII after a long ASCII run") << ascii + "\xc3\xa9" + ascii;
    QTest::newRow("largest and smallest of each length") << QByteArray(
            "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf");
    QTest::newRow("noncharacters") << QByteArray("\xef\xbf\xbe\xef\xb7\x90");
    QTest::newRow("byte order mark at the start") << QByteArray("\xef\xbb\xbfText");
    QTest::newRow("two byte order marks at the start") << QByteArray("\xef\xbb\xbf\xef\xbb\xbfT");
    QTest::newRow("byte order mark inside") << QByteArray("T\xef\xbb\xbf"
                                                          "ext");
    QTest::newRow("only a byte order mark") << QByteArray("\xef\xbb\xbf");
    QTest::newRow("NUL ends the text") << QByteArray("before\0after", 12);
    QTest::newRow("NUL first") << QByteArray("\0after", 6);
    QTest::newRow("NUL after a long run") << ascii + QByteArray("\0", 1) + ascii;
    QTest::newRow("fault after the NUL is not seen") << QByteArray("ok\0\xff\xfe", 5);
    QTest::newRow("sequence cut by the NUL") << QByteArray("a\xe2\x82\0b", 5);
    QTest::newRow("bytes that are never UTF-8") << QByteArray("a\xff\xfe\xc0\xc1\xf5z");
    QTest::newRow("stray continuation bytes") << QByteArray("a\x80\xbf b");
    QTest::newRow("overlong forms") << QByteArray("\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf");
    // Each length alone: a fault of another length in the same text must not hide a slip in one.
    QTest::newRow("overlong slash, two bytes") << QByteArray("\xc0\xaf");
    QTest::newRow("overlong NUL, two bytes") << QByteArray("a\xc0\x80"
                                                           "b");
    QTest::newRow("overlong slash, three bytes") << QByteArray("\xe0\x80\xaf");
    QTest::newRow("overlong slash, four bytes") << QByteArray("\xf0\x80\x80\xaf");
    QTest::newRow("surrogates") << QByteArray("\xed\xa0\x80\xed\xbf\xbf");
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80");
    QTest::newRow("cut at the end") << QByteArray("abc\xf0\x9f\x98");
    QTest::newRow("lead byte then ASCII") << QByteArray("\xe2x\xe2\x82y");
    QTest::newRow("fault after a long run") << ascii + "\xff" + ascii;
}

void tst_Utf8Text::sameAsFromUtf8()
{
    QFETCH(QByteArray, bytes);
    const int nul = bytes.indexOf('\0');
    const QString expected = QString::fromUtf8(bytes.constData(), nul >= 0 ? nul : bytes.size());

    // Every cut into two pieces, and the front piece behind bytes already consumed.
    for (int cut = 0; cut <= bytes.size(); ++cut) {
        ZUVRingBuffer buffer(4);
        buffer.append("<junk>", 6);
        buffer.append(bytes.left(cut));
        buffer.append(bytes.mid(cut));
        buffer.append(QByteArray("</after>"));
        buffer.skip(6);
        QCOMPARE(utf8Text(buffer, 0, bytes.size()), expected);
    }
    // A byte a piece, each copied into blocks of one.
    ZUVRingBuffer single(1);
    for (char c : bytes)
        single.append(&c, 1);
    QCOMPARE(utf8Text(single, 0, bytes.size()), expected);
    // One piece of its own.
    ZUVRingBuffer whole(1);
    whole.append(bytes);
    QCOMPARE(utf8Text(whole, 0, bytes.size()), expected);
}

QTEST_APPLESS_MAIN(tst_Utf8Text)
#include "tst_utf8text.moc"
