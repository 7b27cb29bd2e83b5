#pragma once

#include <vector>

#include <QMainWindow>

#include "model/GrelEngine.h"
#include "ui/GrelActions.h"

class QAction;
class QMenu;

namespace grel {

class ContentView;
class SettingsCommands;

// A main window: the content view with its own model, and the commands of the
// application in the window's own menu bar and toolbar, acting on this window only.
// Deletes itself, and with it its model, when closed.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(GrelEngine engine = GrelEngine::standard(), QWidget* parent = nullptr);

    ContentView* content() const { return content_; }

    QAction* newWindowAction() const { return newWindow_; }
    QAction* importAction() const { return import_; }
    QAction* exportAction() const { return export_; }
    QAction* convertProfilesAction() const { return convertProfiles_; }
    QAction* closeWindowAction() const { return closeWindow_; }
    QAction* quitAction() const { return quit_; }
    QAction* helpAction() const { return help_; }
    // The toolbar's "Original": shows the unconverted photo while the pointer holds it.
    QAction* originalAction() const { return original_; }
    QMenu* filtersMenu() const { return filters_; }
    // File ▸ Open Recent: the photos of the shared settings, newest first, then "Clear Menu".
    QMenu* openRecentMenu() const { return openRecent_; }
    QMenu* filmMenu() const { return film_; }
    // Saving, loading, copying and pasting the settings, undo and redo, the user's presets.
    SettingsCommands* settingsCommands() const { return settingsCommands_; }

    // Recomputes what the menus show from a fresh GrelActions record: enabled states and
    // ticks. Runs whenever a menu opens and whenever export availability may change.
    void updateCommands();

    // Reads the window's photo again (after the colour profile setting changed), keeping
    // its adjustments.
    void reloadPhoto();

    // File ▸ Quit: asks every window to close and ends the program once all have. A
    // window still writing an export stays, showing its progress, until the file is
    // finished; if that export fails, the window stays with its message and the program
    // goes on running.
    static void quitApplication();

signals:
    void newWindowRequested();
    void helpRequested();

protected:
    // Backslash held anywhere in the window shows the original, like the toolbar button.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // While an export is being written the window stays open and closes when it is done.
    void closeEvent(QCloseEvent* event) override;

private:
    void buildMenus();
    void buildToolbar();
    void updatePresetTicks();
    void fillOpenRecentMenu();
    void closeIfExportWritten();

    ContentView* content_;
    SettingsCommands* settingsCommands_;
    QAction* newWindow_;
    QAction* import_;
    QAction* export_;
    QAction* convertProfiles_;
    QAction* closeWindow_;
    QAction* quit_;
    QAction* help_;
    QAction* original_ = nullptr;
    QMenu* openRecent_ = nullptr;
    QMenu* filters_ = nullptr;
    QMenu* film_ = nullptr;
    std::vector<QAction*> filterItems_;  // in the order of filterPresets
    std::vector<QAction*> filmItems_;    // in the order of filmSimulations
    bool closesAfterExport_ = false;     // a close came while the export was being written
};

}  // namespace grel
