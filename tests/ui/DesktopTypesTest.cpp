// The file types the desktop entry declares, against what the app really opens: the
// desktop offers "Open with Grelworks" for exactly those.
// libvips pulls in GLib, whose headers use the word `signals`: include it before Qt.
#include <vips/vips8>

#include <QFile>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "render/Loading.h"
#include "tests/files/Fixtures.h"
#include "ui/ImageImporter.h"

namespace grel {
namespace {

QStringList declaredTypes() {
    QFile entry(QStringLiteral(GREL_SOURCE_DIR "/ui/grelworks.desktop"));
    EXPECT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    const QRegularExpressionMatch line =
        QRegularExpression(QStringLiteral("^MimeType=(.*)$"), QRegularExpression::MultilineOption).match(text);
    return line.captured(1).split(QLatin1Char(';'), Qt::SkipEmptyParts);
}

// Whether the entry declares `type` under its own name or one of its aliases.
bool isDeclared(const QStringList& declared, const QMimeType& type) {
    if (declared.contains(type.name())) {
        return true;
    }
    for (const QString& alias : type.aliases()) {
        if (declared.contains(alias)) {
            return true;
        }
    }
    return false;
}

TEST(DesktopTypesTest, EveryTypeTheImporterOffersIsDeclared) {
    const QMimeDatabase types;
    const QStringList declared = declaredTypes();
    for (const QString& suffix : loadableImageSuffixes()) {
        const QMimeType type = types.mimeTypeForFile(QStringLiteral("photo.") + suffix, QMimeDatabase::MatchExtension);
        EXPECT_TRUE(isDeclared(declared, type))
            << "the app opens ." << suffix.toStdString() << " files (" << type.name().toStdString()
            << "), which ui/grelworks.desktop's MimeType line does not declare";
    }
}

TEST(DesktopTypesTest, EveryDeclaredTypeIsOneTheImporterOffers) {
    const QMimeDatabase types;
    const QStringList offered = loadableImageSuffixes();
    for (const QString& name : declaredTypes()) {
        const QMimeType type = types.mimeTypeForName(name);
        ASSERT_TRUE(type.isValid()) << name.toStdString() << " is no type the MIME database knows";
        bool opened = false;
        for (const QString& suffix : type.suffixes()) {
            opened = opened || offered.contains(suffix.toLower());
        }
        // A family's parent without files of its own (image/x-dcraw, the camera RAW
        // formats') stands for the declared members that inherit from it.
        for (const QString& member : declaredTypes()) {
            opened = opened || (type.suffixes().isEmpty() && member != name && types.mimeTypeForName(member).inherits(name));
        }
        EXPECT_TRUE(opened) << "ui/grelworks.desktop declares " << name.toStdString()
                            << ", but the app offers none of its suffixes: "
                            << type.suffixes().join(QLatin1Char(' ')).toStdString();
    }
}

// Files made by the tools that make them in the world, each opened by the app's own
// loader and recognised by the desktop (by content and name) as a declared type.
TEST(DesktopTypesTest, FilesOfEachDeclaredKindOpenAndAreDeclared) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string dir = folder.path().toStdString();
    const vips::VImage picture = testing::gradient(64, 48);
    picture.pngsave((dir + "/source.png").c_str());
    struct Kind {
        std::string file;
        std::string maker;  // a shell command run in the folder; empty: written by libvips from the name
    };
    const std::vector<Kind> kinds{
        {"photo.jpg", ""},  {"photo.png", ""},  {"photo.tif", ""},  {"photo.webp", ""}, {"photo.heic", ""},
        {"photo.avif", "vips heifsave source.png photo.avif --compression av1"},
        {"photo.jxl", ""},  {"photo.jp2", ""},  {"photo.gif", ""},  {"photo.ppm", ""},  {"photo.pgm", ""},
        {"photo.pbm", "convert source.png -monochrome photo.pbm"},
        {"photo.bmp", "convert source.png photo.bmp"},
        {"photo.tga", "convert source.png photo.tga"},
        {"drawing.svg", "printf '<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"48\"><rect width=\"64\" "
                        "height=\"48\" fill=\"#c84\"/></svg>' > drawing.svg"},
    };
    const QMimeDatabase types;
    const QStringList declared = declaredTypes();
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.file);
        const std::string path = dir + "/" + kind.file;
        if (kind.maker.empty()) {
            const vips::VImage saved = kind.file.ends_with(".pgm") ? picture[1] : picture;
            saved.write_to_file(path.c_str());
        } else {
            ASSERT_EQ(std::system(("cd '" + dir + "' && " + kind.maker + " 2>/dev/null").c_str()), 0) << kind.maker;
        }
        const std::optional<Image> opened = Renderer::loadFullSource(path);
        EXPECT_TRUE(opened.has_value()) << "the app does not open " << kind.file;
        const QMimeType type = types.mimeTypeForFile(QString::fromStdString(path));
        EXPECT_TRUE(isDeclared(declared, type)) << kind.file << " is " << type.name().toStdString()
                                                << ", which ui/grelworks.desktop does not declare";
    }
}

}  // namespace
}  // namespace grel
