#include "ui/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QToolBar>

#include "ui/ContentView.h"
#include "ui/Icons.h"

namespace grel {

namespace {

QAction* command(const QString& title, const QList<QKeySequence>& shortcuts, QObject* parent) {
    auto* action = new QAction(title, parent);
    action->setShortcuts(shortcuts);
    return action;
}

QString menuTitle(std::string_view name) {
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace

MainWindow::MainWindow(GrelEngine engine, QWidget* parent)
    : QMainWindow(parent),
      content_(new ContentView(std::move(engine), this)),
      newWindow_(command(QStringLiteral("New Window"), {QKeySequence(QStringLiteral("Ctrl+N"))}, this)),
      import_(command(QStringLiteral("Import…"), {QKeySequence(QStringLiteral("Ctrl+I"))}, this)),
      export_(command(QStringLiteral("Export…"), {QKeySequence(QStringLiteral("Ctrl+E"))}, this)),
      closeWindow_(command(QStringLiteral("Close Window"), {QKeySequence(QStringLiteral("Ctrl+W"))}, this)),
      quit_(command(QStringLiteral("Quit"), {QKeySequence(QStringLiteral("Ctrl+Q"))}, this)),
      help_(command(QStringLiteral("Grelworks Help"),
                    {QKeySequence(QStringLiteral("Ctrl+?")), QKeySequence(Qt::Key_F1)}, this)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Grelworks"));
    setCentralWidget(content_);
    import_->setIcon(symbolIcon(QStringLiteral("square.and.arrow.down")));
    export_->setIcon(symbolIcon(QStringLiteral("square.and.arrow.up")));

    connect(newWindow_, &QAction::triggered, this, &MainWindow::newWindowRequested);
    connect(import_, &QAction::triggered, this, [this] {
        if (const auto importImage = content_->actions().importImage) {
            importImage();
        }
    });
    connect(export_, &QAction::triggered, this, [this] {
        if (const auto exportImage = content_->actions().exportImage) {
            exportImage();
        }
    });
    connect(closeWindow_, &QAction::triggered, this, &QWidget::close);
    connect(quit_, &QAction::triggered, qApp, [] {
        QApplication::closeAllWindows();
        QApplication::quit();
    });
    connect(help_, &QAction::triggered, this, &MainWindow::helpRequested);
    connect(content_, &ContentView::commandsChanged, this, &MainWindow::updateCommands);

    buildMenus();
    buildToolbar();
    updateCommands();
}

void MainWindow::buildMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
    file->addAction(newWindow_);
    file->addSeparator();
    file->addAction(import_);
    file->addAction(export_);
    file->addSeparator();
    file->addAction(closeWindow_);
    file->addAction(quit_);
    connect(file, &QMenu::aboutToShow, this, &MainWindow::updateCommands);

    filters_ = menuBar()->addMenu(QStringLiteral("Filters"));
    for (const FilterPreset& preset : filterPresets) {
        QAction* item = filters_->addAction(menuTitle(preset.name));
        item->setCheckable(true);
        connect(item, &QAction::triggered, this, [this, &preset] {
            if (const auto apply = content_->actions().applyFilter) {
                apply(preset);
            }
            // Choosing a ticked item applies it again; the tick follows the model, not
            // the toggle.
            updatePresetTicks();
        });
        filterItems_.push_back(item);
    }
    film_ = menuBar()->addMenu(QStringLiteral("Film"));
    for (const FilmSimulation& film : filmSimulations) {
        QAction* item = film_->addAction(menuTitle(film.name));
        item->setCheckable(true);
        connect(item, &QAction::triggered, this, [this, &film] {
            if (const auto apply = content_->actions().applyFilm) {
                apply(film);
            }
            updatePresetTicks();
        });
        filmItems_.push_back(item);
    }
    connect(filters_, &QMenu::aboutToShow, this, &MainWindow::updateCommands);
    connect(film_, &QMenu::aboutToShow, this, &MainWindow::updateCommands);

    QMenu* helpMenu = menuBar()->addMenu(QStringLiteral("Help"));
    helpMenu->addAction(help_);
}

void MainWindow::buildToolbar() {
    QToolBar* toolbar = addToolBar(QStringLiteral("Toolbar"));
    toolbar->setObjectName(QStringLiteral("mainToolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->toggleViewAction()->setEnabled(false);
    toolbar->addAction(import_);
    toolbar->addAction(export_);
}

void MainWindow::updateCommands() {
    const GrelActions actions = content_->actions();
    import_->setEnabled(static_cast<bool>(actions.importImage));
    export_->setEnabled(static_cast<bool>(actions.exportImage));
    updatePresetTicks();
}

void MainWindow::updatePresetTicks() {
    const GrelActions actions = content_->actions();
    for (std::size_t i = 0; i < filterItems_.size(); ++i) {
        filterItems_[i]->setEnabled(static_cast<bool>(actions.applyFilter));
        filterItems_[i]->setChecked(actions.isFilterActive && actions.isFilterActive(filterPresets[i]));
    }
    for (std::size_t i = 0; i < filmItems_.size(); ++i) {
        filmItems_[i]->setEnabled(static_cast<bool>(actions.applyFilm));
        filmItems_[i]->setChecked(actions.isFilmActive && actions.isFilmActive(filmSimulations[i]));
    }
}

}  // namespace grel
