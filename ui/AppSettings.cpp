#include "ui/AppSettings.h"

#include <QSettings>

#include <algorithm>

namespace grel {

namespace {

const QString titleKey = QStringLiteral("title");

// Anything under the key that is not an array of strings counts as nothing stored: a
// plain value (a string, or a list in Qt's comma form, which a one-element list cannot be
// told apart from), or an array with an element that is missing or not a string.
QSet<QString> readCollapsedSections(QSettings& store)
{
    if (store.contains(AppSettings::collapsedSectionsKey))
        return {};
    QSet<QString> titles;
    bool allStrings = true;
    const int count = store.beginReadArray(AppSettings::collapsedSectionsKey);
    for (int i = 0; i < count && allStrings; ++i) {
        store.setArrayIndex(i);
        const QVariant title = store.value(titleKey);
        allStrings = title.typeId() == QMetaType::QString;
        titles.insert(title.toString());
    }
    store.endArray();
    return allStrings ? titles : QSet<QString>{};
}

}  // namespace

AppSettings& AppSettings::shared()
{
    static AppSettings instance(std::make_unique<QSettings>(QStringLiteral("Grelworks"), QStringLiteral("Grelworks")));
    return instance;
}

AppSettings::AppSettings(const QString& settingsFile, QObject* parent)
    : AppSettings(std::make_unique<QSettings>(settingsFile, QSettings::IniFormat))
{
    setParent(parent);
}

AppSettings::AppSettings(std::unique_ptr<QSettings> store)
    : store_(std::move(store)), collapsed_(readCollapsedSections(*store_))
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

QStringList AppSettings::sortedCollapsedSections() const
{
    QStringList titles(collapsed_.begin(), collapsed_.end());
    // Code-point order; QString's own order compares UTF-16 units, which differs beyond
    // the Basic Multilingual Plane.
    std::sort(titles.begin(), titles.end(),
              [](const QString& a, const QString& b) { return a.toStdU32String() < b.toStdU32String(); });
    return titles;
}

void AppSettings::save()
{
    const QStringList titles = sortedCollapsedSections();
    // Clears a stale plain value and the elements of a longer array before writing.
    store_->remove(collapsedSectionsKey);
    store_->beginWriteArray(collapsedSectionsKey, int(titles.size()));
    for (int i = 0; i < titles.size(); ++i) {
        store_->setArrayIndex(i);
        store_->setValue(titleKey, titles[i]);
    }
    store_->endArray();
    // Written through at once, so a crash or a kill right after a click loses nothing.
    store_->sync();
}

}  // namespace grel
