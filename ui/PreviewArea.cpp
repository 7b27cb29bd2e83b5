#include "ui/PreviewArea.h"

#include <algorithm>
#include <cmath>

#include <QDragEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>

#include "model/GrelModel.h"
#include "ui/BitmapQImage.h"
#include "ui/EmptyStateView.h"
#include "ui/ImageImporter.h"
#include "ui/ScrollWheelCapture.h"
#include "ui/TranslucentPanel.h"
#include "ui/ZoomBar.h"

namespace grel {

namespace {

// Wheel steps of the zoom level: per pixel of a precise device, per line of a wheel.
constexpr double preciseZoomPerUnit = 0.004;
constexpr double lineZoomPerUnit = 0.06;

constexpr int zoomBarClearance = 12;
constexpr qreal dropHighlightInset = 8;
constexpr qreal dropHighlightRadius = 12;
constexpr qreal dropHighlightStroke = 3;

// The largest rectangle of the bitmap's aspect ratio inside `bounds`, centred in it.
QRectF fittedRect(const QRectF& bounds, QSizeF size) {
    if (bounds.width() <= 0 || bounds.height() <= 0 || size.isEmpty()) {
        return {};
    }
    size.scale(bounds.size(), Qt::KeepAspectRatio);
    QRectF fitted(QPointF(), size);
    fitted.moveCenter(bounds.center());
    return fitted;
}

// The file a dropped or picked URL names. A URL that is not a local file is passed on
// as its text, so the load fails with its name instead of opening an unrelated path.
std::filesystem::path droppedPath(const QUrl& url) {
    return url.isLocalFile() ? urlPath(url) : localPath(url.toString());
}

// The nearest position on the device pixel grid: an image drawn there at its own
// density lands pixel for pixel, without being resampled.
QPointF snappedToDevicePixels(QPointF point, qreal devicePixelRatio) {
    return {std::round(point.x() * devicePixelRatio) / devicePixelRatio,
            std::round(point.y() * devicePixelRatio) / devicePixelRatio};
}

// How long the picture must stay the same before its finer scaled copy is made.
constexpr int fittedRefineDelayMilliseconds = 80;

// The preview at `size` device pixels, in the screen's own pixel format. Area averaging
// (`finest`) is the best Qt offers but costs several times a bilinear filter: a new
// picture is shown filtered bilinearly at once and refined once the pictures stop
// coming, so a drag's stream of previews is never held up by it.
QImage scaledFittedPreview(const BitmapImage& preview, QSize size, bool finest) {
    const QImage source = qImageFromBitmap(preview).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (finest) {
        return source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    QImage scaled(size, QImage::Format_ARGB32_Premultiplied);
    scaled.fill(Qt::transparent);
    QPainter painter(&scaled);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QRectF(QPointF(), QSizeF(size)), source);
    return scaled;
}

// Below this difference from 1 the region's display ratio counts as unscaled.
constexpr double unscaledRatioTolerance = 1e-9;

}  // namespace

PreviewArea::PreviewArea(GrelModel* model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      emptyState_(new EmptyStateView(this)),
      exportOverlay_(new ExportOverlay(this)),
      damageNotice_(new NoticeBanner(this)),
      zoomBar_(new ZoomBar(model, this)),
      wheelCapture_(new ScrollWheelCapture(this, [this](double deltaY, bool precise, QPointF point) {
          model_->scrollZoom(deltaY * (precise ? preciseZoomPerUnit : lineZoomPerUnit), point.x(), point.y());
      })) {
    setAcceptDrops(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(1, 1);
    zoomBar_->setCursor(Qt::ArrowCursor);

    connect(emptyState_, &EmptyStateView::importRequested, this, &PreviewArea::importRequested);
    for (auto changed : {&GrelModel::previewImageChanged, &GrelModel::regionImageChanged,
                         &GrelModel::regionCenterChanged, &GrelModel::regionScaleChanged,
                         &GrelModel::panCenterChanged, &GrelModel::zoomLevelChanged, &GrelModel::isPanningChanged,
                         &GrelModel::isExportingChanged, &GrelModel::sourceURLChanged, &GrelModel::damageNoticeChanged,
                         &GrelModel::viewportSizeChanged, &GrelModel::displayScaleChanged,
                         &GrelModel::isShowingOriginalChanged, &GrelModel::originalPreviewChanged}) {
        connect(model_, changed, this, &PreviewArea::scheduleRefresh);
    }
    refreshTimer_.setSingleShot(true);
    refreshTimer_.setInterval(0);
    connect(&refreshTimer_, &QTimer::timeout, this, &PreviewArea::refresh);
    refineTimer_.setSingleShot(true);
    refineTimer_.setInterval(fittedRefineDelayMilliseconds);
    connect(&refineTimer_, &QTimer::timeout, this, &PreviewArea::refineFittedPreview);
    refresh();
}

PreviewArea::~PreviewArea() = default;

bool PreviewArea::showsRegion() const {
    const bool zoomed = model_->isZoomable() && model_->zoomLevel() > magnifiedZoomLevel;
    return zoomed && model_->regionImage().has_value();
}

QRectF PreviewArea::fittedPreviewRect() const {
    const auto& preview = model_->shownPreviewImage();
    if (!preview) {
        return {};
    }
    const QRectF bounds = QRectF(rect()).adjusted(imageMargin, imageMargin, -imageMargin, -imageMargin);
    return fittedRect(bounds, QSizeF(preview->width(), preview->height()));
}

void PreviewArea::refresh() {
    emptyState_->setVisible(!showsRegion() && !model_->shownPreviewImage());
    exportOverlay_->setVisible(model_->isExporting());
    damageNotice_->setText(model_->damageNotice().value_or(QString()));
    damageNotice_->setVisible(model_->damageNotice().has_value());
    zoomBar_->setVisible(model_->previewSource().has_value());
    placeFloatingLayers();
    updateCursor();
    update();
}

void PreviewArea::placeFloatingLayers() {
    const QRect area = rect();
    QRect empty(QPoint(), emptyState_->sizeHint().boundedTo(area.size()));
    empty.moveCenter(area.center());
    emptyState_->setGeometry(empty);

    exportOverlay_->adjustSize();
    QRect overlay(QPoint(), exportOverlay_->size());
    overlay.moveCenter(area.center());
    exportOverlay_->move(overlay.topLeft());

    zoomBar_->adjustSize();
    zoomBar_->move((area.width() - zoomBar_->width()) / 2, area.height() - zoomBarClearance - zoomBar_->height());
    damageNotice_->move((area.width() - damageNotice_->width()) / 2, imageMargin);
    damageNotice_->raise();
    exportOverlay_->raise();
}

void PreviewArea::updateCursor() {
    if (model_->isPanning()) {
        setCursor(Qt::ClosedHandCursor);
    } else if (model_->isZoomable() && model_->zoomLevel() > magnifiedZoomLevel) {
        setCursor(Qt::OpenHandCursor);
    } else {
        setCursor(Qt::ArrowCursor);
    }
}

void PreviewArea::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setClipRect(rect());
    painter.fillRect(rect(), palette().color(QPalette::Dark));
    if (showsRegion()) {
        drawRegion(painter);
    } else if (model_->shownPreviewImage()) {
        drawFittedPreview(painter);
    }
    if (isDropTargeted_) {
        drawDropHighlight(painter);
    }
}

void PreviewArea::drawFittedPreview(QPainter& painter) {
    const BitmapImage& preview = *model_->shownPreviewImage();
    const QRectF target = fittedPreviewRect();
    const qreal dpr = devicePixelRatioF();
    const QSize devicePixels(std::max(1, qRound(target.width() * dpr)), std::max(1, qRound(target.height() * dpr)));
    if (fittedSource_ != preview.shared() || fittedImage_.size() != devicePixels) {
        fittedSource_ = preview.shared();
        fittedImage_ = scaledFittedPreview(preview, devicePixels, false);
        fittedImage_.setDevicePixelRatio(dpr);
        isFittedImageRefined_ = false;
    }
    if (!isFittedImageRefined_) {
        refineTimer_.start();
    }
    painter.drawImage(snappedToDevicePixels(target.topLeft(), dpr), fittedImage_);
}

void PreviewArea::refineFittedPreview() {
    const auto& preview = model_->shownPreviewImage();
    if (!preview || preview->shared() != fittedSource_ || isFittedImageRefined_) {
        return;
    }
    const qreal dpr = fittedImage_.devicePixelRatio();
    fittedImage_ = scaledFittedPreview(*preview, fittedImage_.size(), true);
    fittedImage_.setDevicePixelRatio(dpr);
    isFittedImageRefined_ = true;
    update();
}

void PreviewArea::drawRegion(QPainter& painter) {
    const double displayScale = std::max(model_->displayScale(), 0.0001);
    QImage region = qImageFromBitmap(*model_->regionImage());
    region.setDevicePixelRatio(displayScale);
    const RegionPlacement placement = model_->regionDisplayTransform();
    // A strip a few rows high, below 1:1, can be thinner than a device pixel: it is
    // still drawn one device pixel thick, as the fitted preview is.
    const double thinnest = 1 / devicePixelRatioF();
    const QSizeF drawn(std::max(thinnest, region.width() / displayScale * placement.ratio),
                       std::max(thinnest, region.height() / displayScale * placement.ratio));
    QRectF target(QPointF(), drawn);
    target.moveCenter(QRectF(rect()).center() + QPointF(placement.offsetX, placement.offsetY));
    if (std::abs(placement.ratio - 1) < unscaledRatioTolerance) {
        // A fresh region: one bitmap pixel per device pixel, exactly.
        painter.drawImage(snappedToDevicePixels(target.topLeft(), devicePixelRatioF()), region);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, region, QRectF(region.rect()));
}

void PreviewArea::drawDropHighlight(QPainter& painter) {
    // The stroke lies inside the shape: draw its centre line half a stroke further in.
    const qreal inset = dropHighlightInset + dropHighlightStroke / 2;
    const QRectF centreLine = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    const qreal radius = dropHighlightRadius - dropHighlightStroke / 2;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Highlight), dropHighlightStroke));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(centreLine, radius, radius);
}

void PreviewArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    reportViewportSize();
    placeFloatingLayers();
}

void PreviewArea::reportViewportSize() {
    const Size size{static_cast<double>(width()), static_cast<double>(height())};
    if (model_->viewportSize() != size) {
        model_->setViewportSize(size);
    }
}

void PreviewArea::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    pressPosition_ = event->position();
    isDragging_ = false;
    event->accept();
}

void PreviewArea::mouseMoveEvent(QMouseEvent* event) {
    if (!pressPosition_ || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPointF translation = event->position() - *pressPosition_;
    if (!isDragging_ && std::hypot(translation.x(), translation.y()) >= panThreshold) {
        isDragging_ = true;
    }
    if (isDragging_) {
        model_->beginPan();
        model_->panBy(translation.x(), translation.y());
    }
    event->accept();
}

void PreviewArea::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressPosition_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    if (isDragging_) {
        model_->endPan();
    }
    pressPosition_.reset();
    isDragging_ = false;
    event->accept();
}

void PreviewArea::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setDropTargeted(true);
}

void PreviewArea::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void PreviewArea::dragLeaveEvent(QDragLeaveEvent* event) {
    setDropTargeted(false);
    QWidget::dragLeaveEvent(event);
}

void PreviewArea::dropEvent(QDropEvent* event) {
    setDropTargeted(false);
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    model_->loadImage(droppedPath(urls.first()));
}

void PreviewArea::setDropTargeted(bool targeted) {
    if (isDropTargeted_ != targeted) {
        isDropTargeted_ = targeted;
        update();
    }
}

}  // namespace grel
