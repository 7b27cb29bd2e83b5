#pragma once

#include <type_traits>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#if defined(__SANITIZE_THREAD__)
#define GREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GREL_TSAN 1
#endif
#endif
#ifdef GREL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace grel::background {

// Qt's thread pool and event queue synchronise inside Qt, which ThreadSanitizer does
// not see. These mark the same hand-overs for it: everything written before `handOver`
// happens before everything after the matching `takeOver`.
inline void handOver(const void* token)
{
#ifdef GREL_TSAN
    __tsan_release(const_cast<void*>(token));
#else
    (void)token;
#endif
}

inline void takeOver(const void* token)
{
#ifdef GREL_TSAN
    __tsan_acquire(const_cast<void*>(token));
#else
    (void)token;
#endif
}

// Runs `compute()` on Qt's global thread pool, then `deliver(result)` on the main
// thread, unless `receiver` has been destroyed by then: the result is dropped, while
// the computation itself always runs to its end. `compute` must own copies of all it
// reads; it never sees `receiver`.
template <class Compute, class Deliver>
void run(QObject* receiver, Compute compute, Deliver deliver)
{
    using Result = std::invoke_result_t<Compute&>;
    static const char token = 0;
    handOver(&token);
    QThreadPool::globalInstance()->start([guard = QPointer<QObject>(receiver), compute = std::move(compute),
                                          deliver = std::move(deliver)]() mutable {
        takeOver(&token);
        Result result = compute();
        handOver(&token);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard = std::move(guard), result = std::move(result), deliver = std::move(deliver)]() mutable {
                takeOver(&token);
                if (guard)
                    deliver(std::move(result));
            },
            Qt::QueuedConnection);
    });
}

}  // namespace grel::background
