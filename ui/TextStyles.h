#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

class QWidget;

namespace grel {

// The text roles the windows are designed with, scaled from the desktop's own font so the
// order of emphasis holds at any font size: large title, title 2, headline, body, callout
// (a little smaller than body) and the small control size.
enum class TextStyle { largeTitle, title2, headline, body, callout, smallControl };

QFont textStyleFont(TextStyle style, const QFont& base);

// `base`, or the fixed-width system font at its size when the digits of `base` are not
// all equally wide, so that a changing number does not jitter.
QFont tabularDigitFont(const QFont& base);

// The dimmed colour of secondary text: the palette's text colour at half strength.
QColor secondaryTextColour(const QPalette& palette);

// Draws the widget's text (a label's) in the secondary colour.
void useSecondaryTextColour(QWidget* widget);

}  // namespace grel
