#include "ui/ControlsPanel.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <functional>

#include "model/GrelModel.h"
#include "ui/AppSettings.h"
#include "ui/HistogramView.h"
#include "ui/Icons.h"
#include "ui/TextStyles.h"

namespace grel {

// Which of the panel and the focused slider a turn of the wheel belongs to. A turn is a
// run of notches without a pause and without the pointer moving between them; it goes
// to whoever takes its first notch. A turn that starts over the focused slider moves it
// to its end and no further; a turn that starts anywhere else scrolls the panel to its
// end, also once the scrolling has brought the focused slider under the pointer, so
// scrolling through the controls never edits the photo by accident.
class WheelTurns {
public:
    // Whether the focused slider under the pointer takes this notch.
    bool sliderTakes(const QObject* slider, const QWheelEvent& event)
    {
        note(slider, event);
        return owner_ == slider;
    }

    // A notch that no slider took, and so scrolls the panel.
    void panelTook(const QWheelEvent& event) { note(nullptr, event); }

    // A click or a change of focus: the next notch starts a new turn.
    void end() { sinceLastNotch_.invalidate(); }

private:
    // Longer than the gap between notches of a hand turning the wheel, shorter than a
    // pause to look at the photo.
    static constexpr qint64 pauseMs = 500;
    // A hand on the wheel nudges the pointer by a pixel or two.
    static constexpr qreal stillPixels = 6;

    void note(const QObject* taker, const QWheelEvent& event)
    {
        const bool continues = sinceLastNotch_.isValid() && sinceLastNotch_.elapsed() < pauseMs &&
                               (event.globalPosition() - lastPosition_).manhattanLength() <= stillPixels;
        if (!continues)
            owner_ = taker;
        lastPosition_ = event.globalPosition();
        sinceLastNotch_.start();
    }

    const QObject* owner_ = nullptr;  // compared only; nullptr is the panel
    QPointF lastPosition_;
    QElapsedTimer sinceLastNotch_;
};

namespace {

constexpr int panelPadding = 16;
constexpr int sectionSpacing = 14;
constexpr int rowSpacing = 8;
constexpr int spaceAboveRows = 8;

// The section that ends with the Auto button.
constexpr std::string_view autoSectionTitle = "Tone";

QString fromView(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Button texts treat "&" as a mnemonic marker; titles such as "Light & Detail" must show it.
QString literalButtonText(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The wheel moves a slider only when the user has clicked or tabbed into it, and only
// for a turn that starts over it (WheelTurns); otherwise the notch goes on to the
// panel, which scrolls.
class FocusedWheelSlider final : public QSlider {
public:
    FocusedWheelSlider(Qt::Orientation orientation, WheelTurns& turns, QWidget* parent)
        : QSlider(orientation, parent), turns_(turns)
    {
    }

protected:
    void wheelEvent(QWheelEvent* event) override
    {
        if (hasFocus() && turns_.sliderTakes(this, *event)) {
            QSlider::wheelEvent(event);
            // At the end of its range too: the rest of the turn must not scroll the panel.
            event->accept();
        } else {
            event->ignore();
        }
    }

    void focusInEvent(QFocusEvent* event) override
    {
        turns_.end();
        QSlider::focusInEvent(event);
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        turns_.end();
        QSlider::mousePressEvent(event);
    }

private:
    WheelTurns& turns_;
};

}  // namespace

// A disclosure group: an arrow and the title, which open and close the rows below. The
// open state is only shown here; the panel takes it from the shared settings.
class ControlSectionView final : public QWidget {
public:
    ControlSectionView(const QString& title, QWidget* parent) : QWidget(parent), title_(title)
    {
        setObjectName(title);

        header_ = new QToolButton(this);
        header_->setText(literalButtonText(title));
        header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        header_->setAutoRaise(true);
        header_->setFont(textStyleFont(TextStyle::headline, font()));

        content_ = new QWidget(this);
        rows_ = new QVBoxLayout(content_);
        rows_->setContentsMargins(0, spaceAboveRows, 0, 0);
        rows_->setSpacing(rowSpacing);

        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(header_, 0, Qt::AlignLeft);
        layout->addWidget(content_);
    }

    const QString& title() const { return title_; }
    QToolButton* header() const { return header_; }
    QVBoxLayout* rows() const { return rows_; }

    void showExpanded(bool expanded)
    {
        header_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
        content_->setVisible(expanded);
    }

private:
    QString title_;
    QToolButton* header_;
    QWidget* content_;
    QVBoxLayout* rows_;
};

// One field's label, value text and slider. Only the user's own movement of the slider
// reaches `userMoved`; positions set to show the model's value do not, so a value the
// model set (a film's exact numbers, Auto's points) is never replaced by a rounded one.
class SliderRow final : public QWidget {
public:
    SliderRow(const AdjustmentField& field, WheelTurns& turns, QWidget* parent) : QWidget(parent), field_(field)
    {
        const QFont callout = textStyleFont(TextStyle::callout, font());

        auto* label = plainLabel(fromView(field.label), this);
        label->setFont(callout);
        value_ = plainLabel(QString(), this);
        value_->setObjectName(fromView(field.name) + QStringLiteral("Value"));
        value_->setFont(tabularDigitFont(callout));
        value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        useSecondaryTextColour(value_);

        slider_ = new FocusedWheelSlider(Qt::Horizontal, turns, this);
        slider_->setFocusPolicy(Qt::StrongFocus);
        slider_->setObjectName(fromView(field.name));
        slider_->setAccessibleName(fromView(field.label));
        slider_->setAttribute(Qt::WA_MacSmallSize);
        slider_->setRange(0, sliderSteps);
        slider_->setSingleStep(sliderSteps / 100);
        slider_->setPageStep(sliderSteps / 10);
        slider_->setTickPosition(QSlider::NoTicks);

        // Fired for drags, clicks, keys and the wheel, with the new position already set
        // and never for setValue: exactly the user's movements.
        connect(slider_, &QAbstractSlider::actionTriggered, this, [this] {
            if (!showingModelValue_ && userMoved)
                userMoved(sliderValue(field_, slider_->sliderPosition()));
        });
        // A drag is one change for undo, however long it pauses.
        connect(slider_, &QAbstractSlider::sliderPressed, this, [this] {
            if (held)
                held(true);
        });
        connect(slider_, &QAbstractSlider::sliderReleased, this, [this] {
            if (held)
                held(false);
        });

        auto* labelLine = new QHBoxLayout;
        labelLine->setContentsMargins(0, 0, 0, 0);
        labelLine->addWidget(label);
        labelLine->addStretch(1);
        labelLine->addWidget(value_);

        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addLayout(labelLine);
        layout->addWidget(slider_);
    }

    const AdjustmentField& field() const { return field_; }

    void showValue(double value)
    {
        value_->setText(formatSliderValue(value));
        showingModelValue_ = true;
        slider_->setValue(sliderPosition(field_, value));
        showingModelValue_ = false;
    }

    std::function<void(double)> userMoved;
    std::function<void(bool)> held;  // the handle is pressed (true) or let go (false)

private:
    const AdjustmentField& field_;
    QLabel* value_;
    QSlider* slider_;
    bool showingModelValue_ = false;
};

int sliderPosition(const AdjustmentField& field, double value)
{
    const double fraction = (value - field.minimum) / (field.maximum - field.minimum);
    if (std::isnan(fraction))
        return 0;
    return int(std::lround(std::clamp(fraction, 0.0, 1.0) * sliderSteps));
}

double sliderValue(const AdjustmentField& field, int position)
{
    return field.minimum + (field.maximum - field.minimum) * double(position) / sliderSteps;
}

QString formatSliderValue(double value, const QLocale& locale)
{
    return locale.toString(value, 'f', 2);
}

ControlsPanel::ControlsPanel(GrelModel* model, QWidget* parent) : ControlsPanel(model, AppSettings::shared(), parent) {}

ControlsPanel::ControlsPanel(GrelModel* model, AppSettings& settings, QWidget* parent)
    : QWidget(parent), model_(model), settings_(settings), wheelTurns_(std::make_unique<WheelTurns>())
{
    histogram_ = new HistogramView(this);
    auto* histogramBox = new QVBoxLayout;
    histogramBox->setContentsMargins(panelPadding, panelPadding, panelPadding, panelPadding);
    histogramBox->addWidget(histogram_);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);

    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(panelPadding, panelPadding, panelPadding, panelPadding);
    stack->setSpacing(sectionSpacing);

    for (const ControlSection& section : controlSections) {
        auto* view = new ControlSectionView(fromView(section.title), content);
        for (const AdjustmentField* field : section.fields) {
            auto* row = new SliderRow(*field, *wheelTurns_, view);
            row->userMoved = [this, member = field->member](double value) {
                Adjustments edited = model_->adjustments();
                edited.*member = value;
                model_->setAdjustments(edited);
            };
            row->held = [this](bool pressed) {
                if (pressed)
                    model_->beginContinuousEdit();
                else
                    model_->endContinuousEdit();
            };
            view->rows()->addWidget(row);
            rows_.push_back(row);
        }
        if (section.title == autoSectionTitle) {
            auto_ = new QPushButton(symbolIcon(QStringLiteral("wand.and.stars")), QStringLiteral("Auto"), view);
            auto_->setObjectName(QStringLiteral("auto"));
            auto_->setToolTip(QStringLiteral("Set black and white points so about 0.5% of pixels clip at each end"));
            auto_->setFont(textStyleFont(TextStyle::smallControl, font()));
            auto_->setAttribute(Qt::WA_MacSmallSize);
            connect(auto_, &QPushButton::clicked, this, [this] { model_->applyAutoLevels(); });
            view->rows()->addWidget(auto_, 0, Qt::AlignLeft);
        }
        connect(view->header(), &QToolButton::clicked, this, [this, view] {
            settings_.setSectionExpanded(view->title(), !settings_.isSectionExpanded(view->title()));
        });
        stack->addWidget(view);
        sections_.push_back(view);
    }

    resetAll_ = new QPushButton(QStringLiteral("Reset All"), content);
    resetAll_->setObjectName(QStringLiteral("resetAll"));
    connect(resetAll_, &QPushButton::clicked, this,
            [this] { model_->setAdjustments(Adjustments{}, QStringLiteral("Reset All")); });
    stack->addWidget(resetAll_, 0, Qt::AlignLeft);
    stack->addStretch(1);

    auto* scroller = new QScrollArea(this);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroller->setWidgetResizable(true);
    scroller->setWidget(content);
    // Every notch that reaches the viewport scrolls the panel.
    scroller->viewport()->installEventFilter(this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(histogramBox);
    column->addWidget(divider);
    column->addWidget(scroller, 1);

    connect(model_, &GrelModel::adjustmentsChanged, this, &ControlsPanel::showAdjustments);
    connect(model_, &GrelModel::histogramChanged, this, [this] { histogram_->setBins(model_->histogram()); });
    // The preview source has no signal of its own. A successful load announces the new
    // location just before it stores the source, hence the look once the load is done.
    connect(model_, &GrelModel::sourceURLChanged, this, &ControlsPanel::showPhotoAvailability, Qt::QueuedConnection);
    connect(model_, &GrelModel::previewImageChanged, this, &ControlsPanel::showPhotoAvailability);
    connect(&settings_, &AppSettings::collapsedSectionsChanged, this, &ControlsPanel::showSectionStates);

    histogram_->setBins(model_->histogram());
    showAdjustments();
    showPhotoAvailability();
    showSectionStates();
}

ControlsPanel::~ControlsPanel() = default;

bool ControlsPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Wheel)
        wheelTurns_->panelTook(*static_cast<QWheelEvent*>(event));
    return QWidget::eventFilter(watched, event);
}

void ControlsPanel::showAdjustments()
{
    const Adjustments& adjustments = model_->adjustments();
    for (SliderRow* row : rows_)
        row->showValue(adjustments.*(row->field().member));
    resetAll_->setEnabled(adjustments != Adjustments{});
}

void ControlsPanel::showPhotoAvailability()
{
    auto_->setEnabled(model_->previewSource().has_value());
}

void ControlsPanel::showSectionStates()
{
    for (ControlSectionView* section : sections_)
        section->showExpanded(settings_.isSectionExpanded(section->title()));
}

}  // namespace grel
