#pragma once

#include <QObject>
#include <QPointer>

#include "record/Adjustments.h"
#include "model/GrelModel.h"

namespace grel {


// The main window's change hooks on its model, for the window to own:
//   adjustments differ from the last record seen -> scheduleRender()
//   zoomLevel or viewportSize changed             -> refreshRegion()
// Each hook runs once, after the event that changed the field has been handled, and sees
// the model as that event left it: Auto's two point writes start one render, and the
// region refresh after a scroll zoom sees the new pan centre as well. The hooks do not
// run for the values the model has when they are installed.
class GrelChangeHooks : public QObject {
    Q_OBJECT

public:
    explicit GrelChangeHooks(GrelModel* model, QObject* parent = nullptr);

private:
    void adjustmentsMayHaveChanged();
    void viewMayHaveChanged();
    // Runs `hook` once after the event being handled, however often this is called meanwhile.
    void afterThisEvent(bool& queued, void (GrelChangeHooks::*hook)());
    void renderIfAdjustmentsChanged();
    void refreshRegion();

    QPointer<GrelModel> model_;
    Adjustments lastAdjustments_;
    bool adjustmentsCheckQueued_ = false;
    bool refreshQueued_ = false;
};

}  // namespace grel
