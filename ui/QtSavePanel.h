#pragma once

#include <QCheckBox>
#include <QFileDialog>
#include <QPointer>

#include "model/SavePanel.h"

namespace grel {

class ExportFileDialog;

// The export's save panel as Qt's own (non-native) file dialog: the dialog's file-type
// row carries the format choice, labelled as the accessory says, one name filter per
// format title; the user's change of filter runs the accessory's callback. The storage
// check boxes sit in the dialog's grid under that row.
class QtSavePanel : public SavePanel {
public:
    explicit QtSavePanel(QWidget* parent);
    ~QtSavePanel() override;

    QString nameFieldStringValue() const override;
    void setNameFieldStringValue(const QString& name) override;
    void setAllowedContentType(FileType type) override;
    void setAccessory(FormatAccessory accessory) override;
    int indexOfSelectedFormat() const override;
    void selectFormat(int index) override;
    void setSixteenBitsEnabled(bool enabled) override;
    ExportOptions checkedOptions() const override;
    bool runModal() override;
    std::optional<std::filesystem::path> url() const override;

    // The dialog itself, for tests that drive it.
    QFileDialog* dialog() const;

    // The factory a window hands its model: panels parented to that window, opening in
    // the last folder exported to in this session, else in `photoFolder()` (the folder
    // of the window's photo), when that still exists.
    static SavePanelFactory factoryFor(QWidget* parent, std::function<QString()> photoFolder = {});

private:
    QPointer<ExportFileDialog> dialog_;
    FormatAccessory accessory_;
    QPointer<QCheckBox> sixteenBits_;
    QPointer<QCheckBox> grey_;
    // The name as last set, for a dialog whose name field cannot be found.
    QString name_;
};

// The name filter Qt shows for a format title, e.g. "PNG (*.png)"; the title alone for a
// title that names none of the export formats.
QString exportNameFilter(const QString& title);

}  // namespace grel
