#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "model/GrelEngine.h"
#include "ui/GrelActions.h"

namespace grel {

class AppSettings;
class GrelChangeHooks;
class GrelModel;
class PreviewArea;

// The content of one main window: the preview area, a divider and the controls column.
// It owns the window's editing model, wires the model's change hooks, reports the
// window's display scale, shows the model's error text in an alert and offers the
// window's commands as a GrelActions record.
class ContentView : public QWidget {
    Q_OBJECT

public:
    static constexpr int controlsWidth = 300;
    static constexpr QSize minimumContentSize{820, 600};

    // `engine`: the rendering calls the model makes; tests count or hold them back.
    explicit ContentView(GrelEngine engine, QWidget* parent = nullptr);
    ~ContentView() override;

    GrelModel& model() const { return *model_; }
    PreviewArea* previewArea() const { return preview_; }
    QWidget* controlsPanel() const { return controls_; }
    // The alert on screen, if one is.
    QMessageBox* errorAlert() const { return alert_; }
    bool isImporting() const { return isImporting_; }

    // A fresh record of this window's commands, each bound to this window's model.
    GrelActions actions();

    // Presents the file importer and loads the picked photo.
    void importImage();
    // The folder of this window's photo; empty without one.
    QString photoFolder() const;

signals:
    // Something the commands depend on changed: whether export is offered.
    void commandsChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void followDisplayScale();
    void errorMessageChanged();
    void alertDismissed();

    GrelModel* model_;
    GrelChangeHooks* hooks_;
    AppSettings& settings_;
    PreviewArea* preview_;
    QWidget* controls_;
    bool isImporting_ = false;
    QPointer<QMessageBox> alert_;
    QMetaObject::Connection screenConnection_;
};

}  // namespace grel
