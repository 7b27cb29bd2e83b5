/*
 * Builds a centred column of symbol, title, hint and Import button, all created as children of the
 * view, which owns them. A click on the button goes straight out as importRequested; the view
 * opens nothing itself. The symbol is a pixmap made by updateIcon, once at construction and again
 * after a palette or style change.
 */
#include "ui/EmptyStateView.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/Icons.h"

namespace grel {

namespace {

constexpr int symbolSize = 56;

}  // namespace

EmptyStateView::EmptyStateView(QWidget* parent)
    : QWidget(parent),
      icon_(new QLabel(this)),
      title_(new QLabel(QStringLiteral("No Image"), this)),
      description_(new QLabel(QStringLiteral("Drag an image here, or import one."), this)),
      importButton_(new QPushButton(QStringLiteral("Import…"), this)) {
    icon_->setAlignment(Qt::AlignCenter);
    title_->setAlignment(Qt::AlignCenter);
    description_->setAlignment(Qt::AlignCenter);

    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    titleFont.setBold(true);
    title_->setFont(titleFont);
    description_->setForegroundRole(QPalette::PlaceholderText);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(icon_);
    layout->addSpacing(4);
    layout->addWidget(title_);
    layout->addWidget(description_);
    layout->addSpacing(10);
    layout->addWidget(importButton_, 0, Qt::AlignHCenter);

    connect(importButton_, &QPushButton::clicked, this, &EmptyStateView::importRequested);
    updateIcon();
}

void EmptyStateView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The label holds a finished pixmap, which keeps its old colours until it is made again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        updateIcon();
    }
}

void EmptyStateView::updateIcon() {
    const QIcon symbol = symbolIcon(QStringLiteral("photo.on.rectangle.angled"));
    // Disabled mode asks for the muted look, and passing the device pixel ratio keeps the symbol
    // sharp on scaled screens.
    icon_->setPixmap(symbol.pixmap(QSize(symbolSize, symbolSize), devicePixelRatioF(), QIcon::Disabled));
}

}  // namespace grel
