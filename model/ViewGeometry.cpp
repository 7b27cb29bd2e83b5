#include "model/ViewGeometry.h"

#include <algorithm>
#include <cmath>

namespace grel {

namespace {
// Margin subtracted from each dimension of the area when fitting (16 points a side).
constexpr double fitMargin = 32;
// The rendered region is this many times the area in each dimension.
constexpr double regionOversize = 1.6;
constexpr double smallestRegionScale = 0.0001;

double usable(double dimension)
{
    const double inset = dimension - fitMargin;
    return inset <= 1 ? 1 : inset;
}

// Half the visible extent along one axis as a fraction of the photo's extent.
double halfExtent(double photo, double view, double displayScale, double scale)
{
    return std::min(photo, view * displayScale / scale) * 0.5 / photo;
}

double clampedAxis(double p, double half)
{
    if (half >= 0.5)
        return 0.5;
    return std::min(1 - half, std::max(p, half));
}

struct Span {
    double origin;  // from the left or the top
    double size;
};

Span regionSpan(double view, double photo, double p, double displayScale, double scale)
{
    // At least one device pixel, so that a photo a few pixels thin still has a region.
    double size = std::max(1.0, std::round(std::min(view * displayScale * regionOversize, photo * scale))) / scale;
    size = std::min(size, photo);
    double origin = std::round(p * photo - size / 2);
    if (origin <= 0)
        origin = 0;
    if (origin > photo - size)
        origin = photo - size;
    return {origin, size};
}
}  // namespace

double ViewGeometry::fitScale() const
{
    const double W = fullSize.width, H = fullSize.height;
    if (W <= 0 || H <= 0)
        return 1;
    if (viewportSize.width <= 0)
        return 1;
    return std::min(usable(viewportSize.width) * displayScale / W, usable(viewportSize.height) * displayScale / H);
}

bool ViewGeometry::isZoomable() const
{
    return hasFullSource && fitScale() < zoomableFitLimit;
}

double ViewGeometry::effectiveScale() const
{
    const double fit = fitScale();
    if (!isZoomable())
        return fit;
    return fit * std::pow(1 / fit, zoomLevel);
}

Point ViewGeometry::clampedPanCenter(Point center) const
{
    const double s = effectiveScale();
    const double halfX = halfExtent(fullSize.width, viewportSize.width, displayScale, s);
    const double halfY = halfExtent(fullSize.height, viewportSize.height, displayScale, s);
    return {clampedAxis(center.x, halfX), clampedAxis(center.y, halfY)};
}

std::optional<RegionRequest> ViewGeometry::visibleRegion(Point panCenter) const
{
    const double W = fullSize.width, H = fullSize.height;
    if (W <= 0 || viewportSize.width <= 0)
        return std::nullopt;
    const double s = effectiveScale();
    const Span x = regionSpan(viewportSize.width, W, panCenter.x, displayScale, s);
    const Span y = regionSpan(viewportSize.height, H, panCenter.y, displayScale, s);
    RegionRequest request;
    request.center = {x.origin + x.size / 2, y.origin + y.size / 2};
    request.rect = {x.origin, H - y.origin - y.size, x.size, y.size};
    return request;
}

RegionPlacement ViewGeometry::regionDisplayTransform(Point panCenter, Point regionCenter, double regionScale) const
{
    const double s = effectiveScale();
    return {s / std::max(regionScale, smallestRegionScale),
            s * (regionCenter.x - panCenter.x * fullSize.width) / displayScale,
            s * (regionCenter.y - panCenter.y * fullSize.height) / displayScale};
}

double regionRenderScale(const Rect& rect, double scale)
{
    if (!(scale < 1) || !(rect.width > 0) || !(rect.height > 0))
        return scale;
    return std::min(1.0, std::max({scale, 1 / rect.width, 1 / rect.height}));
}

}  // namespace grel
