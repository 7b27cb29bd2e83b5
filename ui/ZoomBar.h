#pragma once

#include <QLocale>
#include <QTimer>

#include "ui/TranslucentPanel.h"

class QLabel;
class QSlider;
class QToolButton;

namespace grel {

class GrelModel;

// "25%" for 0.25: a scale as a whole percentage, in the given locale.
QString formatZoomPercentage(double scale, const QLocale& locale = QLocale());

// The floating bar of the magnified view: "Fit", the zoom slider, "1:1" and the current
// scale as a percentage, on a capsule. It reads the model and writes only what the user
// does: a zoom change made elsewhere moves the slider without being written back.
class ZoomBar : public TranslucentPanel {
    Q_OBJECT

public:
    // The slider's steps across the zoom range: fine enough to be continuous to the eye.
    static constexpr int sliderResolution = 10000;

    explicit ZoomBar(GrelModel* model, QWidget* parent = nullptr);

    QToolButton* fitButton() const { return fitButton_; }
    QSlider* slider() const { return slider_; }
    QToolButton* actualSizeButton() const { return actualSizeButton_; }
    QLabel* percentageLabel() const { return percentage_; }

    // Re-reads the model: enabled state, slider position and percentage.
    void refresh();
    // The same, once, after the current event has been handled.
    void scheduleRefresh() { refreshTimer_.start(); }

private:
    void userMovedSlider(int position);

    GrelModel* model_;
    QToolButton* fitButton_;
    QSlider* slider_;
    QToolButton* actualSizeButton_;
    QLabel* percentage_;
    QTimer refreshTimer_;
};

}  // namespace grel
