/*
 * Holds the state of one open photo on the main thread and hands file reads, rendering and export
 * to pool threads through background::run. Jobs get copies of what they need, and a second
 * callback writes their results into the fields. A successful load raises loadGeneration_, so
 * preview and region results of an earlier photo are recognised and dropped. Preview and region
 * rendering each run one job at a time and remember that newer state is waiting. An edit changes
 * adjustments_ first and calls recordStep afterwards, so the history gets both the old and the new
 * record.
 */
#include "model/GrelModel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>
#include <stdexcept>

#include <QFile>

#include "model/Background.h"
#include "model/ExportFormatPicker.h"
#include "record/SettingsFile.h"
#include "render/Loading.h"

namespace grel {

namespace {
// The wait that folds a burst of changes into one preview render.
constexpr int previewDelayMilliseconds = 15;
// Pan centres are fractions of the photo's width and height, so 0.5 is the middle whatever the
// photo's size.
constexpr double fittedPanCenter = 0.5;

// Linux has no security-scoped file access: nothing is ever granted, so nothing needs
// ending. Kept so that a platform with such access control has one place to add it.
bool startAccessingSecurityScopedResource(const std::filesystem::path&)
{
    // With false returned here, accessedURL_ stays empty after each loadImage, and the stop call
    // there is not reached.
    return false;
}

void stopAccessingSecurityScopedResource(const std::filesystem::path&) {}

QString lastPathComponent(const std::filesystem::path& url)
{
    return QFile::decodeName(url.filename().native().c_str());
}

// Counted from the moment the job is handed to the pool until its file is written or
// given up, so an export still queued counts too.
std::atomic<int> exportsInProgress{0};

QString loadFailureMessage(const std::filesystem::path& url)
{
    return QStringLiteral("\u201C") + lastPathComponent(url) + QStringLiteral("\u201D couldn't be opened as an image.");
}
}  // namespace

GrelModel::GrelModel(GrelEngine engine, SavePanelFactory savePanels, QObject* parent)
    : QObject(parent), engine_(std::move(engine)), savePanels_(std::move(savePanels))
{
    // One firing per start: scheduleRender starts the timer again only when it is idle and no
    // computation runs.
    previewDelay_.setSingleShot(true);
    previewDelay_.setTimerType(Qt::PreciseTimer);
    previewDelay_.setInterval(previewDelayMilliseconds);
    connect(&previewDelay_, &QTimer::timeout, this, &GrelModel::startPreviewComputation);
}

GrelModel::~GrelModel() = default;

// --- change notification ---

template <class T>
bool GrelModel::store(T& field, const T& value, void (GrelModel::*changed)())
{
    if (field == value)
        return false;
    // The field is written before the signal, because directly connected slots run inside the emit
    // and read the new value through the getters.
    field = value;
    Q_EMIT(this->*changed)();
    return true;
}

namespace {

QString fromView(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A field's name in the menus: its row label, with the section's title where the label
// alone says little ("Grain Amount", "HDR Radius").
QString stepNameOf(const AdjustmentField& field)
{
    const bool generic = field.label == "Amount" || field.label == "Size" || field.label == "Radius";
    return generic ? fromView(field.section) + QLatin1Char(' ') + fromView(field.label) : fromView(field.label);
}

// The one field in which two records differ, or nothing.
const AdjustmentField* onlyChangedField(const Adjustments& a, const Adjustments& b)
{
    // Null means either no difference or more than one. setAdjustments calls this only after store
    // has found the records unequal, and gives the null case a general step name.
    const AdjustmentField* changed = nullptr;
    for (const AdjustmentField& field : adjustmentFields) {
        if (!(a.*field.member == b.*field.member)) {
            if (changed)
                return nullptr;
            changed = &field;
        }
    }
    return changed;
}

}  // namespace

void GrelModel::setAdjustments(const Adjustments& adjustments, const QString& stepName)
{
    // Copied before store overwrites the field; the history step needs the old record.
    const Adjustments before = adjustments_;
    if (!store(adjustments_, adjustments, &GrelModel::adjustmentsChanged))
        return;
    if (!stepName.isEmpty()) {
        recordStep(before, stepName);
    } else if (const AdjustmentField* field = onlyChangedField(before, adjustments_)) {
        recordStep(before, stepNameOf(*field), std::string(field->name));
    } else {
        recordStep(before, QStringLiteral("Change Settings"));
    }
}

// Call this after adjustments_ has been changed: the new side of the step is read from the field,
// not passed in. An empty burstField marks a step that belongs to no single field.
void GrelModel::recordStep(const Adjustments& before, const QString& name, const std::string& burstField)
{
    history_.record(before, adjustments_, name.toStdString(), burstField, EditHistory::Clock::now());
    Q_EMIT historyChanged();
}

QString GrelModel::undoTitle() const
{
    return canUndo() ? QStringLiteral("Undo ") + QString::fromStdString(history_.undoName()) : QStringLiteral("Undo");
}

QString GrelModel::redoTitle() const
{
    return canRedo() ? QStringLiteral("Redo ") + QString::fromStdString(history_.redoName()) : QStringLiteral("Redo");
}

void GrelModel::undo()
{
    // Writes through store rather than setAdjustments, which would record the undo itself as a new
    // step.
    if (const std::optional<Adjustments> earlier = history_.undo()) {
        store(adjustments_, *earlier, &GrelModel::adjustmentsChanged);
        Q_EMIT historyChanged();
    }
}

void GrelModel::redo()
{
    if (const std::optional<Adjustments> later = history_.redo()) {
        store(adjustments_, *later, &GrelModel::adjustmentsChanged);
        Q_EMIT historyChanged();
    }
}

void GrelModel::beginContinuousEdit()
{
    // The burst is closed before the hold begins, so the drag starts a step of its own instead of
    // joining earlier changes to the same field.
    history_.closeBurst();
    history_.setHeld(true);
}

void GrelModel::endContinuousEdit()
{
    history_.setHeld(false);
}

QString GrelModel::settingsText()
{
    try {
        return QString::fromStdString(formatSettings(adjustments_));
    } catch (const std::invalid_argument& e) {
        setErrorMessage(QString::fromUtf8(e.what()));
        return {};
    }
}

void GrelModel::pasteSettings(const QString& text)
{
    const SettingsReading reading = parseSettings(text.toStdString());
    if (!reading.adjustments) {
        setErrorMessage(QStringLiteral("The clipboard holds no settings that can be pasted. ") +
                        QString::fromStdString(reading.error));
        return;
    }
    setAdjustments(*reading.adjustments, QStringLiteral("Paste Settings"));
}

void GrelModel::loadSettings(const std::filesystem::path& file)
{
    const SettingsReading reading = readSettingsFile(file);
    if (!reading.adjustments) {
        setErrorMessage(QString::fromStdString(reading.error));
        return;
    }
    setAdjustments(*reading.adjustments, QStringLiteral("Load Settings"));
    // The record is already applied at this point. Warnings share errorMessage with real failures,
    // so a set message does not by itself mean that the file was refused.
    if (!reading.warnings.empty()) {
        QString message = QStringLiteral("\u201C") + lastPathComponent(file) +
                          QStringLiteral("\u201D was loaded; what this version doesn't know was ignored:");
        for (const std::string& warning : reading.warnings)
            message += QLatin1Char('\n') + QString::fromStdString(warning);
        setErrorMessage(message);
    }
}

bool GrelModel::saveSettings(const std::filesystem::path& file)
{
    // The returned optional holds the reason for a failure; an empty one means the file was
    // written.
    if (const std::optional<std::string> failure = writeSettingsFile(file, adjustments_)) {
        setErrorMessage(QString::fromStdString(*failure));
        return false;
    }
    return true;
}

void GrelModel::setErrorMessage(const std::optional<QString>& message)
{
    // Setting the same text again while it is still stored emits nothing. The message has to be
    // cleared on dismissal for a repeat of the same error to be announced.
    store(errorMessage_, message, &GrelModel::errorMessageChanged);
}

void GrelModel::setZoomLevel(double level)
{
    // Stores the level as given: the limit to 0...1 is applied in scrollZoom, not here. The region
    // is not refreshed either; that is left to whoever handles zoomLevelChanged.
    store(zoomLevel_, level, &GrelModel::zoomLevelChanged);
}

void GrelModel::setViewportSize(Size size)
{
    store(viewportSize_, size, &GrelModel::viewportSizeChanged);
}

void GrelModel::setDisplayScale(double scale)
{
    store(displayScale_, scale, &GrelModel::displayScaleChanged);
}

void GrelModel::setPreviewImage(const std::optional<BitmapImage>& image)
{
    store(previewImage_, image, &GrelModel::previewImageChanged);
}

void GrelModel::setHistogram(const std::vector<double>& histogram)
{
    store(histogram_, histogram, &GrelModel::histogramChanged);
}

void GrelModel::setSourceURL(const std::optional<std::filesystem::path>& url)
{
    store(sourceURL_, url, &GrelModel::sourceURLChanged);
}

void GrelModel::setIsExporting(bool exporting)
{
    store(isExporting_, exporting, &GrelModel::isExportingChanged);
}

void GrelModel::setPanCenter(Point center)
{
    // Does not clamp. panBy may store a centre beyond the allowed range, which refreshRegion then
    // pulls back while the view is magnified.
    store(panCenter_, center, &GrelModel::panCenterChanged);
}

void GrelModel::setRegionImage(const std::optional<BitmapImage>& image)
{
    store(regionImage_, image, &GrelModel::regionImageChanged);
}

void GrelModel::setRegionCenter(Point center)
{
    store(regionCenter_, center, &GrelModel::regionCenterChanged);
}

void GrelModel::setRegionScale(double scale)
{
    store(regionScale_, scale, &GrelModel::regionScaleChanged);
}

void GrelModel::setIsPanning(bool panning)
{
    store(isPanning_, panning, &GrelModel::isPanningChanged);
}

// --- loading ---

void GrelModel::loadImage(const std::filesystem::path& url)
{
    if (accessedURL_)
        stopAccessingSecurityScopedResource(*accessedURL_);
    accessedURL_ = startAccessingSecurityScopedResource(url) ? std::optional(url) : std::nullopt;

    // The first read of a file may hang (a stalled network mount) or take long (a slow
    // decoder), so it happens on a pool thread and the window keeps working meanwhile.
    // Each load is numbered; only the newest one's result is applied.
    const std::int64_t request = ++loadRequests_;
    // The job captures copies of the engine functions and the path, not `this`, so it does not
    // touch the model while it runs on the pool.
    background::run(
        this,
        [loadThumbnail = engine_.loadThumbnail, loadFullSource = engine_.loadFullSource, url] {
            LoadedPhoto photo;
            photo.thumbnail = loadThumbnail(url, Renderer::previewMaxPixelSize);
            // Without a thumbnail the load counts as failed, so the costly full read is skipped.
            // The reverse is allowed: a photo with a thumbnail but no full source still opens.
            if (photo.thumbnail)
                photo.fullSource = loadFullSource(url);
            return photo;
        },
        [this, request, url](LoadedPhoto photo) {
            // If load 1 returns after load 2 was started, 1 differs from loadRequests_ (2) and the
            // result is dropped. loadsApplied_ then stays behind, so isLoading() remains true
            // until load 2 comes back.
            if (request != loadRequests_)
                return;
            // Set before the result is applied, so slots called from applyLoadedPhoto already see
            // the load as finished. A failed load is counted here too, otherwise isLoading() would
            // stay true.
            loadsApplied_ = request;
            applyLoadedPhoto(url, std::move(photo));
        });
}

void GrelModel::applyLoadedPhoto(const std::filesystem::path& url, LoadedPhoto photo)
{
    // Returns before any photo field is touched, which is what keeps the previous photo on screen
    // and editable.
    if (!photo.thumbnail) {
        setErrorMessage(loadFailureMessage(url));
        return;
    }
    setSourceURL(url);
    previewSource_ = std::move(photo.thumbnail->image);
    // Shown as viewers show such a file, as far as it decodes, and said so.
    store(damageNotice_,
          photo.thumbnail->damage ? std::optional(QStringLiteral("This file is damaged: part of the picture is missing."))
                                  : std::nullopt,
          &GrelModel::damageNoticeChanged);
    if (engine_.forgetRegions)
        engine_.forgetRegions();
    fullSource_ = std::move(photo.fullSource);
    if (fullSource_) {
        const Rect extent = fullSource_->extent();
        fullSize_ = {extent.width, extent.height};
    } else {
        // A zero size goes with the missing full source, so the size of the previous photo cannot
        // linger in viewGeometry().
        fullSize_ = {0, 0};
    }
    setZoomLevel(0);
    setPanCenter({fittedPanCenter, fittedPanCenter});
    if (regionImage_)
        setRegionImage(std::nullopt);
    // Must come before startOriginalPreview and scheduleRender, which both take the current
    // number. Work begun for the previous photo carries the old number and fails the comparison
    // when it returns. previewImage_ is not cleared, so the old picture stays until the first
    // render of the new photo arrives.
    ++loadGeneration_;
    sourceUnreadableReported_ = false;
    store(originalPreview_, std::optional<BitmapImage>(), &GrelModel::originalPreviewChanged);
    startOriginalPreview();
    scheduleRender();
}

// --- before and after ---

void GrelModel::startOriginalPreview()
{
    if (!previewSource_ || !engine_.renderOriginalPreview)
        return;
    background::run(
        this, [render = engine_.renderOriginalPreview, source = *previewSource_] { return render(source); },
        [this, generation = loadGeneration_](std::optional<BitmapImage> image) {
            if (generation == loadGeneration_)
                store(originalPreview_, image, &GrelModel::originalPreviewChanged);
        });
}

void GrelModel::setShowingOriginal(bool showing)
{
    // The fitted view needs no new render, as shownPreviewImage merely picks the other picture. A
    // magnified view does, because its region was rendered for one of the two modes.
    if (store(isShowingOriginal_, showing, &GrelModel::isShowingOriginalChanged))
        refreshRegion();
}

const std::optional<BitmapImage>& GrelModel::shownPreviewImage() const
{
    // Falls back to the converted preview while the original is still being rendered. The result
    // refers to a member, so its content changes with the next store to that picture.
    return isShowingOriginal_ && originalPreview_ ? originalPreview_ : previewImage_;
}

// --- preview rendering ---

void GrelModel::scheduleRender()
{
    // Only raises a flag on the job. A computation already running is not interrupted, and its
    // result may still be shown.
    if (renderTask_)
        renderTask_->cancel();
    if (!previewSource_)
        return;
    renderTask_ = std::make_shared<PreviewRenderJob>(*previewSource_, adjustments_, loadGeneration_);
    // While a computation runs, the new record waits for it instead.
    if (!previewDelay_.isActive() && !previewComputing_)
        previewDelay_.start();
    refreshRegion();
}

void GrelModel::startPreviewComputation()
{
    std::shared_ptr<PreviewRenderJob> job = renderTask_;
    // The timer and the completion callback both lead here. The started flag keeps one job from
    // being computed twice, and previewComputing_ keeps two jobs from overlapping.
    if (!job || job->hasStarted() || previewComputing_)
        return;
    job->markStarted();
    previewComputing_ = true;
    background::run(
        this, [render = engine_.renderPreview, source = job->source(), adjustments = job->adjustments()] {
            return render(source, adjustments);
        },
        [this, job](std::optional<RenderResult> result) {
            previewComputing_ = false;
            // Superseded while it ran, it is still newer than the picture on screen (one
            // computation at a time, so results arrive in order): shown, unless it
            // belongs to the previous photo.
            if (result && job->generation() == loadGeneration_) {
                setPreviewImage(result->image);
                setHistogram(result->histogram);
            }
            // Changes that came in meanwhile render at once, with the newest record: the
            // hand is still moving, and the wait has folded them already.
            if (renderTask_ != job && !renderTask_->hasStarted()) {
                // previewComputing_ is already false when the two setters above emit, so a slot
                // that calls scheduleRender may have started the timer. It is stopped because the
                // computation begins right now.
                previewDelay_.stop();
                startPreviewComputation();
            }
        });
}

void GrelModel::applyAutoLevels()
{
    if (!previewSource_)
        return;
    background::run(
        this,
        [levels = engine_.autoLevels, source = *previewSource_, adjustments = adjustments_] {
            return levels(source, adjustments, Renderer::autoClipFraction);
        },
        [this](std::optional<std::pair<double, double>> points) {
            if (!points)
                return;
            // Taken when the points arrive, not when they were asked for, so edits made in between
            // are not part of this step. Both point writes lie between this copy and recordStep
            // and are undone together.
            const Adjustments before = adjustments_;
            adjustments_.blackPoint = points->first;
            Q_EMIT adjustmentsChanged();
            adjustments_.whitePoint = points->second;
            Q_EMIT adjustmentsChanged();
            recordStep(before, QStringLiteral("Auto"));
        });
}

// --- presets ---

void GrelModel::applyFilter(const FilterPreset& preset)
{
    const Adjustments before = adjustments_;
    // Assigned directly rather than through setAdjustments, which would return early, without
    // signal or step, if the preset changed nothing.
    adjustments_ = applyingFilter(adjustments_, preset);
    Q_EMIT adjustmentsChanged();
    recordStep(before, fromView(preset.name));
}

bool GrelModel::isFilterActive(const FilterPreset& preset) const
{
    return filterMatches(adjustments_, preset);
}

void GrelModel::applyFilm(const FilmSimulation& film)
{
    setAdjustments(mergedFilmLook(adjustments_, film), fromView(film.name));
}

bool GrelModel::isFilmActive(const FilmSimulation& film) const
{
    return filmMatches(adjustments_, film);
}

void GrelModel::applyUserPreset(const UserPreset& preset)
{
    setAdjustments(preset.look, QString::fromStdString(preset.name));
}

bool GrelModel::isUserPresetActive(const UserPreset& preset) const
{
    // Compares whole records, so changing any one setting after applying the preset makes it
    // inactive.
    return adjustments_ == preset.look;
}

// --- zoom and pan ---

ViewGeometry GrelModel::viewGeometry() const
{
    // Built afresh from the current fields at each call, so scales and clamping follow a zoom
    // change at once. Callers that need the old value must read it before they write.
    return {fullSize_, fullSource_.has_value(), viewportSize_, displayScale_, zoomLevel_};
}

double GrelModel::fitScale() const
{
    return viewGeometry().fitScale();
}

bool GrelModel::isZoomable() const
{
    return viewGeometry().isZoomable();
}

double GrelModel::effectiveScale() const
{
    return viewGeometry().effectiveScale();
}

Point GrelModel::clampedPanCenter(double x, double y) const
{
    return viewGeometry().clampedPanCenter({x, y});
}

void GrelModel::scrollZoom(double delta, double offsetX, double offsetY)
{
    if (!isZoomable())
        return;
    // At an end of the range the clamped level equals the current one: at 1.0, a delta of 0.06
    // gives 1.0 again. The early return then keeps the wheel from shifting the pan centre.
    const double level = std::clamp(zoomLevel_ + delta, 0.0, 1.0);
    if (level == zoomLevel_)
        return;
    // Scale and centre are read before setZoomLevel, since effectiveScale() depends on the level.
    const double oldScale = effectiveScale();
    const Point center = panCenter_;
    setZoomLevel(level);
    const double newScale = effectiveScale();
    Point target{fittedPanCenter, fittedPanCenter};
    if (zoomLevel_ > magnifiedZoomLevel) {
        // Keeps the photo point under the pointer where it was.
        const double k = (1 / oldScale - 1 / newScale) * displayScale_;
        target = clampedPanCenter(center.x + offsetX * k / fullSize_.width, center.y + offsetY * k / fullSize_.height);
    }
    setPanCenter(target);
}

void GrelModel::zoomToFit()
{
    setZoomLevel(0);
    setPanCenter({fittedPanCenter, fittedPanCenter});
}

void GrelModel::beginPan()
{
    // Called again with each drag change, so only the first call may store the start; overwriting
    // it would make panBy add the total translation repeatedly.
    if (!panStart_)
        panStart_ = panCenter_;
    setIsPanning(true);
}

void GrelModel::panBy(double translationX, double translationY)
{
    if (!isZoomable() || zoomLevel_ <= magnifiedZoomLevel || !panStart_)
        return;
    // Dragging right moves the centre left. At scale 1 and displayScale_ 1, a drag of 200 points
    // over a photo 4000 pixels wide lowers x by 0.05.
    const double s = effectiveScale();
    // From the drag's start and its total translation, so the number of events does not matter.
    setPanCenter({panStart_->x - translationX * displayScale_ / (s * fullSize_.width),
                  panStart_->y - translationY * displayScale_ / (s * fullSize_.height)});
    refreshRegion();
}

void GrelModel::endPan()
{
    // Clearing the start lets the next beginPan take a new one, and makes panBy do nothing until
    // then.
    panStart_.reset();
    setIsPanning(false);
}

// --- region rendering ---

void GrelModel::refreshRegion()
{
    if (viewGeometry().isMagnified()) {
        // Clamped first, because visibleRegion reads panCenter_ for the rectangle to render.
        setPanCenter(clampedPanCenter(panCenter_));
        // However many refreshes arrive during a render, they leave one pending flag.
        // publishRegion then starts a single new render from the state at that time.
        if (regionRenderInFlight_)
            regionRenderPending_ = true;
        else
            startRegionRender();
        return;
    }
    // The view is no longer magnified, so the sharp region goes. A render still running is not
    // stopped; publishRegion discards its image if the view is still unmagnified then.
    if (regionImage_)
        setRegionImage(std::nullopt);
    regionRenderPending_ = false;
}

std::optional<RegionRequest> GrelModel::visibleRegion() const
{
    return viewGeometry().visibleRegion(panCenter_);
}

void GrelModel::startRegionRender()
{
    if (!fullSource_)
        return;
    const std::optional<RegionRequest> request = visibleRegion();
    if (!request)
        return;
    // Decided here on the main thread, so the job does not read the model. An engine without
    // renderOriginalRegion shows the converted region instead.
    const bool original = isShowingOriginal_ && engine_.renderOriginalRegion;
    regionRenderInFlight_ = true;
    regionRenderPending_ = false;
    const double scale = regionRenderScale(request->rect, effectiveScale());
    const std::int64_t generation = loadGeneration_;
    background::run(
        this,
        [render = engine_.renderRegion, renderOriginal = engine_.renderOriginalRegion, original,
         source = *fullSource_, adjustments = adjustments_, rect = request->rect, scale] {
            std::optional<BitmapImage> image =
                original ? renderOriginal(source, rect, scale) : render(source, adjustments, rect, scale);
            // No image can also mean a rectangle without a whole pixel, so the source is asked
            // whether reading failed before the user is told so.
            const bool unreadable = !image && source.sourceReadFailed();
            return std::pair(std::move(image), unreadable);
        },
        [this, generation, request = *request, scale](std::pair<std::optional<BitmapImage>, bool> outcome) {
            publishRegion(generation, request, scale, std::move(outcome.first), outcome.second);
        });
}

void GrelModel::publishRegion(std::int64_t generation, const RegionRequest& request, double scale,
                              std::optional<BitmapImage> image, bool sourceUnreadable)
{
    // Cleared whatever the outcome, even for an old photo. Otherwise the refreshRegion at the end
    // would only set the pending flag again and no further region would be rendered.
    regionRenderInFlight_ = false;
    // The file has gone or changed since the load: the fitted preview stays, and the user
    // hears why the magnified view shows nothing sharper, once per photo.
    if (sourceUnreadable && generation == loadGeneration_ && !sourceUnreadableReported_) {
        sourceUnreadableReported_ = true;
        setErrorMessage(QString::fromUtf8(ExportError(ExportError::unreadableSource).what()));
    }
    if (generation == loadGeneration_ && viewGeometry().isMagnified() && image) {
        // The centre and scale are those of the request, not of the current view.
        // regionDisplayTransform compares them with the present pan centre and zoom to place the
        // image while the view has moved on.
        setRegionImage(std::move(image));
        setRegionCenter(request.center);
        setRegionScale(scale);
    }
    if (regionRenderPending_)
        refreshRegion();
}

RegionPlacement GrelModel::regionDisplayTransform() const
{
    return viewGeometry().regionDisplayTransform(panCenter_, regionCenter_, regionScale_);
}

// --- export ---

int GrelModel::exportsBeingWritten()
{
    return exportsInProgress.load();
}

void GrelModel::setSavePanelFactory(SavePanelFactory factory)
{
    savePanels_ = std::move(factory);
}

void GrelModel::startExport()
{
    if (!sourceURL_)
        return;
    // A copy, because a load may finish while the panel is open and replace sourceURL_; the
    // suggested name and the exported photo stay the same one.
    const std::filesystem::path source = *sourceURL_;
    if (isExporting_ || !savePanels_)
        return;
    const std::unique_ptr<SavePanel> panel = savePanels_();
    if (!panel)
        return;
    panel->setNameFieldStringValue(deletingPathExtension(lastPathComponent(source)) + QStringLiteral("-grel"));
    const ExportFormatPicker picker(*panel);
    if (!panel->runModal())
        return;
    const std::optional<std::filesystem::path> destination = panel->url();
    if (!destination)
        return;
    // The panel has made the name and the choice agree; a location that names one of the
    // formats still decides, so a file's data never contradicts its name. The name is
    // not changed here: the panel asked about replacing a file under that name only.
    const ExportFormat* named = formatNamedBy(lastPathComponent(*destination));
    const FileType type = (named ? *named : picker.selectedFormat()).type;
    const ExportOptions options = picker.optionsFor(type);
    // Taken after the panel has closed and copied for the job, so later edits do not reach the
    // export.
    const Adjustments adjustments = adjustments_;
    setIsExporting(true);
    ++exportsInProgress;
    background::run(
        this,
        [write = engine_.exportImage, source, adjustments, destination = *destination,
         type, options]() -> std::optional<QString> {
            // The destructor lowers the count on each way out of the job, including both catch
            // branches. It does so on the pool thread, so the count falls even if the model is
            // gone and the callback below does not run.
            struct Written {
                ~Written() { --exportsInProgress; }
            } written;
            // Errors are turned into text here, since the message can only be shown from the main
            // thread.
            try {
                write(source, adjustments, destination, type, options);
                return std::nullopt;
            } catch (const std::exception& error) {
                return QString::fromUtf8(error.what());
            } catch (...) {
                return QStringLiteral("The export failed.");
            }
        },
        [this](std::optional<QString> failure) {
            setIsExporting(false);
            if (failure)
                setErrorMessage(failure);
        });
}

}  // namespace grel
