#pragma once

#include <QWidget>

namespace grel {

// A widget drawn on a translucent rounded panel in the window colour, so the picture
// shows faintly through it. A corner radius of half the height or more gives a capsule.
class TranslucentPanel : public QWidget {
    Q_OBJECT

public:
    explicit TranslucentPanel(qreal cornerRadius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal cornerRadius_;
};

// The indeterminate progress shown over the picture while a full-resolution export runs.
class ExportOverlay : public TranslucentPanel {
    Q_OBJECT

public:
    explicit ExportOverlay(QWidget* parent = nullptr);
};

}  // namespace grel
