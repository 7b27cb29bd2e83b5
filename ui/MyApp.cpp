/*
 * Opens the main windows and the single help window, and carries the colour profile setting from
 * AppSettings to the renderer. Main windows delete themselves and are not recorded here: a change
 * of the setting finds them among the application's top-level widgets. The help window is tracked
 * by a QPointer, which turns null when the window is deleted.
 */
#include "ui/MyApp.h"

#include <QApplication>
#include <QAction>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "model/GrelModel.h"
#include "render/ColourProfiles.h"
#include "ui/AppSettings.h"
#include "ui/ContentView.h"
#include "ui/MainWindow.h"
#include "ui/HelpWindow.h"

namespace grel {

MyApp::MyApp(QObject* parent) : QObject(parent) {
    AppSettings& settings = AppSettings::shared();
    Renderer::setConvertsProfilesToSRGB(settings.convertsColourProfiles());
    // The engine's switch first, then every open photo read again under it: a photo
    // keeps the colours it was loaded with until then.
    connect(&settings, &AppSettings::convertsColourProfilesChanged, this, [&settings] {
        Renderer::setConvertsProfilesToSRGB(settings.convertsColourProfiles());
        for (QWidget* window : QApplication::topLevelWidgets()) {
            // The cast skips other top-level widgets, such as the help window.
            if (auto* main = qobject_cast<MainWindow*>(window)) {
                main->reloadPhoto();
            }
        }
    });
}

// The help window has no parent to delete it. If it is already gone the pointer is null, and
// deleting null does nothing.
MyApp::~MyApp() {
    delete help_.data();
}

MainWindow* MyApp::openMainWindow(const std::optional<std::filesystem::path>& photo) {
    auto* window = new MainWindow;
    if (const QScreen* screen = window->screen()) {
        window->resize(comfortableWindowSize(screen->availableGeometry().size(), window->minimumSizeHint()));
    }
    connect(window, &MainWindow::newWindowRequested, this, [this] { openMainWindow(); });
    connect(window, &MainWindow::helpRequested, this, &MyApp::showHelpWindow);
    window->show();
    if (photo) {
        window->content()->model().loadImage(*photo);
    }
    return window;
}

// An available 1920 × 1050 gives 1280 × 700; with a minimum of 900 × 720 the result is 1280 × 720,
// as each direction is compared by itself.
QSize comfortableWindowSize(QSize available, QSize minimum) {
    return (available * 2 / 3).expandedTo(minimum);
}

QWidget* MyApp::showHelpWindow() {
    // Null before the first call and again after a closed window was deleted, so the window is
    // then built anew.
    if (!help_) {
        help_ = new QWidget;
        help_->setObjectName(QStringLiteral("help"));
        help_->setAttribute(Qt::WA_DeleteOnClose);
        help_->setWindowTitle(QStringLiteral("Grelworks Help"));
        help_->setMinimumSize(helpMinimumSize);
        help_->resize(helpDefaultSize);
        // Closed like every other window of the app.
        auto* close = new QAction(help_);
        close->setShortcut(QKeySequence(QStringLiteral("Ctrl+W")));
        close->setShortcutContext(Qt::WindowShortcut);
        connect(close, &QAction::triggered, help_, &QWidget::close);
        // The shortcut works only once the action belongs to a widget.
        help_->addAction(close);
        auto* layout = new QVBoxLayout(help_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new HelpView(help_));
    }
    help_->show();
    help_->raise();
    help_->activateWindow();
    return help_;
}

}  // namespace grel
