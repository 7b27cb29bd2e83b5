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
    return QImage(bitmap.bytes(), bitmap.width(), bitmap.height(), bitmap.bytesPerRow(),
                  QImage::Format_RGBA8888_Premultiplied, releaseSharedPixels, keepAlive);
}

}  // namespace grel
