/*
 * Owns the actions for undo, redo, copying, saving and loading settings and for user presets, and
 * places them in menus that the caller supplies. Each action ends in a call on the model or in
 * work on the presets folder; failures found here are shown through the model's error message. The
 * model's history signal keeps the undo and redo items current, while the preset list is read from
 * disk again whenever its menu opens. File and name questions go through two replaceable
 * callables, which start out as the dialogs below.
 */
#include "ui/SettingsCommands.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QUrl>

#include "model/GrelModel.h"
#include "record/SettingsFile.h"
#include "ui/ImageImporter.h"

namespace grel {

namespace {

QAction* command(const QString& title, const QString& shortcut, QObject* parent)
{
    auto* action = new QAction(title, parent);
    if (!shortcut.isEmpty())
        action->setShortcut(QKeySequence(shortcut));
    return action;
}

QString settingsFilter()
{
    return QStringLiteral("Grelworks settings (*%1)").arg(QString::fromUtf8(settingsFileExtension.data()));
}

// When saving, `suggested` is a complete file path; when loading, it is the folder to start in. A
// cancelled dialog gives nullopt. A missing extension is appended, not substituted: "warm.txt"
// keeps its ".txt" and gets the settings extension after it.
std::optional<std::filesystem::path> chooseWithDialog(QWidget* parent, bool saving,
                                                      const std::filesystem::path& suggested)
{
    const QString start = QString::fromStdString(suggested.string());
    const QString chosen =
        saving ? QFileDialog::getSaveFileName(parent, QStringLiteral("Save Settings"), start, settingsFilter())
               : QFileDialog::getOpenFileName(parent, QStringLiteral("Load Settings"), start, settingsFilter());
    if (chosen.isEmpty())
        return std::nullopt;
    std::filesystem::path file = localPath(chosen);
    // A name typed without the extension still gets it, so that the file is known as
    // settings by the desktop and by Load Settings' filter.
    if (saving && file.extension() != settingsFileExtension)
        file += std::string(settingsFileExtension);
    return file;
}

// Nullopt means cancelled. Confirming a blank field gives an empty string instead, which
// saveAsPreset passes on to the name check; "  Soft  " comes back as "Soft".
std::optional<QString> askForName(QWidget* parent)
{
    bool ok = false;
    const QString name = QInputDialog::getText(parent, QStringLiteral("Save as Preset"),
                                               QStringLiteral("Name of the preset:"), QLineEdit::Normal, {}, &ok);
    if (!ok)
        return std::nullopt;
    return name.trimmed();
}

}  // namespace

// The actions are children of this object, and this object is a child of the window, so they live
// as long as the window unless deleted earlier. The signal reports only later changes of the
// history, hence the direct call at the end that sets the first titles and enabled states.
SettingsCommands::SettingsCommands(QWidget* window, GrelModel& model)
    : QObject(window),
      window_(window),
      model_(model),
      undo_(command(QStringLiteral("Undo"), QStringLiteral("Ctrl+Z"), this)),
      redo_(command(QStringLiteral("Redo"), QStringLiteral("Ctrl+Shift+Z"), this)),
      copy_(command(QStringLiteral("Copy Settings"), QStringLiteral("Ctrl+Shift+C"), this)),
      paste_(command(QStringLiteral("Paste Settings"), QStringLiteral("Ctrl+Shift+V"), this)),
      save_(command(QStringLiteral("Save Settings…"), {}, this)),
      load_(command(QStringLiteral("Load Settings…"), {}, this)),
      savePreset_(command(QStringLiteral("Save as Preset…"), {}, this)),
      managePresets_(command(QStringLiteral("Manage Presets…"), {}, this)),
      chooseFile_(chooseWithDialog),
      chooseName_(askForName)
{
    connect(undo_, &QAction::triggered, this, [this] { model_.undo(); });
    connect(redo_, &QAction::triggered, this, [this] { model_.redo(); });
    connect(copy_, &QAction::triggered, this, [this] {
        const QString text = model_.settingsText();
        // With no settings to copy, the clipboard keeps what it held.
        if (!text.isEmpty())
            QApplication::clipboard()->setText(text);
    });
    connect(paste_, &QAction::triggered, this,
            [this] { model_.pasteSettings(QApplication::clipboard()->text()); });
    connect(save_, &QAction::triggered, this, &SettingsCommands::saveSettings);
    connect(load_, &QAction::triggered, this, &SettingsCommands::loadSettings);
    connect(savePreset_, &QAction::triggered, this, &SettingsCommands::saveAsPreset);
    connect(managePresets_, &QAction::triggered, this, &SettingsCommands::managePresets);
    connect(&model_, &GrelModel::historyChanged, this, &SettingsCommands::updateHistoryItems);
    updateHistoryItems();
}

// The menu only shows these actions; adding them does not transfer ownership.
void SettingsCommands::addFileItems(QMenu* file)
{
    file->addAction(load_);
    file->addAction(save_);
}

QMenu* SettingsCommands::addEditMenu(QMenuBar* bar)
{
    QMenu* edit = bar->addMenu(QStringLiteral("Edit"));
    edit->addAction(undo_);
    edit->addAction(redo_);
    edit->addSeparator();
    edit->addAction(copy_);
    edit->addAction(paste_);
    connect(edit, &QMenu::aboutToShow, this, &SettingsCommands::updateHistoryItems);
    return edit;
}

// Creates the submenu that refreshPresets fills; until this has run, refreshPresets returns at
// once.
void SettingsCommands::addFilmItems(QMenu* film)
{
    film->addSeparator();
    myPresets_ = film->addMenu(QStringLiteral("My Presets"));
    film->addAction(savePreset_);
    film->addAction(managePresets_);
    connect(film, &QMenu::aboutToShow, this, &SettingsCommands::refreshPresets);
    refreshPresets();
}

// Rebuilds the list and the submenu together, because each item finds its preset by index in
// `presets_`. An unknown folder is treated like an empty one and leaves a single disabled
// placeholder.
void SettingsCommands::refreshPresets()
{
    if (!myPresets_)
        return;
    const std::optional<std::filesystem::path> folder = userPresetsFolder();
    presets_ = folder ? loadUserPresets(*folder) : std::vector<UserPreset>{};
    myPresets_->clear();
    if (presets_.empty()) {
        myPresets_->addAction(QStringLiteral("No Presets Yet"))->setEnabled(false);
        return;
    }
    for (std::size_t i = 0; i < presets_.size(); ++i) {
        QAction* item = myPresets_->addAction(QString::fromStdString(presets_[i].name));
        item->setCheckable(true);
        item->setChecked(model_.isUserPresetActive(presets_[i]));
        // The index is checked when the item is triggered, since the list may have been replaced
        // by then.
        connect(item, &QAction::triggered, this, [this, i] {
            if (i < presets_.size())
                model_.applyUserPreset(presets_[i]);
            // A click toggles a checkable item by itself, so choosing the active preset again
            // would clear its mark. Rebuilding takes the marks from the model.
            refreshPresets();
        });
    }
}

// The titles come from the model too, so they can change with the step that would be undone or
// redone.
void SettingsCommands::updateHistoryItems()
{
    undo_->setText(model_.undoTitle());
    undo_->setEnabled(model_.canUndo());
    redo_->setText(model_.redoTitle());
    redo_->setEnabled(model_.canRedo());
}

void SettingsCommands::saveSettings()
{
    // Beside the photo, named after it; else in the home folder.
    std::filesystem::path suggested = QDir::homePath().toStdString();
    // Only the last extension is dropped: for /photos/sea.v2.jpg the suggestion is "sea.v2" plus
    // the settings extension, in /photos.
    if (const auto& photo = model_.sourceURL())
        suggested = photo->parent_path() / (photo->stem().string() + std::string(settingsFileExtension));
    else
        suggested /= "Settings" + std::string(settingsFileExtension);
    if (const std::optional<std::filesystem::path> file = chooseFile_(window_, true, suggested))
        model_.saveSettings(*file);
}

// Starts in the photo's folder, or in the home folder without a photo, and suggests no file name.
void SettingsCommands::loadSettings()
{
    std::filesystem::path start = QDir::homePath().toStdString();
    if (const auto& photo = model_.sourceURL())
        start = photo->parent_path();
    if (const std::optional<std::filesystem::path> file = chooseFile_(window_, false, start))
        model_.loadSettings(*file);
}

// The folder is checked before the user is asked for a name, and the name is checked before a path
// is built from it. Every early return leaves the stored presets as they were.
void SettingsCommands::saveAsPreset()
{
    const std::optional<std::filesystem::path> folder = userPresetsFolder();
    if (!folder) {
        model_.setErrorMessage(QStringLiteral("There is no settings folder to keep presets in: HOME is not set."));
        return;
    }
    const std::optional<QString> name = chooseName_(window_);
    if (!name)
        return;
    const std::string utf8 = name->toStdString();
    if (const std::optional<std::string> problem = presetNameProblem(utf8)) {
        model_.setErrorMessage(QString::fromStdString(*problem));
        return;
    }
    std::error_code error;
    // The error_code overload reports a failed lookup as false instead of throwing, and the
    // question is then skipped. Cancel is the default button, so pressing Enter does not replace a
    // preset.
    if (std::filesystem::exists(userPresetFile(*folder, utf8), error) &&
        QMessageBox::question(window_, QStringLiteral("Save as Preset"),
                              QStringLiteral("A preset called \u201C%1\u201D already exists. Replace it?").arg(*name),
                              QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) != QMessageBox::Yes)
        return;
    // A returned string is the reason for a failure; nullopt means the preset was written. The
    // menu is rebuilt in either case.
    if (const std::optional<std::string> failure = saveUserPreset(*folder, utf8, model_.adjustments()))
        model_.setErrorMessage(QString::fromStdString(*failure));
    refreshPresets();
}

void SettingsCommands::managePresets()
{
    const std::optional<std::filesystem::path> folder = userPresetsFolder();
    if (!folder)
        return;
    std::error_code error;
    // On first use there may be no folder to open yet. One that already exists is not an error, so
    // it is simply opened.
    std::filesystem::create_directories(*folder, error);
    if (error) {
        model_.setErrorMessage(QStringLiteral("The presets folder \u201C%1\u201D couldn't be made: %2.")
                                   .arg(QString::fromStdString(folder->string()), QString::fromStdString(error.message())));
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder->string())));
}

}  // namespace grel
