#pragma once

#include <QWidget>

class QLabel;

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

// The indeterminate progress shown over the picture while a full-resolution export runs,
// with a second line, when set, saying what happens once it is done.
class ExportOverlay : public TranslucentPanel {
    Q_OBJECT

public:
    explicit ExportOverlay(QWidget* parent = nullptr);
    void setAfterwardsNote(const QString& note);  // empty: no second line
    QString afterwardsNote() const;

private:
    QLabel* note_;
};

// A line of text over the top of the picture that tells something about the photo
// shown without stopping the user as an alert would (a damaged file).
class NoticeBanner : public TranslucentPanel {
    Q_OBJECT

public:
    explicit NoticeBanner(QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;

private:
    QLabel* label_;
};

}  // namespace grel
