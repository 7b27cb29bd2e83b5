// libvips before Qt: GLib uses "signals" as a name.
#include <vips/vips8>

#include <gtest/gtest.h>

#include <cstring>

#include "HardeningSupport.h"
#include "ModelTestSupport.h"
#include "model/ChangeHooks.h"
#include "render/Export.h"
#include "render/Loading.h"

namespace grel::hardening {
namespace {

using test::processEventsUntil;

class HostileInputTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        model.reset();
        drainBackgroundWork();
    }

    std::unique_ptr<GrelModel> model;
};

// Panorama strips and scan lines: the JPEG decoder's reductions round each side down,
// and libvips ends the process on a side of no pixels. Every reduced copy (the preview,
// the wide blurs' low-resolution copy, a region below 1:1) keeps at least one pixel.
TEST_F(HostileInputTest, ThinJpegsOpenRenderAutoZoomAndExport)
{
    struct Shape {
        int width, height;
    };
    const Shape shapes[] = {{3200, 1}, {6400, 3}, {12800, 7}, {1, 3200}};
    testing::TemporaryFolder folder;
    model = std::make_unique<GrelModel>();
    GrelChangeHooks hooks(model.get());
    model->setViewportSize({800, 600});
    Adjustments record;
    record.clarity = 0.6;
    record.hdrAmount = 0.5;
    model->setAdjustments(record);
    for (const Shape& shape : shapes) {
        const std::string name = std::to_string(shape.width) + "x" + std::to_string(shape.height) + ".jpg";
        SCOPED_TRACE(name);
        const fs::path photo = folder / name;
        testing::gradient(shape.width, shape.height).jpegsave(photo.c_str());

        ASSERT_TRUE(loadAndWaitForPreview(*model, photo));
        EXPECT_EQ(model->fullSize(), (Size{double(shape.width), double(shape.height)}));
        EXPECT_GE(model->previewImage()->width(), 1);
        EXPECT_GE(model->previewImage()->height(), 1);

        int autoWrites = 0;
        const QMetaObject::Connection counting =
            QObject::connect(model.get(), &GrelModel::adjustmentsChanged, [&] { ++autoWrites; });
        model->applyAutoLevels();
        ASSERT_TRUE(processEventsUntil([&] { return autoWrites > 0; }));
        QObject::disconnect(counting);

        // Half way to 1:1 the region is rendered reduced; at 1:1 it is the photo's pixels.
        for (double zoom : {0.5, 1.0}) {
            model->setZoomLevel(zoom);
            ASSERT_TRUE(processEventsUntil([&] { return model->regionImage().has_value(); })) << zoom;
            EXPECT_GE(model->regionImage()->width(), 1);
            EXPECT_GE(model->regionImage()->height(), 1);
            model->setZoomLevel(0);
        }

        for (int format = 0; format < 3; ++format) {
            const fs::path destination = folder / (name + ".out" + std::to_string(format));
            model->setSavePanelFactory(confirmingPanels(destination, format));
            model->startExport();
            ASSERT_TRUE(waitForExportToEnd(*model));
            EXPECT_FALSE(model->errorMessage()) << model->errorMessage()->toStdString();
            const vips::VImage written = testing::decoded(destination);
            EXPECT_EQ(written.width(), shape.width);
            EXPECT_EQ(written.height(), shape.height);
        }
    }
}

// A batch with thin photos among others: every one is converted, with the settings that
// reach for the reduced copies.
TEST_F(HostileInputTest, TheConverterConvertsThinJpegsWithAutoClarityAndHdr)
{
    testing::TemporaryFolder folder;
    testing::TemporaryFolder out;
    std::vector<std::string> arguments{"--auto", "--set", "clarity=-0.5", "--set", "hdrAmount=0.5", "-f", "png",
                                       "-o", out.path().string()};
    for (const char* name : {"3200x1", "6400x3", "12800x7", "1x3200"}) {
        const fs::path photo = folder / (std::string(name) + ".jpg");
        const int width = std::stoi(name), height = std::stoi(std::strchr(name, 'x') + 1);
        testing::gradient(width, height).jpegsave(photo.c_str());
        arguments.push_back(photo.string());
    }
    const ProcessOutcome run = runConverter(arguments);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.signal, 0) << run.errorOutput;
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_EQ(out.names(),
              (std::vector<std::string>{"12800x7-grel.png", "1x3200-grel.png", "3200x1-grel.png", "6400x3-grel.png"}));
}

}  // namespace
}  // namespace grel::hardening
