/*
 * Paints a rounded, see-through panel and builds two overlays on it, one for a running export and
 * one for a notice about the photo. The base class does the painting from the current palette, and
 * the overlays only lay child widgets on top. Their text setters resize the panel to the new
 * content but leave its position alone.
 */
#include "ui/TranslucentPanel.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QStyle>
#include <QVBoxLayout>

#include "ui/TextStyles.h"

namespace grel {

namespace {

// Opaque enough to read text over any photo, clear enough to keep the photo in view.
constexpr int panelAlpha = 215;

}  // namespace

TranslucentPanel::TranslucentPanel(qreal cornerRadius, QWidget* parent) : QWidget(parent), cornerRadius_(cornerRadius) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void TranslucentPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The one-pixel pen is centred on the outline, so half a pixel is taken off each side to keep
    // the whole edge inside the widget: 100 by 40 becomes 99 by 39.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Capped at half the shorter side: at 100 by 40 a radius of 1000 becomes 19.5, a capsule.
    const qreal radius = std::min(cornerRadius_, std::min(shape.width(), shape.height()) / 2);
    QColor fill = palette().color(QPalette::Window);
    fill.setAlpha(panelAlpha);
    QColor edge = palette().color(QPalette::Mid);
    edge.setAlpha(120);
    painter.setPen(QPen(edge, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(shape, radius, radius);
}

ExportOverlay::ExportOverlay(QWidget* parent) : TranslucentPanel(10, parent), note_(new QLabel(this)) {
    auto* progress = new QProgressBar(this);
    // An empty range makes QProgressBar show a busy indicator instead of a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMinimumWidth(180);
    auto* label = new QLabel(QStringLiteral("Exporting full resolution…"), this);
    label->setAlignment(Qt::AlignCenter);
    note_->setAlignment(Qt::AlignCenter);
    note_->setVisible(false);
    useSecondaryTextColour(note_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(8);
    layout->addWidget(progress);
    layout->addWidget(label);
    layout->addWidget(note_);
}

void ExportOverlay::setAfterwardsNote(const QString& note) {
    note_->setText(note);
    // A hidden label takes no room in the layout, so an empty note shrinks the panel again.
    note_->setVisible(!note.isEmpty());
    adjustSize();
}

QString ExportOverlay::afterwardsNote() const {
    return note_->text();
}

NoticeBanner::NoticeBanner(QWidget* parent) : TranslucentPanel(8, parent), label_(new QLabel(this)) {
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(8);
    layout->addWidget(icon);
    layout->addWidget(label_);
}

void NoticeBanner::setText(const QString& text) {
    label_->setText(text);
    adjustSize();
}

QString NoticeBanner::text() const {
    return label_->text();
}

}  // namespace grel
