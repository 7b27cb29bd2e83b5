/*
 * Keeps a save panel's format choice and its file name in agreement, both ways. A changed choice
 * rewrites the name's ending, while a confirmed name with a known ending changes the choice. The
 * selection, name and boxes live in the panel and are read from it each time; the picker holds
 * only a reference.
 */
#include "model/ExportFormatPicker.h"

#include <QMimeDatabase>

namespace grel {

namespace {
QString mimeTypeName(FileType type)
{
    switch (type) {
    case FileType::jpeg:
        return QStringLiteral("image/jpeg");
    case FileType::png:
        return QStringLiteral("image/png");
    case FileType::tiff:
        return QStringLiteral("image/tiff");
    }
    return {};
}
}  // namespace

std::optional<QString> preferredFilenameExtension(FileType type)
{
    const QMimeType mime = QMimeDatabase().mimeTypeForName(mimeTypeName(type));
    if (!mime.isValid() || mime.preferredSuffix().isEmpty())
        return std::nullopt;
    return mime.preferredSuffix();
}

QString deletingPathExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot before the last slash belongs to a folder: in "a.b/photo" the dot is at 1 and the
    // slash at 3, so the name is kept whole. Without a slash the second search gives -1 and the
    // dot counts.
    if (dot < 0 || dot < name.lastIndexOf(QLatin1Char('/')))
        return name;
    return name.left(dot);
}

const std::array<ExportFormat, 3>& ExportFormatPicker::formats()
{
    // One static list, so pointers and references to its entries stay valid and can be compared by
    // address.
    static const std::array<ExportFormat, 3> list = {{
        {QStringLiteral("JPEG"), FileType::jpeg, {QStringLiteral("jpg"), QStringLiteral("jpeg")}},
        {QStringLiteral("PNG"), FileType::png, {QStringLiteral("png")}},
        {QStringLiteral("TIFF"), FileType::tiff, {QStringLiteral("tif"), QStringLiteral("tiff")}},
    }};
    return list;
}

const ExportFormat* formatNamedBy(const QString& name)
{
    const QString stem = deletingPathExtension(name);
    if (stem.size() == name.size())
        return nullptr;
    // The 1 skips the dot: "photo.PNG" has a stem of 5, and the text from 6 on is "PNG".
    const QString extension = name.mid(stem.size() + 1);
    for (const ExportFormat& format : ExportFormatPicker::formats())
        if (format.extensions.contains(extension, Qt::CaseInsensitive))
            return &format;
    return nullptr;
}

QString extensionOf(const ExportFormat& format)
{
    return preferredFilenameExtension(format.type).value_or(QStringLiteral("jpg"));
}

QString appendingExtension(const QString& name, const ExportFormat& format)
{
    return name + (name.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral(".")) + extensionOf(format);
}

ExportFormatPicker::ExportFormatPicker(SavePanel& panel) : panel_(panel)
{
    QStringList titles;
    for (const auto& format : formats())
        titles << format.title;
    panel_.setAccessory({QStringLiteral("Format:"), titles, [this] { formatChanged(); }, [this] { nameConfirmed(); },
                         QStringLiteral("16 bits per channel (PNG and TIFF)"), QStringLiteral("Grey (one channel)")});
    // Runs after the accessory is installed, because it reads the choice back from the panel.
    formatChanged();
}

const ExportFormat& ExportFormatPicker::selectedFormat() const
{
    const int index = panel_.indexOfSelectedFormat();
    if (index < 0 || index >= int(formats().size()))
        return formats()[0];
    return formats()[std::size_t(index)];
}

ExportOptions ExportFormatPicker::optionsFor(FileType type) const
{
    ExportOptions options = panel_.checkedOptions();
    // JPEG gets 8 bits whatever the box says.
    if (type == FileType::jpeg)
        options.bitsPerComponent = 8;
    return options;
}

void ExportFormatPicker::formatChanged()
{
    const ExportFormat& format = selectedFormat();
    panel_.setAllowedContentType(format.type);
    panel_.setSixteenBitsEnabled(format.type != FileType::jpeg);
    // Whatever follows the last dot is replaced: with PNG chosen, "photo.v2" becomes "photo.png".
    panel_.setNameFieldStringValue(deletingPathExtension(panel_.nameFieldStringValue()) + QLatin1Char('.') +
                                   extensionOf(format));
}

void ExportFormatPicker::nameConfirmed()
{
    const QString name = panel_.nameFieldStringValue();
    if (name.isEmpty())
        return;
    if (const ExportFormat* named = formatNamedBy(name)) {
        // Comparing addresses is enough, as both sides point into the list of formats(); the
        // difference from its start is the menu index, 2 for TIFF.
        if (named != &selectedFormat()) {
            panel_.selectFormat(int(named - formats().data()));
            panel_.setAllowedContentType(named->type);
            panel_.setSixteenBitsEnabled(named->type != FileType::jpeg);
            // The name stays as typed ("photo.JPEG" is not made "photo.jpg").
            panel_.setNameFieldStringValue(name);
        }
        return;
    }
    panel_.setNameFieldStringValue(appendingExtension(name, selectedFormat()));
}

}  // namespace grel
