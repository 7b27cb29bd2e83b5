/*
 * Turns the argument list into a request to run, show help, show the version or refuse, and
 * supplies the help and usage texts. Parsing changes nothing outside the returned AppCommandLine;
 * printing and exiting are left to the caller. Qt's own options are registered too, so that they
 * are not refused as unknown.
 */
#include "ui/AppCommandLine.h"

#include <QCommandLineParser>

namespace grel {

namespace {

// The options QGuiApplication and QApplication read themselves (with one dash or two),
// and whether each takes a value. They are accepted and left to Qt.
struct QtOption {
    const char* name;
    // Decides what happens to the next word: in "-style fusion" the word is taken as the value,
    // whereas without this flag it would be listed as a photo.
    bool takesValue;
};
constexpr QtOption qtOptions[] = {
    {"platform", true},   {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true}, {"qwindowtitle", true}, {"reverse", false},
    {"session", true},    {"style", true},             {"stylesheet", true},    {"widgetcount", false},
    {"display", true},    {"geometry", true},          {"name", true},          {"title", true},
    {"visual", true},     {"ncols", true},             {"cmap", false},         {"im", true},
    {"inputstyle", true}, {"nograb", false},           {"dograb", false},       {"sync", false},
    {"qmljsdebugger", true},
};

}  // namespace

QString appUsageLine()
{
    return QStringLiteral("Usage: grelworks [OPTION]... [PHOTO]...");
}

QString appHelpText()
{
    // The raw string begins with a line break, which ends the usage line.
    return appUsageLine() + QStringLiteral(R"(
Turns colour photos into black-and-white pictures. Opens each PHOTO (a path or a
file: URL) in its own window, or one empty window.

  -h, --help       show this help and exit
  -v, --version    show the version and licence and exit

Qt's own options (-platform NAME, -style NAME, ...) are passed on to Qt.
For many files at once, from a terminal, see grelworks-convert(1).
)");
}

AppCommandLine parseAppCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    // "-platform" is one option, not -p -l -a ...: the way Qt's own options are written.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
    parser.addOption(help);
    parser.addOption(version);
    for (const QtOption& q : qtOptions) {
        QCommandLineOption option(QString::fromLatin1(q.name), QString());
        // A QCommandLineOption expects a value just when its value name is not empty.
        if (q.takesValue)
            option.setValueName(QStringLiteral("VALUE"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    AppCommandLine result;
    // Unlike process(), parse() reports an error without printing or exiting.
    if (!parser.parse(arguments)) {
        result.action = AppCommandLine::Action::refuse;
        result.problem = parser.errorText();
        return result;
    }
    // Help wins when both are given; with neither, the action stays at run.
    if (parser.isSet(help))
        result.action = AppCommandLine::Action::help;
    else if (parser.isSet(version))
        result.action = AppCommandLine::Action::version;
    result.photos = parser.positionalArguments();
    return result;
}

}  // namespace grel
