#include "zuvringbuffer.h"

#include <QtTest>

#include <sys/mman.h>

class tst_ZUVRingBuffer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void indexOf_data();
    void indexOf();
    void midReadSkip_data();
    void midReadSkip();
    void queueAcrossReclaims();
    void burstRoomGoes();
    void againstAModel_data();
    void againstAModel();
    void largeDeliveriesAreNotCopied();
    void smallDeliveriesShareBlocks();
    void roomyDeliveriesAreCopied();
    void neverMoreThanIntMax();
};

void tst_ZUVRingBuffer::indexOf_data()
{
    QTest::addColumn<int>("consumed"); // bytes skipped from the front of "xx" + text first
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("expected");

    // The queue holds "abcabcXY" after the skip.
    QTest::newRow("first") << 2 << QByteArray("bc") << 0 << 1;
    QTest::newRow("from the second") << 2 << QByteArray("bc") << 2 << 4;
    QTest::newRow("exactly at from") << 2 << QByteArray("bc") << 4 << 4;
    QTest::newRow("past the last") << 2 << QByteArray("bc") << 5 << -1;
    QTest::newRow("at the very end") << 2 << QByteArray("XY") << 0 << 6;
    QTest::newRow("running past the end") << 2 << QByteArray("XYZ") << 0 << -1;
    QTest::newRow("in the consumed part only") << 2 << QByteArray("xx") << 0 << -1;
    QTest::newRow("negative from") << 2 << QByteArray("a") << -5 << 0;
    QTest::newRow("from beyond the end") << 2 << QByteArray("a") << 9 << -1;
    QTest::newRow("empty pattern") << 2 << QByteArray() << 3 << 3;
    QTest::newRow("empty pattern at the end") << 2 << QByteArray() << 8 << 8;
    QTest::newRow("nothing consumed") << 0 << QByteArray("xa") << 0 << 1;
}

void tst_ZUVRingBuffer::indexOf()
{
    QFETCH(int, consumed);
    QFETCH(QByteArray, pattern);
    QFETCH(int, from);
    QFETCH(int, expected);
    ZUVRingBuffer buffer(4);
    buffer.append(QByteArray("xxabc"));
    buffer.append("abcXY", 5);
    buffer.skip(consumed);
    QCOMPARE(buffer.indexOf(pattern, from), expected);
}

void tst_ZUVRingBuffer::midReadSkip_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<QByteArray>("left");

    const QByteArray all("0123456789");
    QTest::newRow("mid in the middle") << "mid" << 2 << 3 << QByteArray("234") << all;
    QTest::newRow("mid to the end") << "mid" << 7 << -1 << QByteArray("789") << all;
    QTest::newRow("mid cut at the end") << "mid" << 8 << 10 << QByteArray("89") << all;
    QTest::newRow("mid outside") << "mid" << 10 << 1 << QByteArray() << all;
    QTest::newRow("mid before the start") << "mid" << -1 << 2 << QByteArray() << all;
    QTest::newRow("mid of nothing") << "mid" << 3 << 0 << QByteArray() << all;
    QTest::newRow("read some") << "read" << 4 << 0 << QByteArray("0123") << QByteArray("456789");
    QTest::newRow("read more than held") << "read" << 40 << 0 << all << QByteArray();
    QTest::newRow("read a negative count") << "read" << -3 << 0 << QByteArray() << all;
    QTest::newRow("skip some") << "skip" << 6 << 0 << QByteArray() << QByteArray("6789");
    QTest::newRow("skip everything") << "skip" << 10 << 0 << QByteArray() << QByteArray();
    QTest::newRow("skip more than held") << "skip" << 11 << 0 << QByteArray() << QByteArray();
}

void tst_ZUVRingBuffer::midReadSkip()
{
    QFETCH(QString, operation);
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(QByteArray, result);
    QFETCH(QByteArray, left);
    ZUVRingBuffer buffer(4);
    buffer.append(QByteArray("abc0123"));
    buffer.skip(3);
    buffer.append(QByteArray("456789"));
    QByteArray got;
    if (operation == QLatin1String("mid"))
        got = buffer.mid(a, b);
    else if (operation == QLatin1String("read"))
        got = buffer.read(a);
    else
        buffer.skip(a);
    QCOMPARE(got, result);
    QCOMPARE(buffer.size(), left.size());
    QCOMPARE(buffer.mid(0), left);
}

// A long stream through a small queue, as a reader uses it: appended in pieces, searched, and
// consumed from the front, so that the consumed room is taken back again and again. What comes
// out is what went in, in order.
void tst_ZUVRingBuffer::queueAcrossReclaims()
{
    ZUVRingBuffer buffer(16);
    QByteArray in;
    QByteArray out;
    quint32 state = 7;
    for (int round = 0; round < 5000; ++round) {
        state = state * 1103515245u + 12345u;
        const int length = int(state >> 20) % 97;
        QByteArray piece;
        for (int i = 0; i < length; ++i)
            piece.append(char('a' + (in.size() + i) % 26));
        piece.append('|');
        in += piece;
        buffer.append(piece);
        // Take out everything up to the last separator.
        int end = -1;
        for (int at = buffer.indexOf("|"); at >= 0; at = buffer.indexOf("|", at + 1))
            end = at;
        if (round % 3 == 0 && end >= 0)
            out += buffer.read(end + 1);
        QCOMPARE(out.size() + buffer.size(), in.size());
    }
    out += buffer.read(buffer.size());
    QCOMPARE(out, in);
    QVERIFY(buffer.isEmpty());
    QCOMPARE(buffer.indexOf("|"), -1);
}

// A large message and then steady small traffic that never quite empties the queue: the room of
// the burst does not stay.
void tst_ZUVRingBuffer::burstRoomGoes()
{
    ZUVRingBuffer buffer(4096);
    buffer.append(QByteArray(64 << 20, 'm'));
    buffer.append("abc", 3);
    QVERIFY(buffer.allocated() >= 64 << 20);
    buffer.skip(64 << 20);
    QCOMPARE(buffer.mid(0), QByteArray("abc"));
    QVERIFY2(buffer.allocated() < 1 << 20, qPrintable(QString::number(buffer.allocated())));
    for (int i = 0; i < 100000; ++i) {
        buffer.append("0123456789", 10);
        buffer.skip(10);
        QVERIFY(buffer.allocated() < 1 << 20);
    }
    QCOMPARE(buffer.mid(0), QByteArray("789"));
}

// The queue checked against a plain QByteArray through long runs of random operations: large
// and small deliveries, appends from pointers, skips and reads, searches for patterns that
// straddle two or more pieces, copies of any range. A small block size makes every piece boundary
// a place where a pattern can be cut.
void tst_ZUVRingBuffer::againstAModel_data()
{
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<quint32>("seed");
    QTest::newRow("blocks of 1") << 1 << 11u;
    QTest::newRow("blocks of 5") << 5 << 12u;
    QTest::newRow("blocks of 16") << 16 << 13u;
    QTest::newRow("blocks of 4096") << 4096 << 14u;
}

void tst_ZUVRingBuffer::againstAModel()
{
    QFETCH(int, blockSize);
    QFETCH(quint32, seed);
    quint32 state = seed;
    const auto next = [&state](int below) {
        state = state * 1103515245u + 12345u;
        return int((state >> 8) % quint32(below));
    };
    ZUVRingBuffer buffer(blockSize);
    QByteArray model;
    for (int round = 0; round < 4000; ++round) {
        const int operation = next(10);
        if (operation < 4) {
            // Few letters, so that patterns recur and near misses abound.
            QByteArray piece(next(3) == 0 ? next(3 * blockSize + 3) : next(6), Qt::Uninitialized);
            for (char &c : piece)
                c = char('a' + next(3));
            if (operation == 0)
                buffer.append(piece.constData(), piece.size());
            else
                buffer.append(piece);
            model += piece;
        } else if (operation == 4) {
            const int n = next(model.size() / 2 + 2);
            QCOMPARE(buffer.read(n), model.left(n));
            model.remove(0, n);
        } else if (operation == 5) {
            const int n = next(model.size() / 3 + 2);
            buffer.skip(n);
            model.remove(0, n);
        } else if (operation < 9 && !model.isEmpty()) {
            const int at = next(model.size());
            const QByteArray pattern = model.mid(at, 1 + next(20));
            const int from = next(model.size() + 2) - 1;
            QCOMPARE(buffer.indexOf(pattern, from), model.indexOf(pattern, qMax(0, from)));
            QCOMPARE(buffer.indexOf(pattern + "z", from), -1);
        } else if (!model.isEmpty()) {
            const int pos = next(model.size());
            const int length = next(model.size() - pos + 1);
            QCOMPARE(buffer.mid(pos, length), model.mid(pos, length));
            QByteArray copied(length, Qt::Uninitialized);
            buffer.copyTo(copied.data(), pos, length);
            QCOMPARE(copied, model.mid(pos, length));
        }
        QCOMPARE(buffer.size(), model.size());
        if (!model.isEmpty()) {
            QVERIFY(buffer.nextBlockSize() > 0 && buffer.nextBlockSize() <= model.size());
            QCOMPARE(QByteArray(buffer.readPointer(), buffer.nextBlockSize()),
                     model.left(buffer.nextBlockSize()));
        } else {
            QCOMPARE(buffer.nextBlockSize(), 0);
        }
    }
    QCOMPARE(buffer.mid(0), model);
}

// A delivery of a block or more is queued as it is: the queue reads from the very bytes that
// were handed to it.
void tst_ZUVRingBuffer::largeDeliveriesAreNotCopied()
{
    ZUVRingBuffer buffer(4096);
    const QByteArray large(1 << 20, 'L');
    buffer.append("ab", 2);
    buffer.skip(2);
    buffer.append(large);
    QCOMPARE(buffer.readPointer(), large.constData());
    QCOMPARE(buffer.nextBlockSize(), large.size());
    const QByteArray small(100, 's');
    buffer.append(small);
    buffer.skip(large.size());
    QVERIFY(buffer.readPointer() != small.constData());
    QCOMPARE(buffer.mid(0), small);
}

// Deliveries of a byte each fill blocks: the room held stays near the bytes held, never a block
// (or a piece's overhead) per delivery.
void tst_ZUVRingBuffer::smallDeliveriesShareBlocks()
{
    ZUVRingBuffer buffer(4096);
    for (int i = 0; i < 1 << 20; ++i)
        buffer.append(QByteArray(1, char(i)));
    QCOMPARE(buffer.size(), 1 << 20);
    QVERIFY2(buffer.allocated() < (1 << 20) + 2 * 4096,
             qPrintable(QString::number(buffer.allocated())));
    buffer.skip((1 << 20) - 10);
    QVERIFY(buffer.allocated() <= 2 * 4096);
    QCOMPARE(buffer.mid(0).size(), 10);
}

// A delivery with far more room than bytes (as QIODevice::readAll() returns them) is copied into
// a piece of its own size: kept as it is, its room would stay allocated with it.
void tst_ZUVRingBuffer::roomyDeliveriesAreCopied()
{
    ZUVRingBuffer buffer(4096);
    for (int i = 0; i < 256; ++i) {
        QByteArray delivery;
        delivery.reserve(64 * 1024);
        delivery.append(QByteArray(4096, char('a' + i % 26)));
        buffer.append(delivery);
    }
    QCOMPARE(buffer.size(), 256 * 4096);
    QVERIFY2(buffer.allocated() < 2 * buffer.size(),
             qPrintable(QString::number(buffer.allocated())));
    QCOMPARE(buffer.mid(4096 * 27, 3), QByteArray("bbb"));
}

// Appends that would take the queue beyond INT_MAX bytes are refused whole. The large pieces are
// raw views of untouched mappings: no memory is used for them.
void tst_ZUVRingBuffer::neverMoreThanIntMax()
{
    const size_t gibibyte = size_t(1) << 30;
    void *mapped = ::mmap(nullptr, gibibyte, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
    QVERIFY(mapped != MAP_FAILED);
    const QByteArray view =
            QByteArray::fromRawData(static_cast<const char *>(mapped), int(gibibyte));
    {
        ZUVRingBuffer buffer(4096);
        QVERIFY(buffer.append("abc", 3));
        QVERIFY(buffer.append(view));
        QVERIFY(!buffer.append(view));
        QCOMPARE(buffer.size(), int(gibibyte) + 3);
        QVERIFY(!buffer.append(static_cast<const char *>(mapped), int(gibibyte)));
        QCOMPARE(buffer.size(), int(gibibyte) + 3);
        QVERIFY(buffer.append(view.left(4096)));
        buffer.skip(int(gibibyte));
        QCOMPARE(buffer.size(), 3 + 4096);
        QCOMPARE(buffer.mid(0, 3), QByteArray(3, '\0'));
    }
    ::munmap(mapped, gibibyte);
}

QTEST_APPLESS_MAIN(tst_ZUVRingBuffer)
#include "tst_zuvringbuffer.moc"
