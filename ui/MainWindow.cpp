/*
 * Builds one window's menus and toolbar and connects their commands to the content view and its
 * model. Import, export and the presets are looked up in the content view's GrelActions record
 * when they are chosen, where an empty function means the command is not available now;
 * updateCommands turns the same record into enabled states and ticks. Closing runs through
 * closeEvent, which refuses while an export is being written and sets closesAfterExport_;
 * closeIfExportWritten then closes the window or takes up the quit again. The flag `quitting` is
 * shared by the windows of the process, while closesAfterExport_ belongs to one window.
 */
#include "ui/MainWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QFileInfo>
#include <QApplication>
#include <QMenuBar>
#include <QToolBar>

#include <array>
#include <functional>
#include <type_traits>

#include "model/GrelModel.h"
#include "ui/AppSettings.h"
#include "ui/ContentView.h"
#include "ui/ImageImporter.h"
#include "ui/Icons.h"
#include "ui/PreviewArea.h"
#include "ui/SettingsCommands.h"
#include "ui/TranslucentPanel.h"

namespace grel {

namespace {

// File ▸ Quit was chosen and not called off since: a window that waited for its export
// to be written ends the program when it closes.
bool quitting = false;

// The action is owned by `parent` but sits in no menu yet, and its shortcuts work only once a
// widget such as a menu or toolbar holds it. An empty list leaves it without a shortcut.
QAction* command(const QString& title, const QList<QKeySequence>& shortcuts, QObject* parent) {
    auto* action = new QAction(title, parent);
    action->setShortcuts(shortcuts);
    return action;
}

// The length is passed along because a string_view need not end in a null character.
QString menuTitle(std::string_view name) {
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// One checkable item per preset, in list order; choosing one runs `choose` with it.
template <class Preset, std::size_t count>
std::vector<QAction*> addPresetItems(QMenu* menu, const std::array<Preset, count>& presets,
                                     const std::type_identity_t<std::function<void(const Preset&)>>& choose) {
    std::vector<QAction*> items;
    for (const Preset& preset : presets) {
        QAction* item = menu->addAction(menuTitle(preset.name));
        item->setCheckable(true);
        // `choose` is copied into the connection but the preset is held by reference, so the array
        // must outlive the menu.
        QObject::connect(item, &QAction::triggered, menu, [choose, &preset] { choose(preset); });
        items.push_back(item);
    }
    return items;
}

// Enabled while the window offers the preset's action; ticked while the preset matches.
template <class Preset, std::size_t count>
void tickPresetItems(const std::vector<QAction*>& items, const std::array<Preset, count>& presets,
                     const std::function<void(const Preset&)>& apply,
                     const std::function<bool(const Preset&)>& isActive) {
    // Item i stands for presets[i], since addPresetItems made the items in that order. The double
    // bound keeps the index inside both, and a list not yet filled is passed over.
    for (std::size_t i = 0; i < items.size() && i < count; ++i) {
        items[i]->setEnabled(static_cast<bool>(apply));
        // Without an isActive function the item is unticked. setChecked does not emit triggered,
        // so ticking here cannot apply a preset.
        items[i]->setChecked(isActive && isActive(presets[i]));
    }
}

}  // namespace

// Members are initialised in the order the header declares them: content_ has to stay ahead of
// settingsCommands_, which is given its model.
MainWindow::MainWindow(GrelEngine engine, QWidget* parent)
    : QMainWindow(parent),
      content_(new ContentView(std::move(engine), this)),
      settingsCommands_(new SettingsCommands(this, content_->model())),
      newWindow_(command(QStringLiteral("New Window"), {QKeySequence(QStringLiteral("Ctrl+N"))}, this)),
      // Ctrl+O as well: what every Linux program opens files with.
      import_(command(QStringLiteral("Import…"),
                      {QKeySequence(QStringLiteral("Ctrl+I")), QKeySequence(QStringLiteral("Ctrl+O"))}, this)),
      export_(command(QStringLiteral("Export…"), {QKeySequence(QStringLiteral("Ctrl+E"))}, this)),
      convertProfiles_(command(QStringLiteral("Convert Colour Profiles to sRGB"), {}, this)),
      closeWindow_(command(QStringLiteral("Close Window"), {QKeySequence(QStringLiteral("Ctrl+W"))}, this)),
      quit_(command(QStringLiteral("Quit"), {QKeySequence(QStringLiteral("Ctrl+Q"))}, this)),
      help_(command(QStringLiteral("Grelworks Help"),
                    {QKeySequence(QStringLiteral("Ctrl+?")), QKeySequence(Qt::Key_F1)}, this)) {
    // Qt deletes the window itself after an accepted close, so it must be created with new. A
    // close that closeEvent ignores deletes nothing.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Grelworks"));
    setCentralWidget(content_);
    import_->setIcon(symbolIcon(QStringLiteral("square.and.arrow.down")));
    export_->setIcon(symbolIcon(QStringLiteral("square.and.arrow.up")));

    connect(newWindow_, &QAction::triggered, this, &MainWindow::newWindowRequested);
    connect(import_, &QAction::triggered, this, [this] {
        // Asked for at the moment of the click, so the function fits the current state whatever
        // the item last showed; an empty one does nothing.
        if (const auto importImage = content_->actions().importImage) {
            importImage();
        }
    });
    connect(export_, &QAction::triggered, this, [this] {
        if (const auto exportImage = content_->actions().exportImage) {
            exportImage();
        }
    });
    // One setting for every window: each item shows it and changes it for all.
    AppSettings& settings = AppSettings::shared();
    convertProfiles_->setCheckable(true);
    convertProfiles_->setChecked(settings.convertsColourProfiles());
    // Connected to triggered, which setChecked does not emit: when the setting changes, the
    // connection below updates the tick without writing the setting back.
    connect(convertProfiles_, &QAction::triggered, &settings, &AppSettings::setConvertsColourProfiles);
    connect(&settings, &AppSettings::convertsColourProfilesChanged, convertProfiles_,
            [this, &settings] { convertProfiles_->setChecked(settings.convertsColourProfiles()); });
    connect(closeWindow_, &QAction::triggered, this, &QWidget::close);
    connect(quit_, &QAction::triggered, qApp, &MainWindow::quitApplication);
    // Queued: the export's result is delivered whole (a failure's message included) first.
    connect(&content_->model(), &GrelModel::isExportingChanged, this, &MainWindow::closeIfExportWritten,
            Qt::QueuedConnection);
    connect(help_, &QAction::triggered, this, &MainWindow::helpRequested);
    connect(content_, &ContentView::commandsChanged, this, &MainWindow::updateCommands);

    // updateCommands comes last because it sets the states of the items buildMenus creates; run
    // earlier, it would find both preset lists empty.
    buildMenus();
    buildToolbar();
    updateCommands();
}

void MainWindow::buildMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
    file->addAction(newWindow_);
    file->addSeparator();
    file->addAction(import_);
    openRecent_ = file->addMenu(QStringLiteral("Open Recent"));
    connect(openRecent_, &QMenu::aboutToShow, this, &MainWindow::fillOpenRecentMenu);
    // Filled now and again at each opening, because the list is shared and another window may have
    // changed it in between.
    fillOpenRecentMenu();
    file->addAction(export_);
    file->addSeparator();
    settingsCommands_->addFileItems(file);
    file->addSeparator();
    file->addAction(convertProfiles_);
    file->addSeparator();
    file->addAction(closeWindow_);
    file->addAction(quit_);
    connect(file, &QMenu::aboutToShow, this, &MainWindow::updateCommands);

    settingsCommands_->addEditMenu(menuBar());

    // Choosing a ticked item applies it again; afterwards the ticks follow the model,
    // not the toggle.
    filters_ = menuBar()->addMenu(QStringLiteral("Filters"));
    filterItems_ = addPresetItems(filters_, filterPresets, [this](const FilterPreset& preset) {
        if (const auto apply = content_->actions().applyFilter) {
            apply(preset);
        }
        updatePresetTicks();
    });
    film_ = menuBar()->addMenu(QStringLiteral("Film"));
    filmItems_ = addPresetItems(film_, filmSimulations, [this](const FilmSimulation& film) {
        if (const auto apply = content_->actions().applyFilm) {
            apply(film);
        }
        updatePresetTicks();
    });
    settingsCommands_->addFilmItems(film_);
    connect(filters_, &QMenu::aboutToShow, this, &MainWindow::updateCommands);
    connect(film_, &QMenu::aboutToShow, this, &MainWindow::updateCommands);

    QMenu* helpMenu = menuBar()->addMenu(QStringLiteral("Help"));
    helpMenu->addAction(help_);
}

void MainWindow::fillOpenRecentMenu() {
    // clear() also deletes the actions the menu itself created, and their connections go with
    // them, so refilling does not pile up old items.
    openRecent_->clear();
    AppSettings& settings = AppSettings::shared();
    for (const QString& photo : settings.recentPhotos()) {
        QAction* item = openRecent_->addAction(QFileInfo(photo).fileName());
        item->setToolTip(photo);
        item->setStatusTip(photo);
        // The path is captured by copy, as the item outlives this loop. localPath turns Qt's
        // spelling back into the file system's before loading.
        connect(item, &QAction::triggered, this, [this, photo] { content_->model().loadImage(localPath(photo)); });
    }
    openRecent_->addSeparator();
    QAction* clear = openRecent_->addAction(QStringLiteral("Clear Menu"));
    clear->setEnabled(!settings.recentPhotos().isEmpty());
    connect(clear, &QAction::triggered, &settings, &AppSettings::clearRecentPhotos);
}

void MainWindow::buildToolbar() {
    QToolBar* toolbar = addToolBar(QStringLiteral("Toolbar"));
    toolbar->setObjectName(QStringLiteral("mainToolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // With this action disabled, the toolbar's context menu cannot hide the toolbar.
    toolbar->toggleViewAction()->setEnabled(false);
    toolbar->addAction(import_);
    toolbar->addAction(export_);
    toolbar->addSeparator();
    original_ = new QAction(QStringLiteral("Original"), this);
    original_->setToolTip(QStringLiteral("Show the photo unconverted while held (or hold \\)"));
    toolbar->addAction(original_);
    // Holding needs both the press and the release, which a QAction does not report, so the button
    // the toolbar made for it is connected instead.
    if (auto* button = qobject_cast<QAbstractButton*>(toolbar->widgetForAction(original_))) {
        connect(button, &QAbstractButton::pressed, this, [this] { content_->model().setShowingOriginal(true); });
        connect(button, &QAbstractButton::released, this, [this] { content_->model().setShowingOriginal(false); });
    }
    // Installed on the application, the filter sees the key events of whichever child has the
    // focus, but also those of other windows, which eventFilter has to sort out.
    qApp->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == this && type == QEvent::WindowDeactivate) {
        // The release would go to another window.
        content_->model().setShowingOriginal(false);
    }
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease) {
        return QMainWindow::eventFilter(watched, event);
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    auto* key = static_cast<QKeyEvent*>(event);
    // Passed on untouched: events of objects that are not widgets, keys meant for another window,
    // whose own filter handles them, and a backslash typed into a line edit.
    if (!widget || widget->window() != this || key->key() != Qt::Key_Backslash ||
        qobject_cast<QLineEdit*>(widget) != nullptr) {
        return QMainWindow::eventFilter(watched, event);
    }
    // Held keys repeat press and release pairs; only the real ones count.
    if (!key->isAutoRepeat()) {
        content_->model().setShowingOriginal(type == QEvent::KeyPress);
    }
    // Auto-repeated events are swallowed too, so the focused widget sees nothing of a held
    // backslash.
    return true;
}

void MainWindow::quitApplication() {
    // Set before the windows are closed, because closeEvent reads it to choose its note and
    // closeIfExportWritten to decide how to go on.
    quitting = true;
    bool allClosed = true;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // close() returns false when closeEvent ignored the event. Deletion on close is deferred
        // to the event loop, so the pointers in the list stay valid during the loop.
        if (window->isVisible() && !window->close()) {
            allClosed = false;
        }
    }
    // With windows A and B both exporting, nothing ends yet. When A's file is written this runs
    // again, closes A and is refused by B; B's own finish runs it once more, and only then does
    // the program quit.
    if (allClosed) {
        quitting = false;
        QApplication::quit();
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!content_->model().isExporting()) {
        QMainWindow::closeEvent(event);
        return;
    }
    // Gone from the screen, the export would go on writing unseen, and a failure would
    // have no window left to say so.
    event->ignore();
    // Remembered for closeIfExportWritten, which repeats the close once isExporting turns false.
    closesAfterExport_ = true;
    PreviewArea* area = content_->previewArea();
    area->exportOverlay()->setAfterwardsNote(quitting ? QStringLiteral("Grelworks quits when the file is written.")
                                                      : QStringLiteral("The window closes when the file is written."));
    // The note changes the overlay's size, and refresh measures and centres it again.
    area->refresh();
}

void MainWindow::closeIfExportWritten() {
    const GrelModel& model = content_->model();
    // Runs at the start of an export as well as at its end, and for exports nobody tried to close
    // on; only a finished one with a close pending goes further.
    if (!closesAfterExport_ || model.isExporting()) {
        return;
    }
    closesAfterExport_ = false;
    content_->previewArea()->exportOverlay()->setAfterwardsNote(QString());
    if (model.errorMessage()) {
        // The file was not written: the window stays with the photo and its settings, for
        // another try once the message has been read.
        quitting = false;
        return;
    }
    if (quitting) {
        // This window is still visible, so quitApplication closes it along with the others;
        // isExporting is false now, and closeEvent lets it go.
        quitApplication();
    } else {
        close();
    }
}

void MainWindow::updateCommands() {
    const GrelActions actions = content_->actions();
    import_->setEnabled(static_cast<bool>(actions.importImage));
    export_->setEnabled(static_cast<bool>(actions.exportImage));
    updatePresetTicks();
}

void MainWindow::updatePresetTicks() {
    const GrelActions actions = content_->actions();
    // The record was fetched anew above, so the ticks show the state after a preset was applied,
    // undoing the toggle Qt made on the click.
    tickPresetItems(filterItems_, filterPresets, actions.applyFilter, actions.isFilterActive);
    tickPresetItems(filmItems_, filmSimulations, actions.applyFilm, actions.isFilmActive);
}

void MainWindow::reloadPhoto() {
    GrelModel& model = content_->model();
    // A window without a photo is left alone. The path is held in a local copy, which stays valid
    // whatever loadImage does to the model's source.
    if (const std::optional<std::filesystem::path> photo = model.sourceURL()) {
        model.loadImage(*photo);
    }
}

}  // namespace grel
