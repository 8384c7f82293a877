#include "environmentguard.h"
#include "environmentsettings.h"
#include "qshutdown.h"
#include "qshutdowngroup.h"

#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

// The shutdown group and its objects, without signals: groups of the test's own, so that the
// process-wide one stays untouched.
class tst_QShutdown : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shutdownOnceOnce();
    void errorShutdownCode();
    void exitAfterBothFinished();
    void lastDestroyedFinishes();
    void autoDeleteOnNextPass();
    void autoDeleteDestroyedEarlier();
    void destroyedBeforeDoneCounts();
    void shutdownDeletesAnother();
    void groupDestroyedFirst();
    void deleteWhenFinished_data();
    void deleteWhenFinished();
    void deleteAllTakesWhatIsLeft();
    void removedObjectIsLeftAlone();
    void timeoutSetting_data();
    void timeoutSetting();
};

namespace {

// Counts its shutdowns and tells the test when it goes; finishes when the test says so.
class Part : public QShutdown
{
public:
    explicit Part(QShutdownGroup *group, bool *destroyed = nullptr)
        : QShutdown(group), destroyed(destroyed)
    { }
    ~Part() override
    {
        if (destroyed)
            *destroyed = true;
        if (onDestroyed)
            onDestroyed();
    }
    int shutdowns = 0;
    std::function<void()> onShutdown;
    std::function<void()> onDestroyed;

protected:
    void shutdown() override
    {
        ++shutdowns;
        if (onShutdown)
            onShutdown();
    }

private:
    bool *destroyed;
};

} // namespace

void tst_QShutdown::shutdownOnceOnce()
{
    QShutdownGroup group;
    Part a(&group);
    Part b(&group);
    group.shutdownOnce();
    group.shutdownOnce();
    a.shutdownOnce();
    QCOMPARE(a.shutdowns, 1);
    QCOMPARE(b.shutdowns, 1);
    QVERIFY(group.isShuttingDown());
}

void tst_QShutdown::errorShutdownCode()
{
    QShutdownGroup group;
    Part a(&group);
    group.errorShutdown();
    QCOMPARE(group.exitCode(), 1);
    QCOMPARE(a.shutdowns, 1);
}

void tst_QShutdown::exitAfterBothFinished()
{
    QShutdownGroup group;
    group.setExitWhenFinished(true);
    group.setExitCode(7);
    Part a(&group);
    Part b(&group);
    QSignalSpy finished(&group, &QShutdownGroup::shutdownFinished);
    QEventLoop loop;
    QTimer::singleShot(0, this, [&] {
        group.shutdownOnce();
        a.shutdownDone();
        QCOMPARE(finished.count(), 0);
        QTimer::singleShot(50, this, [&] { b.shutdownDone(); });
    });
    QTimer::singleShot(10000, &loop, [&] { loop.exit(-1); });
    QCOMPARE(loop.exec(), 7);
    QCOMPARE(finished.count(), 1);
    b.shutdownDone();
    QCOMPARE(finished.count(), 1);
}

void tst_QShutdown::lastDestroyedFinishes()
{
    QShutdownGroup group;
    QSignalSpy finished(&group, &QShutdownGroup::shutdownFinished);
    auto a = std::make_unique<Part>(&group);
    auto b = std::make_unique<Part>(&group);
    a.reset();
    QCOMPARE(finished.count(), 0);
    b.reset();
    QCOMPARE(finished.count(), 1);
    QVERIFY(group.isEmpty());
}

void tst_QShutdown::autoDeleteOnNextPass()
{
    QShutdownGroup group;
    bool destroyed = false;
    auto *part = new Part(&group, &destroyed);
    part->onShutdown = [part] { part->shutdownDone(); };
    group.shutdownOnce(true);
    QVERIFY(!destroyed);
    QTRY_VERIFY_WITH_TIMEOUT(destroyed, 5000);
}

// Deleted by other means while its deleter waits: the deleter goes with it.
void tst_QShutdown::autoDeleteDestroyedEarlier()
{
    QShutdownGroup group;
    bool destroyed = false;
    auto *part = new Part(&group, &destroyed);
    part->shutdownOnce(true);
    part->shutdownDone();
    delete part;
    QVERIFY(destroyed);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void tst_QShutdown::destroyedBeforeDoneCounts()
{
    QShutdownGroup group;
    QSignalSpy finished(&group, &QShutdownGroup::shutdownFinished);
    auto a = std::make_unique<Part>(&group);
    Part b(&group);
    group.shutdownOnce();
    b.shutdownDone();
    QCOMPARE(finished.count(), 0);
    a.reset();
    QCOMPARE(finished.count(), 1);
}

// One object's shutdown deletes another: the other is not called.
void tst_QShutdown::shutdownDeletesAnother()
{
    QShutdownGroup group;
    auto *first = new Part(&group);
    auto *second = new Part(&group);
    Part *victim = second;
    first->onShutdown = [&victim] {
        delete victim;
        victim = nullptr;
    };
    group.shutdownOnce();
    QCOMPARE(first->shutdowns, 1);
    QVERIFY(!victim);
    delete first;
    QVERIFY(group.isEmpty());
}

// A group that goes first leaves its objects with nothing pointing at it.
void tst_QShutdown::groupDestroyedFirst()
{
    auto group = std::make_unique<QShutdownGroup>();
    Part waiting(group.get());
    Part finished(group.get());
    group->shutdownOnce();
    finished.shutdownDone();
    group.reset();
    waiting.shutdownDone();
}

void tst_QShutdown::deleteWhenFinished_data()
{
    QTest::addColumn<bool>("deleting");
    QTest::newRow("deleting") << true;
    QTest::newRow("not deleting") << false;
}

// The deletion is queued when the last object finishes and takes what is registered when it
// runs: an object that finished has left the group and stays, one registered meanwhile goes.
void tst_QShutdown::deleteWhenFinished()
{
    QFETCH(bool, deleting);
    QShutdownGroup group;
    group.setDeleteWhenFinished(deleting);
    QCOMPARE(group.deleteWhenFinished(), deleting);
    bool finishedGone = false;
    bool lateGone = false;
    auto *finished = new Part(&group, &finishedGone);
    QSignalSpy done(&group, &QShutdownGroup::shutdownFinished);
    group.shutdownOnce();
    finished->shutdownDone();
    QCOMPARE(done.count(), 1);
    auto *late = new Part(&group, &lateGone);
    // Not inside the call that finished the group: on a later pass of the event loop.
    QVERIFY(!lateGone);
    QCoreApplication::sendPostedEvents(&group);
    QCoreApplication::processEvents();
    QCOMPARE(lateGone, deleting);
    QVERIFY(!finishedGone);
    QCOMPARE(group.isEmpty(), deleting);
    delete finished;
    if (!deleting)
        delete late;
}

// deleteAll() takes the first object out of the list before it deletes it: an object whose
// destructor deletes another registered object does not leave a deleted object to be deleted
// again.
void tst_QShutdown::deleteAllTakesWhatIsLeft()
{
    QShutdownGroup group;
    QSignalSpy done(&group, &QShutdownGroup::shutdownFinished);
    bool firstGone = false;
    bool secondGone = false;
    bool thirdGone = false;
    auto *first = new Part(&group, &firstGone);
    auto *second = new Part(&group, &secondGone);
    auto *third = new Part(&group, &thirdGone);
    Q_UNUSED(third);
    first->onDestroyed = [second] { delete second; };
    QVERIFY(QMetaObject::invokeMethod(&group, "deleteAll", Qt::DirectConnection));
    QVERIFY(firstGone && secondGone && thirdGone);
    QVERIFY(group.isEmpty());
    QCOMPARE(done.count(), 0);
}

// A removed object is no longer the group's business: the group's shutdown passes it by, its
// finishing or its end tells the group nothing, and the group's becoming empty by removal is not
// a finished shutdown.
void tst_QShutdown::removedObjectIsLeftAlone()
{
    QShutdownGroup group;
    QSignalSpy done(&group, &QShutdownGroup::shutdownFinished);
    auto removed = std::make_unique<Part>(&group);
    Part kept(&group);
    group.removeShutdown(removed.get());
    group.removeShutdown(nullptr);
    QVERIFY(!group.isEmpty());
    group.shutdownOnce();
    QCOMPARE(removed->shutdowns, 0);
    QCOMPARE(kept.shutdowns, 1);
    removed->shutdownOnce();
    removed->shutdownDone();
    removed.reset();
    QCOMPARE(done.count(), 0);
    group.removeShutdown(&kept);
    QVERIFY(group.isEmpty());
    QCOMPARE(done.count(), 0);
    // Finishing after its removal does not finish the group either.
    kept.shutdownDone();
    QCOMPARE(done.count(), 0);
}

void tst_QShutdown::timeoutSetting_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("seconds");
    QTest::newRow("12") << QByteArray("12") << 12;
    QTest::newRow("leading blank and sign") << QByteArray(" +12") << 12;
    QTest::newRow("15s") << QByteArray("15s") << 30;
    QTest::newRow("empty") << QByteArray("") << 30;
}

void tst_QShutdown::timeoutSetting()
{
    QFETCH(QByteArray, value);
    QFETCH(int, seconds);
    EnvironmentGuard environment;
    environment.set("ORVEX_DEFERRED_SHUTDOWN_TIMEOUT", value);
    EnvironmentCache::invalidate();
    QShutdownGroup group;
    QCOMPARE(group.deferredShutdownTimeout(), seconds);
    environment.restore();
    EnvironmentCache::invalidate();
}

QTEST_GUILESS_MAIN(tst_QShutdown)
#include "tst_qshutdown.moc"
