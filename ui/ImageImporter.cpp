// libvips pulls in GLib, whose headers use the word `signals`: include it before any Qt header
// defines that word as a macro.
#include <vips/vips.h>

#include "ui/ImageImporter.h"

#include <set>

#include <QFileDialog>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QFile>
#include <QUrl>

#include "render/CameraRaw.h"
#include "render/Vips.h"

namespace grel {

namespace {

void* collectSuffixes(VipsObjectClass* objectClass, void* collected) {
    const auto* foreignClass = reinterpret_cast<const VipsForeignClass*>(objectClass);
    if (foreignClass->suffs) {
        for (const char** suffix = foreignClass->suffs; *suffix; ++suffix) {
            static_cast<std::set<QString>*>(collected)->insert(QString::fromUtf8(*suffix).remove(0, 1).toLower());
        }
    }
    return nullptr;
}

bool isImageSuffix(const QString& suffix) {
    static const QMimeDatabase mimeTypes;
    const QMimeType type = mimeTypes.mimeTypeForFile(QStringLiteral("photo.") + suffix, QMimeDatabase::MatchExtension);
    return type.name().startsWith(QLatin1String("image/"));
}

}  // namespace

QStringList loadableImageSuffixes() {
    loadOptionalVipsLoaders();
    std::set<QString> suffixes;
    vips_class_map_all(g_type_from_name("VipsForeignLoad"), collectSuffixes, &suffixes);
    // Camera RAW files are read by LibRaw, not by a libvips loader.
    for (const std::string_view extension : detail::cameraRawExtensions) {
        suffixes.insert(QString::fromLatin1(extension.data(), qsizetype(extension.size())));
    }
    // libvips's ImageMagick loader names no suffixes of its own (it tries any file the
    // others refuse); these are the photo formats it brings that no other loader reads.
    if (vips_type_find("VipsOperation", "magickload") != 0) {
        suffixes.insert(QStringLiteral("bmp"));
        suffixes.insert(QStringLiteral("tga"));
    }
    QStringList images;
    for (const QString& suffix : suffixes) {
        if (!suffix.isEmpty() && isImageSuffix(suffix)) {
            images.append(suffix);
        }
    }
    return images;
}

QStringList importNameFilters() {
    // Both spellings: the desktop's own file choosers match patterns case-sensitively, and
    // cameras write IMG_0001.JPG.
    QStringList patterns;
    for (const QString& suffix : loadableImageSuffixes()) {
        patterns.append(QStringLiteral("*.") + suffix);
        patterns.append(QStringLiteral("*.") + suffix.toUpper());
    }
    return {QStringLiteral("Images (%1)").arg(patterns.join(QLatin1Char(' '))), QStringLiteral("All files (*)")};
}

std::optional<std::filesystem::path> chooseImageFile(QWidget* parent, const QString& startFolder) {
    QFileDialog dialog(parent, QStringLiteral("Import…"));
    if (!startFolder.isEmpty() && QFileInfo(startFolder).isDir()) {
        dialog.setDirectory(startFolder);
    }
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(importNameFilters());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return localPath(dialog.selectedFiles().first());
}

std::filesystem::path localPath(const QString& fileName) {
    namespace fs = std::filesystem;
    const fs::path spelled(QFile::encodeName(fileName).toStdString());
    std::error_code error;
    if (fs::exists(fs::symlink_status(spelled, error))) {
        return spelled;
    }
    // Qt spells each byte of a name that is not valid UTF-8 as U+FFFD, and the bytes are
    // gone: each part that does not exist as spelled is looked up in its folder among
    // the names that Qt spells the same way.
    fs::path found = spelled.root_path();
    for (const fs::path& part : spelled.relative_path()) {
        fs::path next = found / part;
        if (!fs::exists(fs::symlink_status(next, error))) {
            const QString wanted = QFile::decodeName(part.c_str());
            for (const fs::directory_entry& entry : fs::directory_iterator(found.empty() ? "." : found, error)) {
                const fs::path name = entry.path().filename();
                if (QFile::decodeName(name.c_str()) == wanted) {
                    next = found / name;
                    break;
                }
            }
        }
        found = std::move(next);
    }
    return found;
}

std::filesystem::path urlPath(const QUrl& url) {
    return std::filesystem::path(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString());
}

}  // namespace grel
