#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <QObject>

#include "record/UserPresets.h"

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

namespace grel {

class GrelModel;

// The commands that carry a window's record elsewhere and back: File ▸ "Save Settings…"
// and "Load Settings…", the Edit menu (undo and redo, copy and paste of the settings)
// and the user's own presets in the Film menu ("My Presets", "Save as Preset…",
// "Manage Presets…"). They act on the one model they were made for.
class SettingsCommands : public QObject {
    Q_OBJECT

public:
    // Asks for a settings file to save to (`saving`) or to load; nothing when cancelled.
    // Tests replace it; the default is Qt's file dialog filtered to settings files.
    using FileChooser = std::function<std::optional<std::filesystem::path>(QWidget* parent, bool saving,
                                                                           const std::filesystem::path& suggested)>;
    // Asks for a preset's name; nothing when cancelled.
    using NameChooser = std::function<std::optional<QString>(QWidget* parent)>;

    SettingsCommands(QWidget* window, GrelModel& model);

    void addFileItems(QMenu* file);
    QMenu* addEditMenu(QMenuBar* bar);
    void addFilmItems(QMenu* film);

    QAction* undoAction() const { return undo_; }
    QAction* redoAction() const { return redo_; }
    QAction* copySettingsAction() const { return copy_; }
    QAction* pasteSettingsAction() const { return paste_; }
    QAction* saveSettingsAction() const { return save_; }
    QAction* loadSettingsAction() const { return load_; }
    QAction* savePresetAction() const { return savePreset_; }
    QAction* managePresetsAction() const { return managePresets_; }
    QMenu* myPresetsMenu() const { return myPresets_; }

    void setFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }
    void setNameChooser(NameChooser chooser) { chooseName_ = std::move(chooser); }

    // Reads the presets folder again and rebuilds "My Presets" with its ticks.
    void refreshPresets();

private:
    void updateHistoryItems();
    void saveSettings();
    void loadSettings();
    void saveAsPreset();
    void managePresets();

    QWidget* window_;
    GrelModel& model_;
    QAction* undo_;
    QAction* redo_;
    QAction* copy_;
    QAction* paste_;
    QAction* save_;
    QAction* load_;
    QAction* savePreset_;
    QAction* managePresets_;
    QMenu* myPresets_ = nullptr;
    std::vector<UserPreset> presets_;
    FileChooser chooseFile_;
    NameChooser chooseName_;
};

}  // namespace grel
