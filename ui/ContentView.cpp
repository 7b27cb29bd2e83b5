/*
 * Ties one window's model, preview, controls and shared settings together through Qt signals. A
 * photo enters through importImage(), which hands the chosen file to the model; the model's change
 * of source then updates the recent photos and announces that the commands may differ. Errors
 * travel the same way: the model's message opens an alert, and closing the alert clears the
 * message in the model.
 */
#include "ui/ContentView.h"

#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include "model/ChangeHooks.h"
#include "model/GrelModel.h"
#include "ui/AppSettings.h"
#include "ui/ControlsPanel.h"
#include "ui/ImageImporter.h"
#include "ui/PreviewArea.h"
#include "ui/QtSavePanel.h"

namespace grel {

// Members initialise in the order the header declares them, so model_ has to stay ahead of the
// hooks, preview and controls that receive it. The lambda reads model_ through photoFolder() and
// may run only once model_ is set.
ContentView::ContentView(GrelEngine engine, QWidget* parent)
    : QWidget(parent),
      model_(new GrelModel(std::move(engine), QtSavePanel::factoryFor(this, [this] { return photoFolder(); }), this)),
      hooks_(new GrelChangeHooks(model_, this)),
      settings_(AppSettings::shared()),
      preview_(new PreviewArea(model_, this)),
      controls_(new ControlsPanel(model_, settings_, this)) {
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Sunken);

    auto* controlsColumn = new QWidget(this);
    controlsColumn->setFixedWidth(controlsWidth);
    auto* column = new QVBoxLayout(controlsColumn);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(controls_);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Only the preview stretches. At the minimum width of 820 the controls keep their 300, leaving
    // 520 for the preview and divider.
    row->addWidget(preview_, 1);
    row->addWidget(divider);
    row->addWidget(controlsColumn);
    setMinimumSize(minimumContentSize);

    connect(preview_, &PreviewArea::importRequested, this, &ContentView::importImage);
    connect(model_, &GrelModel::errorMessageChanged, this, &ContentView::errorMessageChanged);
    // The load announces the photo's name before it stores the photo: look afterwards.
    connect(model_, &GrelModel::sourceURLChanged, this, &ContentView::commandsChanged, Qt::QueuedConnection);
    connect(model_, &GrelModel::isExportingChanged, this, &ContentView::commandsChanged);
    // Every photo this window shows goes to the top of File ▸ Open Recent.
    connect(model_, &GrelModel::sourceURLChanged, this, [this] {
        // A direct connection is enough here, since only the name is read, not the stored photo.
        if (const auto& photo = model_->sourceURL()) {
            settings_.addRecentPhoto(QFile::decodeName(photo->c_str()));
        }
    });
}

ContentView::~ContentView() = default;

GrelActions ContentView::actions() {
    GrelActions record;
    record.importImage = [this] { importImage(); };
    // The record is a snapshot: exportImage stays empty without a photo or during an export, so
    // callers need a new record after commandsChanged.
    if (model_->previewSource() && !model_->isExporting()) {
        record.exportImage = [model = model_] { model->startExport(); };
    }
    record.applyFilter = [model = model_](const FilterPreset& preset) { model->applyFilter(preset); };
    record.isFilterActive = [model = model_](const FilterPreset& preset) { return model->isFilterActive(preset); };
    record.applyFilm = [model = model_](const FilmSimulation& film) { model->applyFilm(film); };
    record.isFilmActive = [model = model_](const FilmSimulation& film) { return model->isFilmActive(film); };
    return record;
}

void ContentView::importImage() {
    if (isImporting_) {
        return;
    }
    // Turns away a second request that arrives while the chooser is still open.
    isImporting_ = true;
    const auto file = chooseImageFile(this, settings_.lastImportFolder());
    isImporting_ = false;
    if (file) {
        // Stored before loading, so the folder is remembered whatever becomes of the load.
        settings_.setLastImportFolder(QFile::decodeName(file->parent_path().c_str()));
        model_->loadImage(*file);
    }
}

QString ContentView::photoFolder() const {
    const auto& photo = model_->sourceURL();
    return photo ? QFile::decodeName(photo->parent_path().c_str()) : QString();
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The native window handle can be null before the first show, hence connecting here;
    // screenConnection_ keeps repeated shows from connecting twice.
    if (QWindow* window = this->window()->windowHandle(); window && !screenConnection_) {
        screenConnection_ = connect(window, &QWindow::screenChanged, this, &ContentView::followDisplayScale);
    }
    followDisplayScale();
}

void ContentView::followDisplayScale() {
    const double scale = window()->devicePixelRatioF();
    if (model_->displayScale() != scale) {
        model_->setDisplayScale(scale);
    }
    // Runs even when the scale is unchanged, for instance on a second show at 2.0.
    model_->refreshRegion();
}

void ContentView::errorMessageChanged() {
    const auto& message = model_->errorMessage();
    if (!message) {
        return;
    }
    // A further error while the alert is up replaces its text instead of stacking another box.
    if (alert_) {
        alert_->setText(*message);
        return;
    }
    alert_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Grelworks"), *message, QMessageBox::NoButton, this);
    alert_->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    // Deletion on close resets the QPointer alert_ to null, which lets the next error build a new
    // box.
    alert_->setAttribute(Qt::WA_DeleteOnClose);
    connect(alert_, &QMessageBox::finished, this, &ContentView::alertDismissed);
    // open() returns at once, so the dismissal is handled through finished.
    alert_->open();
}

void ContentView::alertDismissed() {
    if (model_->errorMessage()) {
        model_->setErrorMessage(std::nullopt);
    }
}

}  // namespace grel
