#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

namespace grel {

// The symbols the windows show, named as the symbol set the program was designed with
// ("photo.on.rectangle.angled", "square.and.arrow.down", "square.and.arrow.up",
// "wand.and.stars"). The desktop icon theme's nearest icon is used where the theme has
// one, so the program looks at home; otherwise a drawn icon, so a bare machine still
// shows every symbol. An unknown name gives a null icon.
QIcon symbolIcon(const QString& symbolName);

// The drawn stand-in alone, whatever the theme holds. It paints at any size in the
// application palette's text colour (dimmed when disabled). Null for an unknown name.
QIcon drawnSymbolIcon(const QString& symbolName);

// The freedesktop icon names tried for a symbol, nearest first; empty for an unknown name.
QStringList themeIconNames(const QString& symbolName);

}  // namespace grel
