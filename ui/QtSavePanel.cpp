#include "ui/QtSavePanel.h"

#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLineEdit>
#include <QMimeDatabase>

#include "model/ExportFormatPicker.h"
#include "ui/ImageImporter.h"

namespace grel {

namespace {

QMimeType mimeTypeOf(FileType type) {
    static const QMimeDatabase mimeTypes;
    switch (type) {
    case FileType::jpeg:
        return mimeTypes.mimeTypeForName(QStringLiteral("image/jpeg"));
    case FileType::png:
        return mimeTypes.mimeTypeForName(QStringLiteral("image/png"));
    case FileType::tiff:
        return mimeTypes.mimeTypeForName(QStringLiteral("image/tiff"));
    }
    return {};
}

const ExportFormat* formatTitled(const QString& title) {
    for (const ExportFormat& format : ExportFormatPicker::formats()) {
        if (format.title == title) {
            return &format;
        }
    }
    return nullptr;
}

// The dialog's own file-name field; Qt offers no getter for what the user typed.
QLineEdit* nameField(const QFileDialog* dialog) {
    return dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
}

// The folder of the last confirmed export in this process.
QString& lastExportFolder() {
    static QString folder;
    return folder;
}

}  // namespace

// Qt's file dialog, running `confirming` when the user confirms a file name, before the
// dialog asks about replacing that file: the question is then asked about the name the
// file will really have. A name that opens a folder is left to the dialog.
class ExportFileDialog final : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    std::function<void()> confirming;

    void accept() override {
        const QLineEdit* field = nameField(this);
        const QString typed = field ? field->text() : QString();
        const QFileInfo target(directory(), typed);
        if (confirming && !typed.isEmpty() && !target.isDir()) {
            confirming();
        }
        QFileDialog::accept();
    }
};

QString exportNameFilter(const QString& title) {
    const ExportFormat* format = formatTitled(title);
    if (!format) {
        return title;
    }
    // The preferred extension first: Qt's dialog puts the first pattern's suffix on the
    // name when the user switches filters.
    QStringList patterns;
    if (const auto preferred = preferredFilenameExtension(format->type)) {
        patterns.append(QStringLiteral("*.") + *preferred);
    }
    for (const QString& suffix : mimeTypeOf(format->type).suffixes()) {
        const QString pattern = QStringLiteral("*.") + suffix;
        if (!patterns.contains(pattern)) {
            patterns.append(pattern);
        }
    }
    return QStringLiteral("%1 (%2)").arg(title, patterns.join(QLatin1Char(' ')));
}

QtSavePanel::QtSavePanel(QWidget* parent) : dialog_(new ExportFileDialog(parent)) {
    dialog_->setOption(QFileDialog::DontUseNativeDialog);
    // The format box reads "JPEG", "PNG", "TIFF"; the patterns only filter the list.
    dialog_->setOption(QFileDialog::HideNameFilterDetails);
    dialog_->setAcceptMode(QFileDialog::AcceptSave);
    dialog_->setFileMode(QFileDialog::AnyFile);
    dialog_->setWindowTitle(QStringLiteral("Export…"));
    sixteenBits_ = new QCheckBox(dialog_);
    sixteenBits_->setObjectName(QStringLiteral("sixteenBitsBox"));
    grey_ = new QCheckBox(dialog_);
    grey_->setObjectName(QStringLiteral("greyBox"));
    // Qt's own dialog lays itself out on a grid whose second column holds the fields;
    // the boxes go under the file-type row, in that column.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog_->layout())) {
        const int row = grid->rowCount();
        grid->addWidget(sixteenBits_, row, 1);
        grid->addWidget(grey_, row + 1, 1);
    }
    sixteenBits_->hide();
    grey_->hide();
}

QtSavePanel::~QtSavePanel() {
    delete dialog_.data();
}

QFileDialog* QtSavePanel::dialog() const {
    return dialog_;
}

QString QtSavePanel::nameFieldStringValue() const {
    if (const QLineEdit* field = nameField(dialog_)) {
        return field->text();
    }
    return name_;
}

void QtSavePanel::setNameFieldStringValue(const QString& name) {
    name_ = name;
    if (QLineEdit* field = nameField(dialog_)) {
        field->setText(name);
    } else {
        dialog_->selectFile(name);
    }
}

void QtSavePanel::setAllowedContentType(FileType type) {
    for (const ExportFormat& format : ExportFormatPicker::formats()) {
        if (format.type == type) {
            const QString filter = exportNameFilter(format.title);
            if (dialog_->nameFilters().contains(filter)) {
                dialog_->selectNameFilter(filter);
            } else {
                dialog_->setNameFilter(filter);
            }
        }
    }
    // A name typed without extension still gets the type's own.
    dialog_->setDefaultSuffix(preferredFilenameExtension(type).value_or(QStringLiteral("jpg")));
}

void QtSavePanel::setAccessory(FormatAccessory accessory) {
    accessory_ = std::move(accessory);
    dialog_->setLabelText(QFileDialog::FileType, accessory_.label);
    sixteenBits_->setText(accessory_.sixteenBitsTitle);
    sixteenBits_->setVisible(!accessory_.sixteenBitsTitle.isEmpty());
    grey_->setText(accessory_.greyTitle);
    grey_->setVisible(!accessory_.greyTitle.isEmpty());
    QStringList filters;
    for (const QString& title : accessory_.titles) {
        filters.append(exportNameFilter(title));
    }
    const QString name = nameFieldStringValue();
    dialog_->setNameFilters(filters);
    setNameFieldStringValue(name);
    dialog_->confirming = [this] {
        if (accessory_.confirming) {
            accessory_.confirming();
        }
    };
    QObject::disconnect(dialog_, &QFileDialog::filterSelected, nullptr, nullptr);
    QObject::connect(dialog_, &QFileDialog::filterSelected, dialog_, [this] {
        if (accessory_.changed) {
            accessory_.changed();
        }
    });
}

int QtSavePanel::indexOfSelectedFormat() const {
    // With the filter details hidden, Qt reports the selected filter by its title only.
    if (const auto* types = dialog_->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) {
        return types->currentIndex();
    }
    return dialog_->nameFilters().indexOf(dialog_->selectedNameFilter());
}

void QtSavePanel::selectFormat(int index) {
    const QStringList filters = dialog_->nameFilters();
    if (index >= 0 && index < filters.size()) {
        dialog_->selectNameFilter(filters[index]);
    }
}

void QtSavePanel::setSixteenBitsEnabled(bool enabled) {
    sixteenBits_->setEnabled(enabled);
    if (!enabled) {
        sixteenBits_->setChecked(false);
    }
}

ExportOptions QtSavePanel::checkedOptions() const {
    ExportOptions options;
    if (sixteenBits_->isEnabled() && sixteenBits_->isChecked()) {
        options.bitsPerComponent = 16;
    }
    options.grey = grey_->isChecked();
    return options;
}

bool QtSavePanel::runModal() {
    if (dialog_->exec() != QDialog::Accepted) {
        return false;
    }
    if (const QStringList files = dialog_->selectedFiles(); !files.isEmpty()) {
        lastExportFolder() = QFileInfo(files.first()).absolutePath();
    }
    return true;
}

std::optional<std::filesystem::path> QtSavePanel::url() const {
    const QStringList files = dialog_->selectedFiles();
    if (files.isEmpty() || files.first().isEmpty()) {
        return std::nullopt;
    }
    return localPath(files.first());
}

SavePanelFactory QtSavePanel::factoryFor(QWidget* parent, std::function<QString()> photoFolder) {
    QPointer<QWidget> window(parent);
    return [window, photoFolder = std::move(photoFolder)]() -> std::unique_ptr<SavePanel> {
        auto panel = std::make_unique<QtSavePanel>(window.data());
        const QString start = !lastExportFolder().isEmpty() ? lastExportFolder() : photoFolder ? photoFolder() : QString();
        if (!start.isEmpty() && QFileInfo(start).isDir()) {
            panel->dialog()->setDirectory(start);
        }
        return panel;
    };
}

}  // namespace grel
