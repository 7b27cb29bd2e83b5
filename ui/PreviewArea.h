#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <QImage>
#include <QPointF>
#include <QTimer>
#include <QWidget>

#include "render/Bitmap.h"

namespace grel {

class EmptyStateView;
class ExportOverlay;
class NoticeBanner;
class GrelModel;
class ScrollWheelCapture;
class ZoomBar;

// The picture side of a main window: the backdrop with the fitted preview or, while
// magnified, the full-resolution region; the empty state; the drop target and its
// highlight; the export overlay; the floating zoom bar; drag-to-pan and wheel zoom.
// It shows what the model publishes and turns the user's gestures into model calls.
class PreviewArea : public QWidget {
    Q_OBJECT

public:
    // Inset of the fitted preview from every edge, matching the model's fit margin.
    static constexpr int imageMargin = 16;
    // How far the pointer must move with the button down before a drag pans.
    static constexpr qreal panThreshold = 10;

    explicit PreviewArea(GrelModel* model, QWidget* parent = nullptr);
    ~PreviewArea() override;

    bool isDropTargeted() const { return isDropTargeted_; }
    // Where the fitted preview is drawn, in the area's coordinates; empty without one.
    QRectF fittedPreviewRect() const;
    // Magnified and holding a region image: the region replaces the fitted preview.
    bool showsRegion() const;

    EmptyStateView* emptyState() const { return emptyState_; }
    ExportOverlay* exportOverlay() const { return exportOverlay_; }
    NoticeBanner* damageNotice() const { return damageNotice_; }
    ZoomBar* zoomBar() const { return zoomBar_; }

    // Reads the model again: which layers show, where they sit, the pointer shape.
    void refresh();
    // The same, once, after the current event: a model operation often writes several
    // fields in a row, and the load stores the photo only after announcing its name.
    void scheduleRefresh() { refreshTimer_.start(); }

signals:
    void importRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setDropTargeted(bool targeted);
    void reportViewportSize();
    void placeFloatingLayers();
    void updateCursor();
    void drawFittedPreview(QPainter& painter);
    void refineFittedPreview();
    void drawRegion(QPainter& painter);
    void drawDropHighlight(QPainter& painter);

    GrelModel* model_;
    EmptyStateView* emptyState_;
    ExportOverlay* exportOverlay_;
    NoticeBanner* damageNotice_;
    ZoomBar* zoomBar_;
    ScrollWheelCapture* wheelCapture_;
    bool isDropTargeted_ = false;
    QTimer refreshTimer_;

    std::optional<QPointF> pressPosition_;
    bool isDragging_ = false;

    // The preview scaled with area averaging once it has stayed on screen a moment,
    // for that picture and size; until then each paint filters it bilinearly.
    std::shared_ptr<const RGBABitmap> fittedSource_;
    QImage fittedImage_;
    bool isFittedImageRefined_ = false;
    QTimer refineTimer_;
};

}  // namespace grel
