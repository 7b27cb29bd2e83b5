// Builds the Debian package from this build, unpacks it as dpkg would and uses what is
// inside: the files a desktop needs, the dependencies, and a converter that works.
#include <gtest/gtest.h>

#include <sstream>

#include "record/Version.h"
#include "tests/packaging/Commands.h"

namespace grel::testing {
namespace {

const fs::path binaries = GREL_BINARY_DIR;
// cpack is run in this folder, as it reads its configuration from the current directory.
const fs::path buildRoot = GREL_BUILD_ROOT;
// A photo from outside the package and the sources. Where it isn't installed the test fails and
// names the package to install; it doesn't skip.
const fs::path realPhoto = "/usr/share/wallpapers/Path/contents/images/1920x1080.jpg";

// Every file the package installs; a file added to the install needs adding here.
const std::vector<std::string> packagedFiles = [] {
    // Paths have no leading slash, the form in which filesUnder returns them.
    std::vector<std::string> files{
        "usr/bin/grelworks",
        "usr/bin/grelworks-convert",
        "usr/share/applications/grelworks.desktop",
        "usr/share/bash-completion/completions/grelworks-convert",
        "usr/share/doc/grelworks/changelog.gz",
        "usr/share/doc/grelworks/copyright",
        "usr/share/fish/vendor_completions.d/grelworks-convert.fish",
        "usr/share/icons/hicolor/scalable/apps/grelworks.svg",
        "usr/share/man/man1/grelworks-convert.1.gz",
        "usr/share/man/man1/grelworks.1.gz",
        "usr/share/metainfo/io.github.grelworks.Grelworks.metainfo.xml",
        "usr/share/mime/packages/grelworks.xml",
        "usr/share/zsh/vendor-completions/_grelworks-convert",
    };
    // Adds one icon for each size, such as 16x16/apps/grelworks.png, which makes 22 files with the
    // 13 above.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        files.push_back("usr/share/icons/hicolor/" + folder + "/apps/grelworks.png");
    }
    // Sorted like the result of filesUnder, because a directory walk has no fixed order and the
    // two lists are compared element by element.
    std::sort(files.begin(), files.end());
    return files;
}();

std::vector<std::string> filesUnder(const fs::path& root)
{
    std::vector<std::string> files;
    // Directories are left out, so an empty one in the package goes unnoticed. The root is cut off
    // the front: root/usr/bin/grelworks becomes usr/bin/grelworks.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory())
            files.push_back(entry.path().lexically_relative(root).string());
    std::sort(files.begin(), files.end());
    return files;
}

// One test: making the package takes seconds, and every check below needs it.
TEST(Package, BuildsAnInstallablePackageWhoseProgramsRun)
{
    TemporaryFolder scratch;
    // The cd happens in the child shell, so the test's own directory stays as it was. -B sends the
    // package to the scratch folder instead of the build.
    const CommandOutcome made = runShell("cd " + shellQuoted(buildRoot) + " && cpack -B " + shellQuoted(scratch.path()));
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    fs::path deb;
    // The package is found by its extension alone, so that a wrong name is reported by the check
    // on the name below and not as a missing file.
    for (const auto& entry : fs::directory_iterator(scratch.path()))
        if (entry.path().extension() == ".deb")
            deb = entry.path();
    ASSERT_FALSE(deb.empty()) << made.out;
    const fs::path unpacked = scratch / "root";
    const CommandOutcome extracted = runShell("dpkg-deb -x " + shellQuoted(deb) + " " + shellQuoted(unpacked));
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    // Returns dpkg-deb's output as it is, line end included, which is why the expected values
    // below end in a newline.
    auto field = [&](const std::string& name) { return runShell("dpkg-deb -f " + shellQuoted(deb) + " " + name).out; };

    {
        SCOPED_TRACE("named by version and architecture, holding every installed file");
        const std::string architecture = runShell("dpkg --print-architecture").out;
        // The architecture is printed with a line end, cut off here: "amd64\n" gives a name ending
        // in _amd64.deb.
        EXPECT_EQ(deb.filename().string(), "grelworks_" + std::string(versionNumber()) + "_" +
                                               architecture.substr(0, architecture.find('\n')) + ".deb");
        EXPECT_EQ(filesUnder(unpacked), packagedFiles);
        EXPECT_EQ(field("Package"), "grelworks\n");
        EXPECT_EQ(field("Version"), std::string(versionNumber()) + "\n");
    }
    {
        SCOPED_TRACE("depends on the libraries it links; triggers the desktop caches");
        const std::string depends = field("Depends");
        // Looked for as parts of the text, so version conditions don't matter, nor does a suffix:
        // libqt6core6 is also found in libqt6core6t64.
        for (const std::string library : {"libvips42", "libqt6widgets6", "libqt6gui6", "libqt6core6", "libstdc++6", "libc6", "libheif1"})
            EXPECT_NE(depends.find(library), std::string::npos) << depends;
        const fs::path control = scratch / "control";
        // -e unpacks the control files, which -x leaves out; the triggers are among them.
        ASSERT_EQ(runShell("dpkg-deb -e " + shellQuoted(deb) + " " + shellQuoted(control)).status, 0);
        const std::string triggers = readBytes(control / "triggers");
        EXPECT_NE(triggers.find("activate-noawait /usr/share/applications"), std::string::npos) << triggers;
        EXPECT_NE(triggers.find("activate-noawait /usr/share/icons/hicolor"), std::string::npos) << triggers;
    }
    {
        SCOPED_TRACE("lintian");
        // Only errors fail the run, so lintian's warnings are tolerated.
        const CommandOutcome checked = runShell("lintian --fail-on error " + shellQuoted(deb));
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        EXPECT_EQ(checked.out.find("E: "), std::string::npos) << checked.out;
    }
    {
        SCOPED_TRACE("desktop entry, AppStream data and icons");
        const CommandOutcome desktop =
            runShell("desktop-file-validate " + shellQuoted(unpacked / "usr/share/applications/grelworks.desktop"));
        EXPECT_EQ(desktop.status, 0) << desktop.out << desktop.err;
        const fs::path metainfo = unpacked / "usr/share/metainfo/io.github.grelworks.Grelworks.metainfo.xml";
        // --no-net keeps the result from depending on a connection: web addresses in the data are
        // not tried.
        const CommandOutcome validated = runShell("appstreamcli validate --no-net " + shellQuoted(metainfo));
        EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
        // Each new version needs a release entry in the AppStream data. The closing quote is part
        // of the search, so 1.2 is not found in 1.20.
        EXPECT_NE(readBytes(metainfo).find("<release version=\"" + std::string(versionNumber()) + "\""),
                  std::string::npos);
        // The smallest and the largest size stand for the rest, whose presence the file list has
        // already checked.
        for (int size : {16, 512}) {
            const std::string folder = std::to_string(size) + "x" + std::to_string(size);
            const vips::VImage icon = decoded(unpacked / ("usr/share/icons/hicolor/" + folder + "/apps/grelworks.png"));
            EXPECT_EQ(icon.width(), size);
            EXPECT_EQ(icon.height(), size);
        }
    }
    {
        SCOPED_TRACE("the programs, run from where the package puts them");
        const fs::path convert = unpacked / "usr/bin/grelworks-convert";
        const CommandOutcome version = runShell(shellQuoted(convert) + " --version");
        EXPECT_EQ(version.status, 0);
        EXPECT_TRUE(version.out.starts_with("grelworks-convert (Grelworks) " + std::string(versionNumber()) + "\n"))
            << version.out;
        // The app answers --version without a display.
        const CommandOutcome app = runShell("env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb " +
                                            shellQuoted(unpacked / "usr/bin/grelworks") + " --version");
        EXPECT_EQ(app.status, 0) << app.err;
        EXPECT_TRUE(app.out.starts_with("grelworks (Grelworks) ")) << app.out;

        // Fatal, because without the photo the conversion and the comparisons after it mean
        // nothing.
        ASSERT_TRUE(fs::exists(realPhoto)) << "install plasma-workspace-wallpapers";
        const fs::path output = scratch / "photo-grel.jpg";
        const CommandOutcome converted = runShell(shellQuoted(convert) + " --film 'Kodak Tri-X 400' -o " +
                                                  shellQuoted(output) + " " + shellQuoted(realPhoto));
        EXPECT_EQ(converted.status, 0) << converted.err;
        const vips::VImage source = vips::VImage::new_from_file(realPhoto.c_str());
        const vips::VImage written = decoded(output);
        // The conversion must keep the photo's size.
        EXPECT_EQ(written.width(), source.width());
        EXPECT_EQ(written.height(), source.height());
        // A flat picture would pass the other checks. A spread above 20 in the first channel shows
        // that there is an image in it.
        EXPECT_GT(written[0].deviate(), 20);
        EXPECT_LE((written[0] - written[2]).abs().max(), 4);  // grey, give or take JPEG's rounding
    }
}

}  // namespace
}  // namespace grel::testing
