#pragma once

#include <functional>

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QWidget>

namespace grel {

// Captures vertical wheel scrolling over a widget and everything drawn over it (the
// floating zoom bar included), before any child sees it. It watches the application's
// events, because a child such as a slider would otherwise take the wheel for itself;
// an event counts when it belongs to the area's window and its pointer lies inside the
// area. Horizontal-only scrolling passes through untouched.
class ScrollWheelCapture : public QObject {
    Q_OBJECT

public:
    // deltaY: positive zooms in. precise: the device reports pixel deltas (touchpads,
    // smooth-scrolling mice); otherwise deltaY counts lines, one notch each. point: the
    // pointer's offset from the area's centre in points, x right, y down.
    using ScrollHandler = std::function<void(double deltaY, bool precise, QPointF point)>;

    ScrollWheelCapture(QWidget* area, ScrollHandler onScroll);
    ~ScrollWheelCapture() override;

    void setOnScroll(ScrollHandler onScroll) { onScroll_ = std::move(onScroll); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> area_;
    ScrollHandler onScroll_;
};

}  // namespace grel
