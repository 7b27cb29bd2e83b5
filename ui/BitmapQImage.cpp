#include "ui/BitmapQImage.h"

#include <memory>

namespace grel {

namespace {

void releaseSharedPixels(void* info) {
    delete static_cast<std::shared_ptr<const RGBABitmap>*>(info);
}

}  // namespace

QImage qImageFromBitmap(const BitmapImage& bitmap) {
    auto* keepAlive = new std::shared_ptr<const RGBABitmap>(bitmap.shared());
    // A grey picture's bytes are the same in the screen's own order (blue, green, red,
    // alpha in memory), which Qt draws several times faster and needs no conversion to.
    const QImage::Format format =
        bitmap.bitmap().grey ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGBA8888_Premultiplied;
    return QImage(bitmap.bytes(), bitmap.width(), bitmap.height(), bitmap.bytesPerRow(), format,
                  releaseSharedPixels, keepAlive);
}

}  // namespace grel
