#include "ui/AppSettings.h"

#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSettings>

#include <algorithm>

namespace grel {

namespace {

// The settings live in a small JSON file (~/.config/Grelworks/Grelworks.json), because
// Qt's INI form cannot keep a list a list: a one-element list reads back as a plain
// string and an empty one as nothing, so the stored value could not be told apart from
// a value of the wrong type. JSON keeps the key and its value, an array of strings,
// exactly as they are. Nested objects stand for QSettings groups ("group/key").
void flattenJson(const QJsonObject& object, const QString& prefix, QSettings::SettingsMap& map)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it->isObject())
            flattenJson(it->toObject(), prefix + it.key() + u'/', map);
        else
            map.insert(prefix + it.key(), it->toVariant());
    }
}

bool readJsonSettings(QIODevice& device, QSettings::SettingsMap& map)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(device.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    flattenJson(document.object(), QString(), map);
    return true;
}

void insertJson(QJsonObject& object, QStringList path, const QJsonValue& value)
{
    const QString head = path.takeFirst();
    if (path.isEmpty()) {
        object.insert(head, value);
        return;
    }
    QJsonObject child = object.value(head).toObject();
    insertJson(child, path, value);
    object.insert(head, child);
}

bool writeJsonSettings(QIODevice& device, const QSettings::SettingsMap& map)
{
    QJsonObject root;
    for (auto it = map.begin(); it != map.end(); ++it)
        insertJson(root, it.key().split(u'/'), QJsonValue::fromVariant(*it));
    return device.write(QJsonDocument(root).toJson()) >= 0;
}

QSettings::Format jsonFormat()
{
    static const QSettings::Format format =
        QSettings::registerFormat(QStringLiteral("json"), readJsonSettings, writeJsonSettings);
    return format;
}

// Anything under the key that is not an array of strings counts as nothing stored: a
// plain string, a number, an array holding anything but strings, an unreadable file.
QSet<QString> readCollapsedSections(const QSettings& store)
{
    const QVariant value = store.value(AppSettings::collapsedSectionsKey);
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList)
        return {};
    QSet<QString> titles;
    for (const QVariant& title : value.toList()) {
        if (title.typeId() != QMetaType::QString)
            return {};
        titles.insert(title.toString());
    }
    return titles;
}

}  // namespace

QSettings::Format AppSettings::storeFormat()
{
    return jsonFormat();
}

AppSettings& AppSettings::shared()
{
    static AppSettings instance(std::make_unique<QSettings>(jsonFormat(), QSettings::UserScope, QStringLiteral("Grelworks"),
                                                            QStringLiteral("Grelworks")));
    return instance;
}

AppSettings::AppSettings(const QString& settingsFile, QObject* parent)
    : AppSettings(std::make_unique<QSettings>(settingsFile, jsonFormat()))
{
    setParent(parent);
}

AppSettings::AppSettings(std::unique_ptr<QSettings> store)
    : store_(std::move(store)),
      collapsed_(readCollapsedSections(*store_)),
      convertsColourProfiles_(store_->value(convertsColourProfilesKey).typeId() == QMetaType::Bool &&
                              store_->value(convertsColourProfilesKey).toBool())
{
}

AppSettings::~AppSettings() = default;

void AppSettings::setSectionExpanded(const QString& title, bool expanded)
{
    if (expanded)
        collapsed_.remove(title);
    else
        collapsed_.insert(title);
    emit collapsedSectionsChanged();
    save();
}

QString AppSettings::lastImportFolder() const
{
    const QVariant value = store_->value(lastImportFolderKey);
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

void AppSettings::setLastImportFolder(const QString& folder)
{
    store_->setValue(lastImportFolderKey, folder);
    store_->sync();
}

QStringList AppSettings::recentPhotos() const
{
    // Anything but an array of strings counts as an empty list.
    const QVariant value = store_->value(recentPhotosKey);
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList)
        return {};
    QStringList files;
    for (const QVariant& file : value.toList()) {
        if (file.typeId() != QMetaType::QString)
            return {};
        if (!files.contains(file.toString()) && files.size() < recentPhotoLimit)
            files.append(file.toString());
    }
    return files;
}

void AppSettings::addRecentPhoto(const QString& file)
{
    QStringList files = recentPhotos();
    files.removeAll(file);
    files.prepend(file);
    while (files.size() > recentPhotoLimit)
        files.removeLast();
    store_->setValue(recentPhotosKey, files);
    store_->sync();
    emit recentPhotosChanged();
}

void AppSettings::clearRecentPhotos()
{
    store_->setValue(recentPhotosKey, QStringList());
    store_->sync();
    emit recentPhotosChanged();
}

QStringList AppSettings::sortedCollapsedSections() const
{
    QStringList titles(collapsed_.begin(), collapsed_.end());
    // Code-point order; QString's own order compares UTF-16 units, which differs beyond
    // the Basic Multilingual Plane.
    std::sort(titles.begin(), titles.end(),
              [](const QString& a, const QString& b) { return a.toStdU32String() < b.toStdU32String(); });
    return titles;
}

void AppSettings::setConvertsColourProfiles(bool converts)
{
    if (converts == convertsColourProfiles_)
        return;
    convertsColourProfiles_ = converts;
    store_->setValue(convertsColourProfilesKey, converts);
    store_->sync();
    emit convertsColourProfilesChanged();
}

void AppSettings::save()
{
    // Clears whatever stood under the key before, a group of the same name included.
    store_->remove(collapsedSectionsKey);
    // Written through at once, so a crash or a kill right after a click loses nothing.
    store_->setValue(collapsedSectionsKey, sortedCollapsedSections());
    store_->sync();
}

}  // namespace grel
