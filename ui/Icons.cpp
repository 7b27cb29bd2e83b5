/*
 * Supplies icons by symbol name, from the desktop theme where it has a usable one and otherwise
 * from drawings made here. symbolIcon tries the theme names listed for the symbol in order and
 * falls back to drawnSymbolIcon, which wraps the drawing in a DrawnIconEngine. The engine's render
 * sets up a transparent pixmap and scales the 24-unit grid to it, so the draw functions can use
 * fixed coordinates. A new symbol needs a row in symbols(), whose array size is fixed at 4.
 */
#include "ui/Icons.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPolygonF>

#include <array>
#include <functional>

namespace grel {

namespace {

// Every drawing works on a 24 × 24 grid, the size the symbols were designed for, and is
// scaled to whatever size is asked for.
constexpr qreal grid = 24.0;

using Drawing = std::function<void(QPainter&, const QColor&)>;

QPainterPath polyline(std::initializer_list<QPointF> points, bool closed = false)
{
    QPainterPath path;
    // addPolygon leaves the path open; closing it joins the last point to the first with a proper
    // corner instead of two line ends.
    path.addPolygon(QPolygonF(QList<QPointF>(points)));
    if (closed)
        path.closeSubpath();
    return path;
}

QPen strokePen(const QColor& colour, qreal width = 1.8)
{
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The open tray shared by the two arrow symbols: the top edge is left open where the
// arrow passes.
void drawTray(QPainter& painter, const QColor& colour)
{
    painter.setPen(strokePen(colour));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(polyline({{8.5, 9}, {5, 9}, {5, 21}, {19, 21}, {19, 9}, {15.5, 9}}));
}

void drawArrow(QPainter& painter, const QColor& colour, bool pointingDown)
{
    const qreal tail = pointingDown ? 2.5 : 15.5;
    const qreal tip = pointingDown ? 15.5 : 2.5;
    const qreal barb = pointingDown ? tip - 3.5 : tip + 3.5;
    painter.setPen(strokePen(colour));
    painter.drawLine(QPointF(12, tail), QPointF(12, tip));
    painter.drawPath(polyline({{8.5, barb}, {12, tip}, {15.5, barb}}));
}

void drawPhotos(QPainter& painter, const QColor& colour)
{
    painter.setPen(strokePen(colour, 1.6));
    painter.setBrush(Qt::NoBrush);

    painter.save();
    // Moves the origin to the print's centre so that the rotation turns it in place.
    painter.translate(13, 9);
    painter.rotate(-12);
    painter.drawRoundedRect(QRectF(-7.5, -5.5, 15, 11), 1.5, 1.5);
    painter.restore();

    // The front print hides the part of the tilted one behind it.
    const QRectF front(2.5, 8.5, 16, 12);
    painter.save();
    // Erases to transparency instead of painting a background colour, so the gap shows whatever
    // lies behind the icon. This relies on render giving the drawing a pixmap of its own; directly
    // on a widget it would wipe what is beneath. The brush's colour does not matter, but without a
    // brush the inside would stay.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setBrush(Qt::black);
    painter.drawRoundedRect(front.adjusted(-1, -1, 1, 1), 2, 2);
    painter.restore();
    painter.drawRoundedRect(front, 1.5, 1.5);

    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawPath(polyline({{4.5, 18.5}, {8.5, 13.5}, {11.5, 16.5}, {13.5, 14.5}, {16.5, 18.5}}, true));
    painter.drawEllipse(QPointF(14.5, 11.5), 1.3, 1.3);
}

// Alternates four tips at the radius with four inner corners at 0.28 of it on each axis: radius
// 3.6 puts the corners about 1.0 from the centre in x and in y.
QPainterPath sparkle(QPointF centre, qreal radius)
{
    const qreal r = radius;
    const qreal w = radius * 0.28;  // the waist between two points
    const QPointF c = centre;
    return polyline({c + QPointF(0, -r), c + QPointF(w, -w), c + QPointF(r, 0), c + QPointF(w, w), c + QPointF(0, r),
                     c + QPointF(-w, w), c + QPointF(-r, 0), c + QPointF(-w, -w)},
                    true);
}

void drawWand(QPainter& painter, const QColor& colour)
{
    painter.setPen(strokePen(colour, 2.4));
    painter.drawLine(QPointF(3.5, 20.5), QPointF(14, 10));
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawPath(sparkle({17.5, 5.5}, 3.6));
    painter.drawPath(sparkle({20.5, 13}, 2.2));
    painter.drawPath(sparkle({10.5, 4}, 2.2));
}

struct Symbol {
    const char* name;
    std::array<const char*, 4> themeNames;  // nearest first; unused entries are null
    Drawing draw;
};

const std::array<Symbol, 4>& symbols()
{
    // Built on the first call and kept for the rest of the program, so the pointers findSymbol
    // returns into it stay valid.
    static const std::array<Symbol, 4> table = {{
        {"photo.on.rectangle.angled", {"image-x-generic", "emblem-photos", "image-x-generic-symbolic"}, drawPhotos},
        {"square.and.arrow.down",
         {"document-import", "document-open", "document-import-symbolic", "document-open-symbolic"},
         [](QPainter& p, const QColor& c) {
             drawTray(p, c);
             drawArrow(p, c, true);
         }},
        {"square.and.arrow.up",
         {"document-export", "document-save", "document-export-symbolic", "document-save-symbolic"},
         [](QPainter& p, const QColor& c) {
             drawTray(p, c);
             drawArrow(p, c, false);
         }},
        {"wand.and.stars", {"tools-wizard", "wand", "tools-wizard-symbolic"}, drawWand},
    }};
    return table;
}

// Matches the whole name, case included, and returns null for an unknown one, which the callers
// check.
const Symbol* findSymbol(const QString& symbolName)
{
    for (const auto& symbol : symbols())
        if (symbolName == QLatin1String(symbol.name))
            return &symbol;
    return nullptr;
}

// Paints a symbol afresh for each size and mode asked for, in the palette of the moment,
// so it stays sharp at any size and follows a change between light and dark palettes.
class DrawnIconEngine final : public QIconEngine {
public:
    explicit DrawnIconEngine(Drawing draw) : draw_(std::move(draw)) {}

    QIconEngine* clone() const override { return new DrawnIconEngine(draw_); }
    QString key() const override { return QStringLiteral("grel.drawn"); }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override
    {
        return render(size, 1.0, mode);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        return render(size, scale, mode);
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        // Renders at the target device's ratio, so the pixmap is not stretched on scaled screens.
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, render(rect.size(), scale, mode));
    }

private:
    QPixmap render(const QSize& size, qreal scale, QIcon::Mode mode) const
    {
        if (size.isEmpty())
            return {};
        QPixmap pixmap(size * scale);
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);

        // Read at each render, not stored, so a later palette change shows up the next time. Modes
        // other than Disabled and Selected use the normal text colour.
        const QPalette palette = QGuiApplication::palette();
        const QColor colour = mode == QIcon::Disabled ? palette.color(QPalette::Disabled, QPalette::WindowText)
                              : mode == QIcon::Selected ? palette.color(QPalette::Active, QPalette::HighlightedText)
                                                        : palette.color(QPalette::Active, QPalette::WindowText);

        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Fits the square grid into the shorter side and centres it: 40 × 24 gives a side of 24,
        // an offset of 8 across and a scale of 1. The shift comes before the scaling, so it is
        // counted in icon units, not grid units.
        const qreal side = std::min(size.width(), size.height());
        painter.translate((size.width() - side) / 2.0, (size.height() - side) / 2.0);
        painter.scale(side / grid, side / grid);
        draw_(painter, colour);
        return pixmap;
    }

    Drawing draw_;
};

}  // namespace

QStringList themeIconNames(const QString& symbolName)
{
    QStringList names;
    if (const Symbol* symbol = findSymbol(symbolName))
        for (const char* name : symbol->themeNames)
            if (name)
                names << QLatin1String(name);
    return names;
}

QIcon drawnSymbolIcon(const QString& symbolName)
{
    const Symbol* symbol = findSymbol(symbolName);
    // QIcon takes ownership of the engine. An unknown name gives a null icon.
    return symbol ? QIcon(new DrawnIconEngine(symbol->draw)) : QIcon();
}

QIcon symbolIcon(const QString& symbolName)
{
    // An unknown name yields no theme names, so the loop is skipped and the result is a null icon.
    for (const QString& name : themeIconNames(symbolName)) {
        if (!QIcon::hasThemeIcon(name))
            continue;
        // A theme may list an icon only in a format this Qt cannot read (scalable SVG without
        // the SVG plugin); such an icon would draw nothing.
        QIcon themed = QIcon::fromTheme(name);
        if (!themed.pixmap(16, 16).isNull())
            return themed;
    }
    return drawnSymbolIcon(symbolName);
}

}  // namespace grel
