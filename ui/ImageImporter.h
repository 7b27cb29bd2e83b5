#pragma once

#include <filesystem>
#include <optional>

#include <QString>
#include <QStringList>

class QWidget;

namespace grel {

// File-name suffixes ("jpg", "heic", …) of the image formats the installed libvips can
// load, sorted, without duplicates. Loaders of non-image data (matrices, CSV) are left
// out: a suffix counts when the MIME database calls it an image.
QStringList loadableImageSuffixes();

// The file dialog's filters: the loadable images first, then "All files (*)".
QStringList importNameFilters();

// A local file name as the file system spells it.
std::filesystem::path localPath(const QString& fileName);

// Asks for one existing image file; nothing when the user cancels.
std::optional<std::filesystem::path> chooseImageFile(QWidget* parent);

}  // namespace grel
