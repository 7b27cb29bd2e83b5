#include "render/ThreadPool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace grel::detail {

namespace {

thread_local bool onWorker = false;

// How long a thread out of work watches for more before it sleeps.
constexpr auto watchedFor = std::chrono::microseconds(50);

// Returns once `ready` holds or watchedFor has passed.
template <typename Ready>
void spinUntil(Ready&& ready)
{
    const auto until = std::chrono::steady_clock::now() + watchedFor;
    while (!ready()) {
#if defined(__x86_64__) || defined(__i386__)
        for (int i = 0; i < 16; ++i)
            __builtin_ia32_pause();
#endif
        if (std::chrono::steady_clock::now() >= until)
            return;
    }
}

// One parallelFor call: the items are handed out by an atomic counter, so whoever
// takes an item runs it at once. An item that throws (memory ran out) ends the batch:
// the items not started are passed over, and the caller rethrows the first exception
// once every item is accounted for.
struct Batch {
    const std::function<void(int)>* body;
    int count;
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;  // the first item's that threw, under `mutex`
    std::mutex mutex;
    std::condition_variable finished;

    // Runs items until none are left.
    void work()
    {
        int ran = 0;
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            if (!failed.load(std::memory_order_relaxed)) {
                try {
                    (*body)(i);
                } catch (...) {
                    std::lock_guard lock(mutex);
                    if (!failure)
                        failure = std::current_exception();
                    failed = true;
                }
            }
            ++ran;
        }
        if (ran > 0 && done.fetch_add(ran) + ran == count) {
            std::lock_guard lock(mutex);
            finished.notify_all();
        }
    }
};

class Pool {
public:
    // As many of `workers` as the system lets start: fewer when it runs out of threads
    // or memory for their stacks.
    explicit Pool(int workers)
    {
        for (int i = 0; i < workers; ++i) {
            try {
                threads_.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    ~Pool()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_)
            t.join();
    }

    int workers() const { return static_cast<int>(threads_.size()); }

    // Asks up to `helpers` workers to join the batch: fewer when there is no memory to
    // queue the asks, and the caller then runs the items no worker takes. Never throws:
    // once one ask is queued the batch must be waited for, since its items refer to the
    // caller's stack.
    void offer(const std::shared_ptr<Batch>& batch, int helpers) noexcept
    {
        int asked = 0;
        {
            std::lock_guard lock(mutex_);
            try {
                for (; asked < helpers; ++asked)
                    queue_.push_back(batch);
            } catch (const std::bad_alloc&) {
            }
            queued_.store(static_cast<int>(queue_.size()), std::memory_order_release);
        }
        if (asked == 1)
            wake_.notify_one();
        else if (asked > 1)
            wake_.notify_all();
    }

private:
    void run()
    {
        onWorker = true;
        for (;;) {
            std::shared_ptr<Batch> batch;
            // A renderer's batches come one after another, a few microseconds apart:
            // watched for a while, the next one starts at once, where a thread asleep
            // took tens of microseconds to wake, the caller meanwhile doing the work
            // alone.
            spinUntil([this] { return queued_.load(std::memory_order_acquire) > 0; });
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_ && queue_.empty())
                    return;
                batch = std::move(queue_.front());
                queue_.pop_front();
                queued_.store(static_cast<int>(queue_.size()), std::memory_order_release);
            }
            batch->work();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Batch>> queue_;
    std::atomic<int> queued_{0};  // queue_'s size, for the threads that watch it
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

int availableCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return CPU_COUNT(&allowed);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

int configuredThreadCount()
{
    if (const char* text = std::getenv("VIPS_CONCURRENCY")) {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        if (end != text && n > 0)
            return static_cast<int>(std::min<long>(n, 1024));
    }
    return availableCores();
}

Pool& pool()
{
    // Never destroyed: workers may still be asked for help while static objects of
    // other libraries are being torn down at exit.
    static Pool* instance = new Pool(configuredThreadCount() - 1);
    return *instance;
}

}  // namespace

int renderThreadCount() { return pool().workers() + 1; }

void parallelFor(int count, const std::function<void(int)>& body)
{
    if (count <= 0)
        return;
    Pool& p = pool();
    if (count == 1 || onWorker || p.workers() == 0) {
        for (int i = 0; i < count; ++i)
            body(i);
        return;
    }
    auto batch = std::make_shared<Batch>();
    batch->body = &body;
    batch->count = count;
    p.offer(batch, std::min(count - 1, p.workers()));
    batch->work();
    spinUntil([&] { return batch->done.load(std::memory_order_acquire) == count; });
    std::unique_lock lock(batch->mutex);
    batch->finished.wait(lock, [&] { return batch->done.load() == count; });
    if (batch->failure)
        std::rethrow_exception(batch->failure);
}

}  // namespace grel::detail
