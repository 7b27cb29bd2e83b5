#include <QCoreApplication>
#include <QThreadPool>
#include <gtest/gtest.h>

#include "render/Vips.h"

// The model needs a Qt application on the main thread: its timers and the queued calls
// that bring background results back run on its event loop.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    grel::ensureVipsStarted();
    const int result = RUN_ALL_TESTS();
    // Ends the pool's threads while the application still exists, not in static destruction.
    QThreadPool::globalInstance()->waitForDone();
    return result;
}
