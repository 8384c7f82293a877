/*
 * Tests WaitForSignal and ReleaseSemaphore across threads: worker threads block in wait() or
 * acquire(), and the test thread emits happened(), which is connected to the wake or release slot.
 * Each case first waits about 100 ms to see that nothing returned early, then emits and polls an
 * atomic flag or counter until the expected number of threads are out.
 */
#include "releasesemaphore.h"
#include "waitforsignal.h"

#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

// Waits across threads: a thread waits, this one delivers the signal in its event loop.
class tst_WaitForSignal : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    // The one signal every case connects to the waiter or the releaser.
    void happened();

private Q_SLOTS:
    void wokenAcrossThreads_data();
    void wokenAcrossThreads();
    void earlyWakeKept();
    void destroyedWhileTwoWait();
    void semaphoreReleased();
};

void tst_WaitForSignal::wokenAcrossThreads_data()
{
    QTest::addColumn<bool>("all");
    QTest::newRow("wakeOne") << false;
    QTest::newRow("wakeAll") << true;
}

void tst_WaitForSignal::wokenAcrossThreads()
{
    QFETCH(bool, all);
    WaitForSignal waiter;
    connect(this, &tst_WaitForSignal::happened, &waiter,
            all ? &WaitForSignal::wakeAll : &WaitForSignal::wakeOne);
    std::atomic<int> returned {0};
    std::thread first([&] {
        waiter.wait();
        ++returned;
    });
    std::thread second([&] {
        waiter.wait();
        ++returned;
    });
    QTest::qWait(100);
    QCOMPARE(returned.load(), 0);
    emit happened();
    if (all) {
        QTRY_COMPARE_WITH_TIMEOUT(returned.load(), 2, 5000);
    } else {
        // wakeOne lets exactly one of the two waiters out: the extra 100 ms checks that the second
        // stays blocked until the second emit.
        QTRY_COMPARE_WITH_TIMEOUT(returned.load(), 1, 5000);
        QTest::qWait(100);
        QCOMPARE(returned.load(), 1);
        emit happened();
        QTRY_COMPARE_WITH_TIMEOUT(returned.load(), 2, 5000);
    }
    first.join();
    second.join();
}

// A wake-up that comes before the wait is kept for it.
void tst_WaitForSignal::earlyWakeKept()
{
    WaitForSignal waiter;
    // Woken before any thread waits: the wait below must still return.
    waiter.wakeOne();
    std::atomic<bool> returned {false};
    std::thread thread([&] {
        waiter.wait();
        returned = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(returned.load(), 5000);
    thread.join();
    // The test thread's own wait returns at once only because this wake-up is kept; otherwise the
    // test would block here.
    waiter.wakeAll();
    waiter.wait();
}

// Going away wakes both waiters, and the destructor returns only once they are out.
void tst_WaitForSignal::destroyedWhileTwoWait()
{
    auto waiter = std::make_unique<WaitForSignal>();
    std::atomic<int> returned {0};
    std::thread first([&] {
        waiter->wait();
        ++returned;
    });
    std::thread second([&] {
        waiter->wait();
        ++returned;
    });
    QTest::qWait(100);
    QCOMPARE(returned.load(), 0);
    WaitForSignal *raw = waiter.get();
    // Deleted by hand while both threads wait; release() drops ownership so that the unique_ptr
    // does not delete it a second time.
    delete raw;
    waiter.release();
    first.join();
    second.join();
    QCOMPARE(returned.load(), 2);
}

void tst_WaitForSignal::semaphoreReleased()
{
    QSemaphore semaphore;
    ReleaseSemaphore releaser(&semaphore);
    connect(this, &tst_WaitForSignal::happened, &releaser, [&] { releaser.release(); });
    std::atomic<bool> acquired {false};
    std::thread thread([&] {
        semaphore.acquire();
        acquired = true;
    });
    QTest::qWait(100);
    QVERIFY(!acquired.load());
    emit happened();
    QTRY_VERIFY_WITH_TIMEOUT(acquired.load(), 5000);
    thread.join();
    QCOMPARE(semaphore.available(), 0);
    // After one release and one acquire nothing is left; release(3) adds three at once.
    releaser.release(3);
    QCOMPARE(semaphore.available(), 3);
}

QTEST_GUILESS_MAIN(tst_WaitForSignal)
#include "tst_waitforsignal.moc"
