#pragma once

#include <QLocale>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

#include "record/Adjustments.h"

class QPushButton;

namespace grel {

class AppSettings;
class ControlSectionView;
class GrelModel;
class HistogramView;
class SliderRow;
class WheelTurns;

// The column of controls beside the preview: the histogram, then the seventeen sliders
// in their six collapsible sections, then "Reset All". It keeps no state: every slider
// shows and writes one field of the model's adjustments, and which sections are open is
// read from and written to the shared settings, so every window's panel follows them.
//
// Widgets that tests and the window may look up by object name: each slider by its
// field's name ("blackPoint"), its value text by the field's name + "Value", each section
// by its title, and the buttons "auto" and "resetAll".
//
// The model and the settings must outlive the panel.
class ControlsPanel final : public QWidget {
    Q_OBJECT

public:
    explicit ControlsPanel(GrelModel* model, QWidget* parent = nullptr);  // the shared settings
    ControlsPanel(GrelModel* model, AppSettings& settings, QWidget* parent = nullptr);
    ~ControlsPanel() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showAdjustments();
    void showPhotoAvailability();
    void showSectionStates();

    GrelModel* model_;
    AppSettings& settings_;
    HistogramView* histogram_;
    std::vector<ControlSectionView*> sections_;
    std::vector<SliderRow*> rows_;
    QPushButton* auto_ = nullptr;
    QPushButton* resetAll_;
    std::unique_ptr<WheelTurns> wheelTurns_;  // shared by the sliders and the scrolling
};

// Every slider runs over this many integer steps from its field's minimum to its maximum:
// fine enough that a drag feels continuous.
inline constexpr int sliderSteps = 10000;

// The slider step that shows `value`; values outside the range (or not numbers) pin at
// the nearest end.
int sliderPosition(const AdjustmentField& field, double value);

// The field value at a slider step.
double sliderValue(const AdjustmentField& field, int position);

// A slider's value text: two fraction digits in the locale's notation.
QString formatSliderValue(double value, const QLocale& locale = QLocale());

}  // namespace grel
