// GLib, under libvips, uses the word `signals`, which Qt defines as a macro: vips first.
#include <vips/vips8>

#include "UiTestSupport.h"

#include "model/GrelModel.h"

#include <QDir>
#include <QTest>

namespace grel::test {

QString writeTestPhoto(const QString& folder, const QString& name, int width, int height) {
    const vips::VImage xy = vips::VImage::xyz(width, height);
    const vips::VImage x = xy.extract_band(0) * (255.0 / std::max(1, width - 1));
    const vips::VImage y = xy.extract_band(1) * (190.0 / std::max(1, height - 1));
    // A one-pixel checker in green, so that any resampling of the picture shows.
    const vips::VImage checker = ((xy.extract_band(0) + xy.extract_band(1)) % 2) * 60.0;
    const vips::VImage rgb = x.bandjoin(y + checker).bandjoin(255.0 - x).cast(VIPS_FORMAT_UCHAR);
    const QString path = QDir(folder).filePath(name);
    rgb.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .write_to_file(path.toUtf8().constData());
    return path;
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    return QTest::qWaitFor(condition, timeoutMs);
}

bool loadAndWait(GrelModel& model, const std::filesystem::path& file) {
    model.loadImage(file);
    return waitUntil([&] { return !model.isLoading(); });
}

}  // namespace grel::test
