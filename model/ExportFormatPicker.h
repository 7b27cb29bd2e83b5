#pragma once

#include <array>
#include <optional>

#include <QString>

#include "model/SavePanel.h"
#include "render/Export.h"

namespace grel {

struct ExportFormat {
    QString title;
    FileType type;
};

// The preferred file-name extension of a type as Qt's MIME database reports it
// ("jpg", "png", "tif"); nothing when it knows none.
std::optional<QString> preferredFilenameExtension(FileType type);

// The name without the part from the last dot of its last path component on; the name
// unchanged when that component has no dot.
QString deletingPathExtension(const QString& name);

// Serves the save panel's format choice: installs the accessory in the panel on
// creation and applies the first format; each change of the choice restricts the panel
// to the chosen type and gives whatever name the field holds that type's extension.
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

    // Applies the panel's current choice: its type, and its extension on the name.
    void formatChanged();

private:
    SavePanel& panel_;
};

}  // namespace grel
