/*
 * Turns the model's change signals into queued calls, at most one waiting for each hook. The first
 * signal sets the hook's flag and posts the call; later ones find the flag set and return. The
 * call clears the flag before it runs the hook, so a signal sent by the hook itself queues
 * another.
 */
#include "model/ChangeHooks.h"

#include <QMetaObject>

#include "model/GrelModel.h"

namespace grel {

GrelChangeHooks::GrelChangeHooks(GrelModel* model, QObject* parent)
    : QObject(parent ? parent : model), model_(model), lastAdjustments_(model->adjustments())
{
    connect(model, &GrelModel::adjustmentsChanged, this, &GrelChangeHooks::adjustmentsMayHaveChanged);
    connect(model, &GrelModel::zoomLevelChanged, this, &GrelChangeHooks::viewMayHaveChanged);
    connect(model, &GrelModel::viewportSizeChanged, this, &GrelChangeHooks::viewMayHaveChanged);
}

void GrelChangeHooks::afterThisEvent(bool& queued, void (GrelChangeHooks::*hook)())
{
    if (queued)
        return;
    queued = true;
    // With `this` as the context object, Qt drops the call if the hooks are destroyed first, so
    // the captured flag, a member, is still there when the call runs.
    QMetaObject::invokeMethod(
        this,
        [this, &queued, hook] {
            queued = false;
            if (model_)
                (this->*hook)();
        },
        Qt::QueuedConnection);
}

void GrelChangeHooks::adjustmentsMayHaveChanged()
{
    afterThisEvent(adjustmentsCheckQueued_, &GrelChangeHooks::renderIfAdjustmentsChanged);
}

void GrelChangeHooks::viewMayHaveChanged()
{
    afterThisEvent(refreshQueued_, &GrelChangeHooks::refreshRegion);
}

void GrelChangeHooks::renderIfAdjustmentsChanged()
{
    // In-place writers signal without a change; only a different record renders.
    if (model_->adjustments() == lastAdjustments_)
        return;
    lastAdjustments_ = model_->adjustments();
    model_->scheduleRender();
}

void GrelChangeHooks::refreshRegion()
{
    model_->refreshRegion();
}

}  // namespace grel
