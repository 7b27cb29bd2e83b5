#pragma once

#include <filesystem>
#include <functional>

#include <QString>

namespace grel {
class GrelModel;
}

namespace grel::test {

// Writes a colour photo (a red-to-blue gradient over green, with a one-pixel checker in
// green) of the given size as
// `name` in `folder`, in the format its suffix names; returns the full path.
QString writeTestPhoto(const QString& folder, const QString& name, int width, int height);

// Runs the event loop until `condition` holds or ten seconds pass; true when it held.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

// Starts a load and waits until its result has been applied (the photo or the message).
bool loadAndWait(GrelModel& model, const std::filesystem::path& file);

}  // namespace grel::test
