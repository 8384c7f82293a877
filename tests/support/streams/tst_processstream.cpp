#include "qprocessxmlstream.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// A parent's stream to a real child: the test's own child program speaks through the
// standard-stream transport (see fixtures/streamchild.cpp), or a plain shell command stands in
// for a child that records, or never reads.
class tst_ProcessStream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void childEnds_data();
    void childEnds();
    void endOfInputBeforeAnyMessage();
    void closedStandardInput();
    void childClosedItsInput();
    void standardStreamsIgnoreSigpipe();
    void quotaExchange();
    void controlMessagesOnThePipe();
    void closeWhileTheChildReadsNothing();
    void readerOfTheChildGoesAway();
    void destroyingTheStreamEndsTheChild();
    void childDeletesItsOpenStream();
    void noProcess();

private:
    struct Child
    {
        std::unique_ptr<QProcess> process;
        std::unique_ptr<QProcessXmlStream> stream;
    };
    static Child start(const QStringList &arguments, const QString &program = QString());
};

tst_ProcessStream::Child tst_ProcessStream::start(const QStringList &arguments,
                                                  const QString &program)
{
    Child child;
    child.process = std::make_unique<QProcess>();
    child.stream = std::make_unique<QProcessXmlStream>(QStringLiteral("parent"));
    child.stream->setProcess(child.process.get());
    child.process->start(program.isEmpty() ? QStringLiteral(ORVEX_STREAM_CHILD_PATH) : program,
                         arguments);
    return child;
}

void tst_ProcessStream::childEnds_data()
{
    QTest::addColumn<QString>("last");
    QTest::addColumn<QString>("ownReason");
    QTest::addColumn<QString>("reason");
    QTest::newRow("exit 0") << "exit 0" << QString() << "the client process exited";
    QTest::newRow("exit 3") << "exit 3" << QString() << "the client process exited with an error";
    QTest::newRow("killed by a signal") << "die" << QString() << "the client process crashed";
    QTest::newRow("a reason set before is kept") << "exit 3"
                                                 << "mine"
                                                 << "mine";
}

// The child answers one message, then ends as told: the stream ends with the reason of the
// child's end, after the answer, and reports disconnected() (a message had arrived).
void tst_ProcessStream::childEnds()
{
    QFETCH(QString, last);
    QFETCH(QString, ownReason);
    QFETCH(QString, reason);
    Child child = start({QStringLiteral("echo")});
    QSignalSpy connected(child.stream.get(), &XmlStream::connected);
    QSignalSpy received(child.stream.get(), &XmlStream::receiveMessage);
    QSignalSpy ended(child.stream.get(), &XmlStream::disconnected);
    QVERIFY(child.process->waitForStarted(10000));
    QCOMPARE(connected.count(), 1);
    QVERIFY(child.stream->isOpen());
    child.stream->sendMessage(QStringLiteral("hello"));
    QVERIFY(received.wait(10000));
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("echo:hello"));
    if (!ownReason.isNull())
        child.stream->setCloseReason(ownReason);
    child.stream->sendMessage(last);
    QVERIFY(ended.wait(10000));
    QCOMPARE(child.stream->closeReason(), reason);
    QVERIFY(!child.stream->isOpen());
    QCOMPARE(received.count(), 1);
}

// The child's standard input ends before it received anything: its stream reports the early
// end (41), and says so, which the parent reads in the end of the child.
void tst_ProcessStream::endOfInputBeforeAnyMessage()
{
    Child child = start({QStringLiteral("echo")});
    QSignalSpy early(child.stream.get(), &XmlStream::disconnectedEarly);
    // Read as it comes: the stream closes the process device when the child ends.
    QByteArray errors;
    connect(child.process.get(), &QProcess::readyReadStandardError,
            [&] { errors += child.process->readAllStandardError(); });
    QVERIFY(child.process->waitForStarted(10000));
    child.process->closeWriteChannel();
    QVERIFY(early.wait(10000));
    QCOMPARE(child.process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.process->exitCode(), 41);
    QCOMPARE(child.stream->closeReason(),
             QStringLiteral("the client process exited with an error"));
    QCOMPARE(errors, QByteArray("end:early:\n"));
}

void tst_ProcessStream::closedStandardInput()
{
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("exec \"$0\" open <&-"),
                 QStringLiteral(ORVEX_STREAM_CHILD_PATH)});
    QVERIFY(shell.waitForFinished(10000));
    QCOMPARE(shell.exitCode(), 7);
    // And with it open, the same child opens.
    shell.start(QStringLiteral(ORVEX_STREAM_CHILD_PATH), {QStringLiteral("open")});
    QVERIFY(shell.waitForFinished(10000));
    QCOMPARE(shell.exitCode(), 0);
}

// The child closes its standard input and lives on: the parent's next write fails, the stream
// is no longer open, and the reason says which pipe, whole.
void tst_ProcessStream::childClosedItsInput()
{
    Child child = start(
            {QStringLiteral("-c"), QStringLiteral("exec 0<&-; echo closed >&2; exec sleep 60")},
            QStringLiteral("/bin/sh"));
    QByteArray errors;
    connect(child.process.get(), &QProcess::readyReadStandardError,
            [&] { errors += child.process->readAllStandardError(); });
    QVERIFY(child.process->waitForStarted(10000));
    // Its input is closed once it says so.
    QTRY_COMPARE_WITH_TIMEOUT(errors, QByteArray("closed\n"), 10000);
    QVERIFY(child.stream->isOpen());
    child.stream->sendMessage(QStringLiteral("<into-nothing/>"));
    QTRY_VERIFY_WITH_TIMEOUT(!child.stream->isOpen(), 10000);
    QCOMPARE(child.stream->closeReason(), QStringLiteral("the client closed the write pipe"));
}

// A program that talks to its parent over its standard streams has SIGPIPE switched off once
// it opens them: a write to a parent that has gone fails, and does not end it.
void tst_ProcessStream::standardStreamsIgnoreSigpipe()
{
    QProcess child;
    child.start(QStringLiteral(ORVEX_STREAM_CHILD_PATH), {QStringLiteral("sigpipe")});
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

// The child starts without quota: it asks, the parent grants, the queued messages arrive in
// order.
void tst_ProcessStream::quotaExchange()
{
    Child child = start({QStringLiteral("quota")});
    QProcessXmlStream *stream = child.stream.get();
    int asked = 0;
    connect(stream, &XmlStream::quotaNeedsReplenishing, [&] {
        ++asked;
        stream->replenishQuota(100);
    });
    QStringList got;
    connect(stream, &XmlStream::receiveMessage, [&](const QString &m) { got << m; });
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), 2, 10000);
    QCOMPARE(got, (QStringList {QStringLiteral("q1"), QStringLiteral("q2")}));
    QCOMPARE(asked, 1);
    child.stream->sendMessage(QStringLiteral("exit 0"));
    QVERIFY(child.process->waitForFinished(10000));
}

// The control messages as a child reads them on its standard input.
void tst_ProcessStream::controlMessagesOnThePipe()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("received"));
    Child child = start({QStringLiteral("-c"), QStringLiteral("cat > \"$0\""), file},
                        QStringLiteral("/bin/sh"));
    QVERIFY(child.process->waitForStarted(10000));
    child.stream->sendQuotaLimitedMessage(QStringLiteral("waits"), true);
    child.stream->replenishQuota(-12);
    child.stream->setQuantum(77);
    child.stream->replenishQuota();
    child.stream->sendMessage(QStringLiteral("gr\u00fc\u00df"));
    child.process->closeWriteChannel();
    QVERIFY(child.process->waitForFinished(10000));
    QFile received(file);
    QVERIFY(received.open(QIODevice::ReadOnly));
    QCOMPARE(received.readAll(),
             QByteArray("<ZUV_MESSAGE><quotaExceeded/></ZUV_MESSAGE>"
                        "<ZUV_MESSAGE><replenishQuota quota=\"-12\"/></ZUV_MESSAGE>"
                        "<ZUV_MESSAGE><replenishQuota quota=\"77\"/></ZUV_MESSAGE>"
                        "<ZUV_MESSAGE>gr\xc3\xbc\xc3\x9f</ZUV_MESSAGE>"));
}

// A child that reads nothing while megabytes wait for it: closing ends it rather than waiting
// for it to read.
void tst_ProcessStream::closeWhileTheChildReadsNothing()
{
    Child child = start({QStringLiteral("60")}, QStringLiteral("sleep"));
    QSignalSpy ended(child.stream.get(), &XmlStream::disconnected);
    QSignalSpy early(child.stream.get(), &XmlStream::disconnectedEarly);
    QVERIFY(child.process->waitForStarted(10000));
    child.stream->sendMessage(QString(4 << 20, QLatin1Char('x')));
    QVERIFY(child.process->bytesToWrite() > 0);
    QElapsedTimer timer;
    timer.start();
    child.stream->close();
    QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(child.process->state(), QProcess::NotRunning);
    QVERIFY(!child.stream->isOpen());
    QCOMPARE(ended.count() + early.count(), 1);
    // Killed with input still pending: the failed write or the end, whichever is seen first.
    QVERIFY(!child.stream->closeReason().isNull());
}

// The reader of the child's output goes away while the child writes: the child's stream ends
// in order (on the end it sees, or on the error of its write), never by SIGPIPE. The reader is
// a "head" that stops after a few bytes; the parent still writes to the child's input.
void tst_ProcessStream::readerOfTheChildGoesAway()
{
    Child child =
            start({QStringLiteral("-c"), QStringLiteral("\"$0\" echo | head -c 10 >/dev/null"),
                   QStringLiteral(ORVEX_STREAM_CHILD_PATH)},
                  QStringLiteral("/bin/sh"));
    QByteArray errors;
    connect(child.process.get(), &QProcess::readyReadStandardError,
            [&] { errors += child.process->readAllStandardError(); });
    QVERIFY(child.process->waitForStarted(10000));
    child.stream->sendMessage(QStringLiteral("flood"));
    QTRY_VERIFY_WITH_TIMEOUT(errors.endsWith('\n'), 10000);
    QVERIFY2(errors == "end:late:\n" || errors == "end:late:Broken pipe\n", errors.constData());
}

void tst_ProcessStream::destroyingTheStreamEndsTheChild()
{
    Child child = start({QStringLiteral("60")}, QStringLiteral("sleep"));
    QVERIFY(child.process->waitForStarted(10000));
    child.stream.reset();
    QVERIFY(child.process->state() == QProcess::NotRunning ||
            child.process->waitForFinished(10000));
    QCOMPARE(child.process->exitStatus(), QProcess::CrashExit);
}

// The child deletes its open stream inside a handler; while its close handshake waits, the
// parent closes the child's input. The end of file reaches no handler of the stream being
// destroyed: the child reports no end, only its deletion.
void tst_ProcessStream::childDeletesItsOpenStream()
{
    Child child = start({QStringLiteral("echo")});
    QByteArray errors;
    connect(child.process.get(), &QProcess::readyReadStandardError,
            [&] { errors += child.process->readAllStandardError(); });
    QVERIFY(child.process->waitForStarted(10000));
    child.stream->sendMessage(QStringLiteral("bye"));
    child.process->closeWriteChannel();
    QTRY_VERIFY_WITH_TIMEOUT(child.process->state() == QProcess::NotRunning, 10000);
    QCOMPARE(child.process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.process->exitCode(), 0);
    QCOMPARE(errors, QByteArray("deleted\n"));
}

void tst_ProcessStream::noProcess()
{
    QProcessXmlStream stream(QStringLiteral("none"));
    QVERIFY(!stream.setProcess(nullptr));
    QVERIFY(!stream.isOpen());
    stream.sendMessage(QStringLiteral("nowhere"));
    stream.close();
    QVERIFY(stream.sync());
}

QTEST_GUILESS_MAIN(tst_ProcessStream)
#include "tst_processstream.moc"
