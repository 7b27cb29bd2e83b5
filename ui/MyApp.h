#pragma once

#include <filesystem>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QSize>

class QWidget;

namespace grel {

class MainWindow;

// The size a new main window opens at: two thirds of the screen's available area in each
// direction, never below the window's minimum.
QSize comfortableWindowSize(QSize available, QSize minimum);

// The application's windows: any number of main windows, each with its own model, and
// one help window for the whole process.
class MyApp : public QObject {
    Q_OBJECT

public:
    static constexpr QSize helpDefaultSize{700, 650};
    static constexpr QSize helpMinimumSize{500, 400};

    // Sets the engine's colour profile conversion from AppSettings, and follows it.
    explicit MyApp(QObject* parent = nullptr);
    ~MyApp() override;

    // A new, shown main window; with a photo, the window starts loading it.
    MainWindow* openMainWindow(const std::optional<std::filesystem::path>& photo = std::nullopt);

    // Shows the help window, creating it the first time; later calls bring the same
    // window to the front.
    QWidget* showHelpWindow();
    QWidget* helpWindow() const { return help_; }

private:
    QPointer<QWidget> help_;
};

}  // namespace grel
