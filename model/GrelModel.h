#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include "record/Adjustments.h"
#include "model/EditHistory.h"
#include "model/GrelEngine.h"
#include "record/Presets.h"
#include "record/UserPresets.h"
#include "model/SavePanel.h"
#include "model/ViewGeometry.h"
#include "render/Bitmap.h"
#include "render/Image.h"

namespace grel {

// A preview render: the source, the record and the photo's load generation it was
// started with, and its cancelled flag, raised when a newer record supersedes it.
// Touched on the main thread only; the background computation gets copies.
class PreviewRenderJob {
public:
    PreviewRenderJob(Image source, const Adjustments& adjustments, std::int64_t generation)
        : source_(std::move(source)), adjustments_(adjustments), generation_(generation)
    {
    }

    const Image& source() const { return source_; }
    const Adjustments& adjustments() const { return adjustments_; }
    std::int64_t generation() const { return generation_; }
    bool isCancelled() const { return cancelled_; }
    void cancel() { cancelled_ = true; }
    bool hasStarted() const { return started_; }
    void markStarted() { started_ = true; }

private:
    Image source_;
    Adjustments adjustments_;
    std::int64_t generation_;
    bool cancelled_ = false;
    bool started_ = false;
};

// The editing model of one main window: the photo, the adjustments, the published
// preview and histogram, zoom and pan, the full-resolution region of a magnified view,
// the export and the error text. It alone starts background work.
//
// Threads: create, call and destroy it on the main (GUI) thread; a QCoreApplication
// must exist. Background results come back through queued calls and are dropped when
// the model is gone by then (an export that is writing still finishes its file).
//
// Observation: every observed field has a change signal. A write of a value equal to
// the stored one (exact equality; Adjustments by its own ==, images by identity) stores
// silently; any other write stores and emits once. Exceptions: applyAutoLevels' two
// point writes and applyFilter emit adjustmentsChanged even when nothing changed.
//
// What the window wires up (or let GrelChangeHooks in model/ChangeHooks.h do it):
//   adjustmentsChanged, when the record differs from the last one seen -> scheduleRender()
//   zoomLevelChanged, viewportSizeChanged                               -> refreshRegion()
//   screen scale known or changed -> setDisplayScale(scale), then refreshRegion()
//   preview area resized          -> setViewportSize(size)
//   drag change                   -> beginPan(), then panBy(tx, ty); drag end -> endPan()
//   wheel                         -> scrollZoom(deltaY * (precise ? 0.004 : 0.06), x, y)
//   Fit -> zoomToFit(); 1:1 -> setZoomLevel(1); alert dismissed -> setErrorMessage({})
// Run the hooks after the current event has been handled (a queued connection): an
// operation such as scrollZoom writes several fields, and the hooks must see all of
// them.
class GrelModel : public QObject {
    Q_OBJECT

public:
    explicit GrelModel(GrelEngine engine = GrelEngine::standard(), SavePanelFactory savePanels = {},
                       QObject* parent = nullptr);
    ~GrelModel() override;

    // --- observed fields ---
    const Adjustments& adjustments() const { return adjustments_; }
    // Stores the record as one undoable step named `stepName`; without a name, a change
    // of one field is named after it ("Contrast") and joins a burst of changes to it.
    void setAdjustments(const Adjustments& adjustments, const QString& stepName = {});
    const std::optional<BitmapImage>& previewImage() const { return previewImage_; }
    const std::vector<double>& histogram() const { return histogram_; }  // always 256 values
    const std::optional<std::filesystem::path>& sourceURL() const { return sourceURL_; }
    bool isExporting() const { return isExporting_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    void setErrorMessage(const std::optional<QString>& message);
    // Said in the window, without an alert, while the photo shown is from a damaged file.
    const std::optional<QString>& damageNotice() const { return damageNotice_; }
    double zoomLevel() const { return zoomLevel_; }
    void setZoomLevel(double level);
    Point panCenter() const { return panCenter_; }
    const std::optional<BitmapImage>& regionImage() const { return regionImage_; }
    Point regionCenter() const { return regionCenter_; }
    double regionScale() const { return regionScale_; }
    bool isPanning() const { return isPanning_; }
    Size viewportSize() const { return viewportSize_; }
    void setViewportSize(Size size);
    double displayScale() const { return displayScale_; }
    void setDisplayScale(double scale);
    // Before and after: while on, the window shows the photo unconverted, fitted and
    // magnified alike. The converted preview and its histogram stay published.
    bool isShowingOriginal() const { return isShowingOriginal_; }
    void setShowingOriginal(bool showing);
    // The picture the fitted view shows: the unconverted one while showing the original
    // (once it has been rendered for this photo), otherwise previewImage.
    const std::optional<BitmapImage>& shownPreviewImage() const;

    // --- plain fields (no signals) ---
    const std::optional<Image>& fullSource() const { return fullSource_; }
    Size fullSize() const { return fullSize_; }
    bool regionRenderInFlight() const { return regionRenderInFlight_; }
    bool regionRenderPending() const { return regionRenderPending_; }
    std::int64_t loadGeneration() const { return loadGeneration_; }
    const std::optional<Point>& panStart() const { return panStart_; }
    const std::optional<Image>& previewSource() const { return previewSource_; }
    // The most recently started preview render, kept to cancel it.
    const std::shared_ptr<PreviewRenderJob>& renderTask() const { return renderTask_; }
    const std::optional<std::filesystem::path>& accessedURL() const { return accessedURL_; }

    // --- loading and rendering ---
    // Loads the photo in the background and returns at once; the current photo stays
    // until the result comes back on the main thread. On failure sets errorMessage and
    // keeps the previous photo. A newer load supersedes one still pending: only the
    // newest is applied.
    void loadImage(const std::filesystem::path& url);
    // A load has been started and its result not applied yet.
    bool isLoading() const { return loadRequests_ != loadsApplied_; }
    // Asks for a preview of the current record and for a region refresh. The preview is
    // throttled, not debounced: from idle, its computation starts 15 ms after the first
    // change, with the record current then, so a burst within the wait computes once;
    // changes made while a computation runs start the next one, with the newest record,
    // as soon as it has come back, so a continuous drag shows a new picture after every
    // computation. Records superseded before their computation started are never
    // computed; the last record is always rendered last.
    void scheduleRender();
    // Sets the black and white points from the preview, in the background.
    void applyAutoLevels();

    // --- presets (the menus' calls) ---
    // The mixer of the preset as one in-place edit; always emits adjustmentsChanged.
    void applyFilter(const FilterPreset& preset);
    bool isFilterActive(const FilterPreset& preset) const;
    // The film's look with the current vignette and HDR settings, as one assignment.
    void applyFilm(const FilmSimulation& film);
    bool isFilmActive(const FilmSimulation& film) const;

    // The user's own presets: a whole record each, applied as one step under its name.
    void applyUserPreset(const UserPreset& preset);
    bool isUserPresetActive(const UserPreset& preset) const;

    // --- undo and redo of the record (kept across photo loads) ---
    bool canUndo() const { return history_.canUndo(); }
    bool canRedo() const { return history_.canRedo(); }
    // "Undo Contrast", "Redo Kodak Tri-X 400"; plain "Undo" and "Redo" when there is none.
    QString undoTitle() const;
    QString redoTitle() const;
    void undo();
    void redo();
    // A slider drag: its changes are one step however long the pointer pauses.
    void beginContinuousEdit();
    void endContinuousEdit();

    // --- settings as text and files ---
    // The record as settings text, for the clipboard; empty (with errorMessage set) when
    // a field is not a finite number.
    QString settingsText();
    // Applies settings text as one step; otherwise sets errorMessage saying why not.
    void pasteSettings(const QString& text);
    // Reads and applies a settings file as one step; a refusal, or members that were
    // skipped, go to errorMessage.
    void loadSettings(const std::filesystem::path& file);
    // Writes the record; a failure goes to errorMessage. True when written.
    bool saveSettings(const std::filesystem::path& file);

    // --- zoom and pan ---
    ViewGeometry viewGeometry() const;
    double fitScale() const;
    bool isZoomable() const;
    double effectiveScale() const;
    Point clampedPanCenter(double x, double y) const;
    Point clampedPanCenter(Point center) const { return clampedPanCenter(center.x, center.y); }
    // Zooms by `delta` about the pointer, `offsetX`/`offsetY` points from the area's centre.
    void scrollZoom(double delta, double offsetX, double offsetY);
    void zoomToFit();
    void beginPan();
    // `translationX`/`translationY`: the drag's total translation in points since it began.
    void panBy(double translationX, double translationY);
    void endPan();

    // --- the magnified view's full-resolution region ---
    void refreshRegion();
    std::optional<RegionRequest> visibleRegion() const;
    void startRegionRender();
    RegionPlacement regionDisplayTransform() const;

    // --- export ---
    // Asks for a destination with a save panel and writes the file in the background.
    // Returns when the panel has closed (and the export job, if any, has started).
    void startExport();
    void setSavePanelFactory(SavePanelFactory factory);
    // How many exports of all models are still writing their files: a program about to
    // end waits for them, while the other background work can be dropped.
    static int exportsBeingWritten();

Q_SIGNALS:
    void adjustmentsChanged();
    // What undo and redo would do changed.
    void historyChanged();
    void previewImageChanged();
    void histogramChanged();
    void sourceURLChanged();
    void isExportingChanged();
    void errorMessageChanged();
    void damageNoticeChanged();
    void zoomLevelChanged();
    void panCenterChanged();
    void regionImageChanged();
    void regionCenterChanged();
    void regionScaleChanged();
    void isPanningChanged();
    void viewportSizeChanged();
    void displayScaleChanged();
    void isShowingOriginalChanged();
    // The unconverted picture of the photo arrived (it is rendered once per load).
    void originalPreviewChanged();

private:
    // Stores `value` and emits `changed` unless it equals the stored one; true when stored.
    template <class T>
    bool store(T& field, const T& value, void (GrelModel::*changed)());
    void setPreviewImage(const std::optional<BitmapImage>& image);
    void setHistogram(const std::vector<double>& histogram);
    void setSourceURL(const std::optional<std::filesystem::path>& url);
    void setIsExporting(bool exporting);
    void setPanCenter(Point center);
    void setRegionImage(const std::optional<BitmapImage>& image);
    void setRegionCenter(Point center);
    void setRegionScale(double scale);
    void setIsPanning(bool panning);

    // What a load read from the file, on a pool thread.
    struct LoadedPhoto {
        std::optional<Renderer::Thumbnail> thumbnail;
        std::optional<Image> fullSource;
    };
    void applyLoadedPhoto(const std::filesystem::path& url, LoadedPhoto photo);
    void startPreviewComputation();
    // Records the change from `before` to the current record as a step.
    void recordStep(const Adjustments& before, const QString& name, const std::string& burstField = {});
    void publishRegion(std::int64_t generation, const RegionRequest& request, double scale,
                       std::optional<BitmapImage> image, bool sourceUnreadable);
    void startOriginalPreview();

    GrelEngine engine_;
    SavePanelFactory savePanels_;

    Adjustments adjustments_;
    std::optional<BitmapImage> previewImage_;
    std::vector<double> histogram_ = std::vector<double>(256, 0.0);
    std::optional<std::filesystem::path> sourceURL_;
    bool isExporting_ = false;
    std::optional<QString> errorMessage_;
    std::optional<QString> damageNotice_;
    double zoomLevel_ = 0.0;
    Point panCenter_{0.5, 0.5};
    std::optional<BitmapImage> regionImage_;
    Point regionCenter_{0, 0};
    double regionScale_ = 1.0;
    bool isPanning_ = false;
    Size viewportSize_{0, 0};
    double displayScale_ = 1.0;
    bool isShowingOriginal_ = false;
    std::optional<BitmapImage> originalPreview_;
    std::optional<Image> fullSource_;
    Size fullSize_{0, 0};
    bool regionRenderInFlight_ = false;
    bool regionRenderPending_ = false;
    std::int64_t loadGeneration_ = 0;
    bool sourceUnreadableReported_ = false;
    std::optional<Point> panStart_;
    std::optional<Image> previewSource_;
    std::shared_ptr<PreviewRenderJob> renderTask_;
    std::optional<std::filesystem::path> accessedURL_;
    // Loads started, and the number of the one applied last: equal when none is pending.
    std::int64_t loadRequests_ = 0;
    std::int64_t loadsApplied_ = 0;

    EditHistory history_;

    // The 15 ms wait from the first change after an idle spell. Later changes do not
    // restart it, so a stream of changes cannot hold the preview back.
    QTimer previewDelay_;
    // One preview computation runs at a time: a second one would only share the cores
    // with the first and delay both.
    bool previewComputing_ = false;
};

}  // namespace grel
