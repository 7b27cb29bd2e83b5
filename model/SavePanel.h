#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include "render/Export.h"

namespace grel {

// The format choice shown in the save panel's accessory area: a label beside a choice
// of entries, the first one selected when installed.
struct FormatAccessory {
    QString label;                 // "Format:"
    QStringList titles;            // in menu order
    std::function<void()> changed; // run after the user selects another entry
    // Run when the user confirms, before the panel acts on the name (asks before
    // replacing a file, returns): may rewrite the name and select another entry.
    std::function<void()> confirming;
    // The titles of the two storage check boxes under the format choice.
    QString sixteenBitsTitle;
    QString greyTitle;
};

// What the export flow needs from a save dialog. The desktop app realises it with Qt's
// file dialog; tests script one. Used on the main thread only.
class SavePanel {
public:
    virtual ~SavePanel() = default;

    virtual QString nameFieldStringValue() const = 0;
    virtual void setNameFieldStringValue(const QString& name) = 0;
    // Restricts the panel to exactly this one type.
    virtual void setAllowedContentType(FileType type) = 0;
    virtual void setAccessory(FormatAccessory accessory) = 0;
    // The selected entry of the accessory's choice; -1 when nothing is selected.
    virtual int indexOfSelectedFormat() const = 0;
    // Selects an entry of the accessory's choice, as the user would (without running
    // its `changed`).
    virtual void selectFormat(int index) = 0;
    // Enables the "16 bits" box, or disables and unchecks it (for a format without it).
    // A panel without the storage boxes ignores this and exports 8-bit RGB.
    virtual void setSixteenBitsEnabled(bool) {}
    // What the storage boxes say: 16 bits when that box is checked, grey when that one is.
    virtual ExportOptions checkedOptions() const { return {}; }
    // Shows the panel modally; true when the user confirmed.
    virtual bool runModal() = 0;
    // The chosen location, when there is one.
    virtual std::optional<std::filesystem::path> url() const = 0;
};

// Makes a fresh panel for each export; may return null (then no export starts).
using SavePanelFactory = std::function<std::unique_ptr<SavePanel>()>;

}  // namespace grel
