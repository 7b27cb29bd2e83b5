#pragma once

#include <array>
#include <optional>

#include <QString>
#include <QStringList>

#include "model/SavePanel.h"
#include "render/Export.h"

namespace grel {

struct ExportFormat {
    QString title;
    FileType type;
    QStringList extensions;  // the name endings that mean this format, any case
};

// The preferred file-name extension of a type as Qt's MIME database reports it
// ("jpg", "png", "tif"); nothing when it knows none.
std::optional<QString> preferredFilenameExtension(FileType type);

// The name without the part from the last dot of its last path component on; the name
// unchanged when that component has no dot.
QString deletingPathExtension(const QString& name);

// The format whose extension ends the last path component of `name` ("photo.PNG": PNG),
// or nothing.
const ExportFormat* formatNamedBy(const QString& name);

// `name` with the preferred extension of `format` appended ("photo" -> "photo.jpg",
// "photo.v2" -> "photo.v2.jpg", "photo." -> "photo.jpg").
QString appendingExtension(const QString& name, const ExportFormat& format);

// The extension that names files of `format` ("jpg", "png", "tif").
QString extensionOf(const ExportFormat& format);

// Serves the save panel's format choice: installs the accessory in the panel on
// creation and applies the first format; each change of the choice restricts the panel
// to the chosen type, offers 16 bits only where the type has them, and gives whatever
// name the field holds that type's extension.
// Lives no longer than its panel.
class ExportFormatPicker {
public:
    explicit ExportFormatPicker(SavePanel& panel);
    ExportFormatPicker(const ExportFormatPicker&) = delete;
    ExportFormatPicker& operator=(const ExportFormatPicker&) = delete;

    // JPEG, PNG, TIFF, in menu order.
    static const std::array<ExportFormat, 3>& formats();

    // The format the panel's choice shows; the first when nothing is selected.
    const ExportFormat& selectedFormat() const;

    // The storage the panel's boxes ask for, as far as `type` has it (JPEG: 8 bits).
    ExportOptions optionsFor(FileType type) const;

    // Applies the panel's current choice: its type, and its extension on the name.
    void formatChanged();

    // Makes the confirmed name and the format agree: a name ending in one of the
    // formats' extensions picks that format and stays as typed; any other name gets the
    // chosen format's extension appended. Without this a typed "photo.png" would be
    // written as JPEG data under that name.
    void nameConfirmed();

private:
    SavePanel& panel_;
};

}  // namespace grel
