#pragma once

#include <functional>

#include <QString>

namespace grel::test {

// Writes a colour photo (a red-to-blue gradient over green, with a one-pixel checker in
// green) of the given size as
// `name` in `folder`, in the format its suffix names; returns the full path.
QString writeTestPhoto(const QString& folder, const QString& name, int width, int height);

// Runs the event loop until `condition` holds or ten seconds pass; true when it held.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

}  // namespace grel::test
