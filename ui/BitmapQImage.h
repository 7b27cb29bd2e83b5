#pragma once

#include <QImage>

#include "render/Bitmap.h"

namespace grel {

// A QImage over the bitmap's own bytes, without a copy; it keeps the pixels alive for as
// long as it (or any copy of it) exists. Read-only: painting into it would detach.
QImage qImageFromBitmap(const BitmapImage& bitmap);

}  // namespace grel
