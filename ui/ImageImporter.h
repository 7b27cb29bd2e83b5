#pragma once

#include <filesystem>
#include <optional>

#include <QString>
#include <QStringList>

class QWidget;

class QUrl;

namespace grel {

// File-name suffixes ("jpg", "heic", …) of the image formats the installed libvips can
// load, sorted, without duplicates. Loaders of non-image data (matrices, CSV) are left
// out: a suffix counts when the MIME database calls it an image.
QStringList loadableImageSuffixes();

// The file dialog's filters: the loadable images first, then "All files (*)".
QStringList importNameFilters();

// A local file name, spelled by Qt, as the file system spells it: a name whose bytes
// are not UTF-8, which Qt's text cannot hold, is found again among the names of its
// folder that Qt spells alike (the first of them, should several be).
std::filesystem::path localPath(const QString& fileName);

// The local file a file: URL names, as the bytes its path carries (%FF stays the byte
// 0xFF, which QUrl::toLocalFile would spell as U+FFFD).
std::filesystem::path urlPath(const QUrl& url);

// Asks for one existing image file, starting in `startFolder` when it is given and still
// there; nothing when the user cancels.
std::optional<std::filesystem::path> chooseImageFile(QWidget* parent, const QString& startFolder = {});

}  // namespace grel
