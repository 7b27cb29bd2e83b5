#pragma once

#include <functional>

namespace grel::detail {

// The processors this process may run on (its CPU affinity, as `nproc` counts them),
// at least 1.
int availableCores();

// The engine's fixed pool of worker threads, created on first use: as many threads in
// all (the caller included) as VIPS_CONCURRENCY says when it is set to a positive
// number, else as availableCores.
int renderThreadCount();

// Runs body(0) ... body(count - 1) on the pool and the calling thread, and returns when
// all have finished. The caller only ever waits for items that a worker has already
// started, so it never waits on work that cannot run; called from a worker, it runs
// everything on that worker. When an item throws, the items not yet started are not
// run, and the first exception is thrown to the caller once the others have finished.
void parallelFor(int count, const std::function<void(int)>& body);

}  // namespace grel::detail
