/*
 * Keeps a zoom slider, two buttons and a percentage label in step with the model. User input goes
 * straight to the model; the model's signals come back through a zero-interval timer to refresh(),
 * which reads everything anew. Signals of the slider are blocked during that read, so the two
 * directions do not feed each other.
 */
#include "ui/ZoomBar.h"

#include <cmath>
#include <map>
#include <memory>

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>

#include "model/GrelModel.h"

namespace grel {

namespace {

constexpr int sliderWidth = 150;
constexpr int percentageWidth = 46;
// Controls one notch smaller than the window's own text.
constexpr qreal smallControlScale = 0.9;

bool hasTabularDigits(const QFont& font) {
    const QFontMetricsF metrics(font);
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (metrics.horizontalAdvance(QLatin1Char(digit)) != zero) {
            return false;
        }
    }
    return true;
}

// The percentage must not jitter while zooming: keep the UI font when its digits are all
// equally wide (most are), else fall back to the fixed-width system font.
QFont tabularDigitFont(const QFont& base) {
    if (hasTabularDigits(base)) {
        return base;
    }
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSizeF(base.pointSizeF());
    return fixed;
}

QToolButton* smallButton(const QString& title, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(title);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Reachable with Tab, but a click leaves the keyboard focus where it was.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

}  // namespace

QString formatZoomPercentage(double scale, const QLocale& locale) {
    // Qt knows the percent sign but not where it goes nor the space before it ("8 %" in
    // German, "%8" in Turkish): ICU's percent pattern for the locale does. One formatter
    // per locale, made on first use (the text changes with every zoom step).
    static std::map<QString, std::unique_ptr<icu::NumberFormat>> formats;
    // The lookup inserts an empty pointer for a new locale. If ICU then fails, it stays empty, so
    // this call uses the fallback below and the next one tries again.
    std::unique_ptr<icu::NumberFormat>& format = formats[locale.name()];
    if (!format) {
        UErrorCode status = U_ZERO_ERROR;
        format.reset(icu::NumberFormat::createPercentInstance(icu::Locale(locale.name().toLatin1().constData()), status));
        if (U_FAILURE(status)) {
            format.reset();
        } else {
            format->setMaximumFractionDigits(0);
        }
    }
    if (!format) {
        return locale.toString(scale * 100.0, 'f', 0) + locale.percent();
    }
    icu::UnicodeString text;
    // ICU's percent format multiplies by 100 itself, so the scale goes in as it is: 0.25 gives
    // 25%.
    format->format(scale, text);
    // Both string types hold UTF-16. The length is passed because the buffer need not end in a
    // null, and QString copies the characters before `text` goes away.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

ZoomBar::ZoomBar(GrelModel* model, QWidget* parent)
    : TranslucentPanel(1000, parent),
      model_(model),
      fitButton_(smallButton(QStringLiteral("Fit"), this)),
      slider_(new QSlider(Qt::Horizontal, this)),
      actualSizeButton_(smallButton(QStringLiteral("1:1"), this)),
      percentage_(new QLabel(this)) {
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * smallControlScale);
    setFont(small);

    slider_->setRange(0, sliderResolution);
    // An arrow key moves 100 of the 10000 steps, a hundredth of the range; a page step moves a
    // tenth.
    slider_->setSingleStep(sliderResolution / 100);
    slider_->setPageStep(sliderResolution / 10);
    slider_->setFixedWidth(sliderWidth);
    slider_->setAccessibleName(QStringLiteral("Zoom"));

    percentage_->setFont(tabularDigitFont(small));
    // A fixed width keeps the bar from changing size as the number gains or loses digits.
    percentage_->setFixedWidth(percentageWidth);
    percentage_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(10);
    layout->addWidget(fitButton_, 0, Qt::AlignVCenter);
    layout->addWidget(slider_, 0, Qt::AlignVCenter);
    layout->addWidget(actualSizeButton_, 0, Qt::AlignVCenter);
    layout->addWidget(percentage_, 0, Qt::AlignVCenter);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(fitButton_, &QToolButton::clicked, this, [this] { model_->zoomToFit(); });
    connect(actualSizeButton_, &QToolButton::clicked, this, [this] {
        if (model_->zoomLevel() != 1.0) {
            model_->setZoomLevel(1.0);
        }
    });
    // valueChanged also fires for setValue() calls from code, which is why refresh() has to block
    // it.
    connect(slider_, &QSlider::valueChanged, this, &ZoomBar::userMovedSlider);

    for (auto changed : {&GrelModel::zoomLevelChanged, &GrelModel::viewportSizeChanged,
                         &GrelModel::displayScaleChanged, &GrelModel::sourceURLChanged,
                         &GrelModel::previewImageChanged}) {
        connect(model_, changed, this, &ZoomBar::scheduleRefresh);
    }
    // Each start() restarts the timer, so several model signals raised while handling one event
    // end in a single refresh.
    refreshTimer_.setSingleShot(true);
    refreshTimer_.setInterval(0);
    connect(&refreshTimer_, &QTimer::timeout, this, &ZoomBar::refresh);
    // Called directly, so the controls are already right before the event loop runs.
    refresh();
}

void ZoomBar::refresh() {
    setEnabled(model_->isZoomable());
    {
        // Without the blocker, setValue() would reach userMovedSlider() and write the rounded
        // position back: a zoom level of 0.12345678 becomes step 1235 and would return as 0.1235.
        // The block ends with this scope.
        const QSignalBlocker quiet(slider_);
        slider_->setValue(static_cast<int>(std::lround(model_->zoomLevel() * sliderResolution)));
    }
    percentage_->setText(formatZoomPercentage(model_->effectiveScale()));
}

void ZoomBar::userMovedSlider(int position) {
    // The cast avoids integer division, which would give 0 for every position below the top; 2500
    // becomes 0.25.
    model_->setZoomLevel(static_cast<double>(position) / sliderResolution);
}

}  // namespace grel
