/*
 * Filters the wheel events of the whole application and hands those over one widget to a callback.
 * An event has to pass the type, window, position and vertical-delta tests; one that does is
 * swallowed, even without a callback.
 */
#include "ui/ScrollWheelCapture.h"

#include <QApplication>
#include <QWheelEvent>

namespace grel {

namespace {

// Qt reports a classic wheel notch as 120 eighths of a degree.
constexpr double angleDeltaPerLine = 120.0;

}  // namespace

ScrollWheelCapture::ScrollWheelCapture(QWidget* area, ScrollHandler onScroll)
    : QObject(area), area_(area), onScroll_(std::move(onScroll)) {
    qApp->installEventFilter(this);
}

ScrollWheelCapture::~ScrollWheelCapture() {
    if (qApp) {
        qApp->removeEventFilter(this);
    }
}

bool ScrollWheelCapture::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel || !area_ || !watched->isWidgetType()) {
        return false;
    }
    auto* target = static_cast<QWidget*>(watched);
    if (!area_->isVisible() || target->window() != area_->window()) {
        return false;
    }
    auto* wheel = static_cast<QWheelEvent*>(event);
    // The event may be addressed to a child with its own coordinates, so the global position is
    // used.
    const QPointF point = area_->mapFromGlobal(wheel->globalPosition());
    const bool inside = point.x() >= 0 && point.x() < area_->width() && point.y() >= 0 && point.y() < area_->height();
    const bool precise = !wheel->pixelDelta().isNull();
    // A notch of 120 gives 1 line, a finer step of 60 gives 0.5.
    const double deltaY = precise ? wheel->pixelDelta().y() : wheel->angleDelta().y() / angleDeltaPerLine;
    if (!inside || deltaY == 0) {
        return false;
    }
    // QRectF, because QRect's integer centre would be 399 for a width of 800, not 400.
    const QPointF centre = QRectF(area_->rect()).center();
    if (onScroll_) {
        onScroll_(deltaY, precise, point - centre);
    }
    return true;
}

}  // namespace grel
