#pragma once

#include <QObject>
#include <QSettings>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>


namespace grel {

// Which control sections the user has collapsed: the one setting that outlives the
// process. Every window reads the same instance, so a section collapsed in one window
// collapses in all of them. Lives on the UI thread.
class AppSettings final : public QObject {
    Q_OBJECT

public:
    // The settings key. Its value is an array of the collapsed titles, sorted ascending.
    static inline const QString collapsedSectionsKey = QStringLiteral("collapsedControlSections");
    // Whether photos with an embedded colour profile other than sRGB are converted to
    // sRGB before the conversion: a Boolean, false when missing or of another type.
    static inline const QString convertsColourProfilesKey = QStringLiteral("convertColourProfilesToSRGB");

    // The folder the file importer showed a photo from last: a string.
    static inline const QString lastImportFolderKey = QStringLiteral("lastImportFolder");
    // File ▸ Open Recent: the photos opened last, newest first, an array of strings.
    static inline const QString recentPhotosKey = QStringLiteral("recentPhotos");
    static constexpr int recentPhotoLimit = 10;

    // The process-wide instance, stored under organisation and application "Grelworks";
    // created on first use.
    static AppSettings& shared();

    // The QSettings format of the store: JSON, which keeps an array of strings an array.
    static QSettings::Format storeFormat();

    // An instance over its own settings file (in storeFormat()), for tests and tools.
    explicit AppSettings(const QString& settingsFile, QObject* parent = nullptr);
    ~AppSettings() override;

    const QSet<QString>& collapsedSections() const { return collapsed_; }
    bool isSectionExpanded(const QString& title) const { return !collapsed_.contains(title); }

    // Expanding removes the title from the collapsed set, collapsing adds it. Saves and
    // announces on every call, even when the set stays as it was.
    void setSectionExpanded(const QString& title, bool expanded);

    // The collapsed titles in the order they are saved.
    QStringList sortedCollapsedSections() const;

    // File ▸ Convert Colour Profiles to sRGB. Off until the user turns it on. Saves at
    // once; announces only a change.
    bool convertsColourProfiles() const { return convertsColourProfiles_; }
    void setConvertsColourProfiles(bool converts);

    // Where the importer starts; empty until a photo was picked with it. Saved at once.
    QString lastImportFolder() const;
    void setLastImportFolder(const QString& folder);

    // Newest first, at most recentPhotoLimit, each file once. Saved at once; each change
    // announced.
    QStringList recentPhotos() const;
    void addRecentPhoto(const QString& file);
    void clearRecentPhotos();

signals:
    void recentPhotosChanged();
    void collapsedSectionsChanged();
    void convertsColourProfilesChanged();

private:
    explicit AppSettings(std::unique_ptr<QSettings> store);
    void save();

    std::unique_ptr<QSettings> store_;
    QSet<QString> collapsed_;
    bool convertsColourProfiles_ = false;
};

}  // namespace grel
