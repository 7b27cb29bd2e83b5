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
    if (dot < 0 || dot < name.lastIndexOf(QLatin1Char('/')))
        return name;
    return name.left(dot);
}

const std::array<ExportFormat, 3>& ExportFormatPicker::formats()
{
    static const std::array<ExportFormat, 3> list = {{
        {QStringLiteral("JPEG"), FileType::jpeg},
        {QStringLiteral("PNG"), FileType::png},
        {QStringLiteral("TIFF"), FileType::tiff},
    }};
    return list;
}

ExportFormatPicker::ExportFormatPicker(SavePanel& panel) : panel_(panel)
{
    QStringList titles;
    for (const auto& format : formats())
        titles << format.title;
    panel_.setAccessory({QStringLiteral("Format:"), titles, [this] { formatChanged(); }});
    formatChanged();
}

const ExportFormat& ExportFormatPicker::selectedFormat() const
{
    const int index = panel_.indexOfSelectedFormat();
    if (index < 0 || index >= int(formats().size()))
        return formats()[0];
    return formats()[std::size_t(index)];
}

void ExportFormatPicker::formatChanged()
{
    const ExportFormat& format = selectedFormat();
    panel_.setAllowedContentType(format.type);
    const QString extension = preferredFilenameExtension(format.type).value_or(QStringLiteral("jpg"));
    panel_.setNameFieldStringValue(deletingPathExtension(panel_.nameFieldStringValue()) + QLatin1Char('.') + extension);
}

}  // namespace grel
