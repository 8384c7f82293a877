#ifndef ORDEREDWORKERS_H
#define ORDEREDWORKERS_H

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// Works on jobs on threads of its own and hands them back in the order they were given, as the
// compressed payload's writer and reader need their blocks. Each thread gets its own worker from
// the factory (a compressor of its own, say). A thread the system refuses (a limit on threads or
// memory) leaves fewer; with none, each job is done on the calling thread as it is given.
//
// Used from one thread; only the work itself runs elsewhere.
template<typename Job> class OrderedWorkers
{
public:
    using Worker = std::function<void(Job &)>;

    explicit OrderedWorkers(std::function<Worker()> makeWorker) : makeWorker(std::move(makeWorker))
    {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        try {
            for (unsigned i = 0; i < std::min(cores, 8u); ++i)
                threads.emplace_back(&OrderedWorkers::run, this);
        } catch (const std::system_error &) { }
    }
    ~OrderedWorkers()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        workAvailable.notify_all();
        for (std::thread &thread : threads)
            thread.join();
    }
    OrderedWorkers(const OrderedWorkers &) = delete;
    OrderedWorkers &operator=(const OrderedWorkers &) = delete;

    // How many jobs may be on their way at once to keep every thread busy, and no more.
    std::size_t bound() const { return threads.empty() ? 1 : 2 * threads.size(); }
    std::size_t pending() const { return inOrder.size(); }

    void give(std::shared_ptr<Job> job)
    {
        auto entry = std::make_shared<Entry>();
        entry->job = std::move(job);
        inOrder.push_back(entry);
        if (threads.empty()) {
            if (!inPlace)
                inPlace = makeWorker();
            inPlace(*entry->job);
            entry->done = true;
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(entry);
        }
        workAvailable.notify_one();
    }

    // The first job given and not yet taken, once done; null when there is none, or when it is
    // not done yet and wait is false.
    std::shared_ptr<Job> take(bool wait)
    {
        if (inOrder.empty())
            return nullptr;
        const std::shared_ptr<Entry> entry = inOrder.front();
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!entry->done && !wait)
                return nullptr;
            jobDone.wait(lock, [&entry] { return entry->done; });
        }
        inOrder.pop_front();
        return entry->job;
    }

private:
    struct Entry
    {
        std::shared_ptr<Job> job;
        bool done = false;
    };

    void run()
    {
        const Worker worker = makeWorker();
        for (;;) {
            std::shared_ptr<Entry> entry;
            {
                std::unique_lock<std::mutex> lock(mutex);
                workAvailable.wait(lock, [this] { return quit || !queue.empty(); });
                if (quit)
                    return;
                entry = queue.front();
                queue.pop_front();
            }
            worker(*entry->job);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                entry->done = true;
            }
            jobDone.notify_all();
        }
    }

    const std::function<Worker()> makeWorker;
    Worker inPlace;
    std::deque<std::shared_ptr<Entry>> inOrder;

    std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable jobDone;
    std::deque<std::shared_ptr<Entry>> queue;
    bool quit = false;
    std::vector<std::thread> threads;
};

#endif // ORDEREDWORKERS_H
