#include "ui/TextStyles.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPointer>
#include <QSet>
#include <QWidget>

namespace grel {

namespace {

// Sizes relative to body text, after the usual desktop type ramp (body 13, callout 12,
// small 11, title 2 17, large title 26).
qreal relativeSize(TextStyle style)
{
    switch (style) {
    case TextStyle::largeTitle: return 26.0 / 13.0;
    case TextStyle::title2: return 17.0 / 13.0;
    case TextStyle::headline:
    case TextStyle::body: return 1.0;
    case TextStyle::callout: return 12.0 / 13.0;
    case TextStyle::smallControl: return 11.0 / 13.0;
    }
    return 1.0;
}

bool hasTabularDigits(const QFont& font)
{
    const QFontMetricsF metrics(font);
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit)
        if (metrics.horizontalAdvance(QLatin1Char(digit)) != zero)
            return false;
    return true;
}

}  // namespace

QFont textStyleFont(TextStyle style, const QFont& base)
{
    QFont font = base;
    if (base.pointSizeF() > 0)
        font.setPointSizeF(base.pointSizeF() * relativeSize(style));
    else
        font.setPixelSize(qRound(base.pixelSize() * relativeSize(style)));
    if (style == TextStyle::headline)
        font.setWeight(QFont::DemiBold);
    if (style == TextStyle::largeTitle || style == TextStyle::title2)
        font.setWeight(QFont::Bold);
    return font;
}

QFont tabularDigitFont(const QFont& base)
{
    if (hasTabularDigits(base))
        return base;
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (base.pointSizeF() > 0)
        fixed.setPointSizeF(base.pointSizeF());
    return fixed;
}

QColor secondaryTextColour(const QPalette& palette)
{
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(colour.alphaF() * 0.55);
    return colour;
}

namespace {

void dimText(QWidget* widget, const QPalette& base)
{
    QPalette palette = widget->palette();
    const QColor dimmed = secondaryTextColour(base);
    palette.setColor(QPalette::WindowText, dimmed);
    palette.setColor(QPalette::Text, dimmed);
    widget->setPalette(palette);
}

// The dimmed colour is set on each widget itself, so it would not follow a switch of the
// desktop between light and dark. Qt announces such a switch to the windows only, so one
// watcher over the whole application derives the colour again for every dimmed widget.
class SecondaryColourFollower final : public QObject {
public:
    static SecondaryColourFollower& instance()
    {
        static QPointer<SecondaryColourFollower> follower;
        if (!follower) {
            follower = new SecondaryColourFollower(QCoreApplication::instance());
            QCoreApplication::instance()->installEventFilter(follower);
        }
        return *follower;
    }

    void follow(QWidget* widget)
    {
        dimmed_.insert(widget);
        connect(widget, &QObject::destroyed, this, [this](QObject* gone) { dimmed_.remove(static_cast<QWidget*>(gone)); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::ApplicationPaletteChange && watched->isWidgetType())
            for (QWidget* widget : std::as_const(dimmed_))
                dimText(widget, QApplication::palette(widget));
        return false;
    }

private:
    using QObject::QObject;

    QSet<QWidget*> dimmed_;
};

}  // namespace

void useSecondaryTextColour(QWidget* widget)
{
    dimText(widget, widget->palette());
    SecondaryColourFollower::instance().follow(widget);
}

}  // namespace grel
