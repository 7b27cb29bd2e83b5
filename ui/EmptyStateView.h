#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace grel {

// What the preview area shows before a photo is there: a large symbol and title, a
// line of explanation and the one thing to do about it.
class EmptyStateView : public QWidget {
    Q_OBJECT

public:
    explicit EmptyStateView(QWidget* parent = nullptr);

    QLabel* iconLabel() const { return icon_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* descriptionLabel() const { return description_; }
    QPushButton* importButton() const { return importButton_; }

signals:
    void importRequested();

protected:
    void changeEvent(QEvent* event) override;

private:
    void updateIcon();

    QLabel* icon_;
    QLabel* title_;
    QLabel* description_;
    QPushButton* importButton_;
};

}  // namespace grel
