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

void GrelChangeHooks::adjustmentsMayHaveChanged()
{
    if (adjustmentsCheckQueued_)
        return;
    adjustmentsCheckQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            adjustmentsCheckQueued_ = false;
            if (!model_)
                return;
            // In-place writers signal without a change; only a different record renders.
            if (model_->adjustments() == lastAdjustments_)
                return;
            lastAdjustments_ = model_->adjustments();
            model_->scheduleRender();
        },
        Qt::QueuedConnection);
}

void GrelChangeHooks::viewMayHaveChanged()
{
    if (refreshQueued_)
        return;
    refreshQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            refreshQueued_ = false;
            if (model_)
                model_->refreshRegion();
        },
        Qt::QueuedConnection);
}

}  // namespace grel
