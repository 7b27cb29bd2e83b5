#pragma once

#include <optional>

#include "render/Geometry.h"

namespace grel {

// A point of doubles. Compared component by component with exact floating-point
// equality (QPointF's fuzzy comparison would swallow small pan changes).
struct Point {
    double x = 0;
    double y = 0;

    friend bool operator==(const Point&, const Point&) = default;
};

// A size of doubles, compared exactly like Point.
struct Size {
    double width = 0;
    double height = 0;

    friend bool operator==(const Size&, const Size&) = default;
};

// The part of the full-resolution photo a magnified view wants rendered.
struct RegionRequest {
    // Full-resolution pixels, origin at the photo's bottom-left corner, y up.
    Rect rect;
    // The centre of `rect`, y down from the top edge (the convention of regionCenter).
    Point center;

    friend bool operator==(const RegionRequest&, const RegionRequest&) = default;
};

// How to draw the region image over the preview area: scaled by `ratio` about its own
// centre, its centre `offsetX` points right of and `offsetY` points below the area's.
struct RegionPlacement {
    double ratio = 1;
    double offsetX = 0;
    double offsetY = 0;

    friend bool operator==(const RegionPlacement&, const RegionPlacement&) = default;
};

// Below this fit scale a photo can be magnified.
inline constexpr double zoomableFitLimit = 0.999;
// A zoom level above this counts as magnified.
inline constexpr double magnifiedZoomLevel = 0.001;

// The zoom arithmetic of one preview area: a snapshot of the model's viewport fields,
// so that every formula is a pure function that tests can feed with worked numbers.
// Scales are device pixels per full-resolution photo pixel; sizes of the area are in
// points; pan centres are normalised photo coordinates, y down.
struct ViewGeometry {
    Size fullSize;          // W x H of the full-resolution photo, (0, 0) when absent
    bool hasFullSource = false;
    Size viewportSize;      // preview area in points
    double displayScale = 1;
    double zoomLevel = 0;

    // The scale at which the whole photo fits the area less 16 points on each side.
    double fitScale() const;
    bool isZoomable() const;
    bool isMagnified() const { return isZoomable() && zoomLevel > magnifiedZoomLevel; }
    // fit x (1 / fit)^zoomLevel when zoomable, else fit.
    double effectiveScale() const;
    // The nearest centre whose visible window stays within the photo; an axis that
    // shows the whole photo stays centred.
    Point clampedPanCenter(Point center) const;
    // The rectangle 1.6 times the area, within the photo, around `panCenter`.
    std::optional<RegionRequest> visibleRegion(Point panCenter) const;
    RegionPlacement regionDisplayTransform(Point panCenter, Point regionCenter, double regionScale) const;
};

// The scale at which the region `rect` is rendered for a view at `scale`: raised where
// a side would come out thinner than one pixel (a panorama strip one row high, seen at
// half size), so that the region has pixels to show; never above 1:1.
double regionRenderScale(const Rect& rect, double scale);

}  // namespace grel
