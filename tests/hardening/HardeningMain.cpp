#include <QCoreApplication>
#include <gtest/gtest.h>

#include "render/Vips.h"

// The model's timers and the queued calls that bring background results back run on
// the main thread's Qt event loop.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    grel::ensureVipsStarted();
    return RUN_ALL_TESTS();
}
