/*
 * Holds the help text as constant tables and lays it out as one scrolling column. Each table is an
 * array of label and paragraph pairs; helpSections gives the tables their headings and display
 * order. HelpView walks that array once, in its constructor, and sectionView turns each section
 * into labels. The finished column goes into a CentredColumn, which caps its width and reports its
 * height to the scroll area. The spans in helpSections only point at the tables, which static
 * storage keeps alive.
 */
#include "ui/HelpWindow.h"

#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/TextStyles.h"

namespace grel {

namespace {

// The literals contain characters outside ASCII, such as ▸ and …, so anything that shows them must
// decode UTF-8, as fromView does. Of the tables here this is the one that cites Ctrl shortcuts, so
// a changed key is corrected in these rows.
constexpr HelpRow gettingStarted[] = {
    {"Open a photo",
     "Choose File ▸ Import… (Ctrl+I) or drag an image file onto the main window. Any common image format works, including JPEG, PNG, TIFF and HEIC."},
    {"Open Recent",
     "File ▸ Open Recent lists the last ten photos you opened, newest first, and keeps them after a restart. Clear Menu empties the list."},
    {"Edit",
     "Use the controls on the right. The preview updates as you move each slider, and the histogram shows how the tones are distributed."},
    {"Undo",
     "Edit ▸ Undo (Ctrl+Z) takes back the last change of the settings, and Edit ▸ Redo (Ctrl+Shift+Z) makes it again. A whole drag of a slider is one step."},
    {"Save the result",
     "Choose File ▸ Export… (Ctrl+E), pick JPEG, PNG or TIFF, and choose where to save. The export is made from the original file at its full resolution, not from the smaller preview."},
    {"16 bits and grey",
     "Below Format in the export dialog, 16 bits per channel (PNG and TIFF) keeps 16 bits for every grey, for prints from 16-bit photos such as camera RAW files; JPEG always has 8. Grey (one channel) writes a single grey channel instead of red, green and blue, a third of the size."},
    {"Start over",
     "Click Reset All at the bottom of the controls to return every adjustment to its default."},
    {"Keep a look",
     "File ▸ Save Settings… writes the current settings to a file, and File ▸ Load Settings… applies one to the photo in the window. Edit ▸ Copy Settings and Paste Settings carry them to another window. Film ▸ Save as Preset… keeps them under a name of your own in Film ▸ My Presets, and Manage Presets… opens the folder they are kept in."},
    {"Colour profiles",
     "Photos are converted with their colour values as stored. A photo that embeds another colour profile than sRGB, such as Display P3 from a phone or Adobe RGB from a camera, then gives other greys than the same scene shot in sRGB. Choose File ▸ Convert Colour Profiles to sRGB to convert such photos to sRGB first. The choice applies to every window and is remembered."},
};
// The doubled backslash in the Before and after row is an escape and reaches the screen as a
// single one.
constexpr HelpRow thePreview[] = {
    {"Zoom",
     "Use the slider at the bottom of the preview to zoom from Fit up to 1:1, where one image pixel is one screen pixel. Click Fit to see the whole image or 1:1 to jump to full detail. Use 1:1 to judge sharpness and Clarity."},
    {"Mouse wheel",
     "Scroll the mouse wheel over the image to zoom in and out. The point under the pointer stays in place, so you can zoom toward a detail."},
    {"Pan",
     "When zoomed in, drag the image to move around it. The pointer becomes an open hand over the image and a closed hand while you drag."},
    {"Before and after",
     "Hold the backslash key (\\), or hold Original in the toolbar, to see the photo as it is, in colour, fitted or at 1:1. Let go to see the conversion again."},
    {"Histogram",
     "The graph at the top of the controls shows how many pixels there are at each brightness, from black on the left to white on the right. It always describes the whole image. A pile of pixels against either end means shadows or highlights are being clipped to pure black or white."},
};
constexpr HelpRow filtersMenu[] = {
    {"What filters do",
     "Black and white photographers put coloured filters on the lens to change how colours turn into greys. A filter lightens its own colour and darkens opposite colours. The Filters menu sets the Channel Mixer to imitate them."},
    {"Natural",
     "A neutral conversion that approximates how the eye sees brightness."},
    {"Yellow",
     "A mild effect. Darkens blue skies slightly and improves clouds."},
    {"Orange",
     "Stronger than yellow. Skies turn darker and warm tones, such as skin, brighten."},
    {"Red",
     "Dramatic. Skies turn very dark, clouds stand out and reds become light."},
    {"Deep Red",
     "The most extreme. Near-black skies and a stark, moonlit look."},
    {"Green",
     "Lightens foliage and darkens reds, which suits landscapes and softens skin."},
    {"Blue",
     "Lightens blues and darkens warm colours. It creates haze and atmosphere."},
    {"Infrared",
     "Makes green foliage glow white, imitating infrared film."},
    {"Tip",
     "A tick marks the filter matching the current mixer. After choosing one, adjust the Red, Green and Blue sliders to fine-tune it."},
};
// One row covers two films, so there is one film more than there are film rows. The first row says
// that Vignette and HDR keep their settings; the Tip in the HDR table repeats this for HDR, and
// the two must stay in agreement.
constexpr HelpRow filmMenu[] = {
    {"What it does",
     "The Film menu imitates the look of a classic black and white film stock. Choosing one sets the Channel Mixer, Contrast, Black and White Points, Highlights, Midtones, Shadows, Clarity, Fade and Grain together. Your Vignette and HDR settings are left alone. Adjust any slider afterwards to fine-tune the look."},
    {"Kodak Tri-X 400",
     "A classic photojournalism film. It is a little more sensitive to red than the eye, so skies darken and skin lightens. Midtone contrast is punchy, blacks are deep and highlights roll off smoothly."},
    {"Kodak T-Max 100 and 400",
     "Modern, sharp, fine-detail films with clean tones. The highlights are held back a little for a smooth roll-off."},
    {"Kodak Plus-X 125",
     "A classic medium-speed film with smooth midtones and moderate contrast."},
    {"Ilford HP5 Plus 400",
     "A forgiving all-round film. Contrast is gentle, highlights are soft and shadows are open."},
    {"Ilford FP4 Plus 125",
     "A balanced, smooth all-rounder with fine detail and gentle contrast."},
    {"Ilford Pan F Plus 50",
     "A slow, fine-detail film. Crisp and contrasty with a slightly cool response."},
    {"Ilford Delta 100",
     "Sharp and neutral with clean, crisp tones."},
    {"Ilford Delta 3200",
     "A fast, moody low-light film. Strong contrast, dark shadows and a gritty feel."},
    {"Note",
     "These are approximations of each film's tone and grain character, not exact copies."},
    {"Tip",
     "A tick marks the film whose settings match exactly. Moving any slider removes the tick."},
};
constexpr HelpRow channelMixer[] = {
    {"Red, Green, Blue",
     "Each slider sets how much that colour channel contributes to the grey result. Raising a slider lightens everything of that colour. Lowering it darkens that colour. Negative values darken it even further. The default, 0.30 / 0.59 / 0.11, is a neutral conversion. The three values add up to about 1.0 for unchanged overall brightness. Raising one without lowering another makes the picture brighter."},
};
// The percentages in the Auto row count each end separately: in a photo of 12 million pixels,
// about 60,000 become black and another 60,000 white.
constexpr HelpRow tone[] = {
    {"Contrast",
     "Makes light tones lighter and dark tones darker around middle grey. Values above 1 add punch. Values below 1 flatten the image."},
    {"Black Point",
     "Pixels at or below this level become pure black. Raising it deepens the shadows and adds weight."},
    {"White Point",
     "Pixels at or above this level become pure white. Lowering it brightens the highlights."},
    {"Auto",
     "Sets the Black and White Points so that about 0.5% of the pixels become pure black and 0.5% pure white. This uses the full tonal range for a punchy starting point. Press it again after changing the Channel Mixer."},
};
constexpr HelpRow lightAndDetail[] = {
    {"Highlights",
     "Adjusts the brightest tones. Move it below zero to darken highlights and recover bright skies. Move it above zero to brighten them."},
    {"Midtones",
     "Moves middle grey lighter or darker while leaving pure black and pure white alone. Lower values give a dark, moody, low-key picture. Higher values give a bright, airy one."},
    {"Shadows",
     "Adjusts the darkest tones. Raise it to open up shadows and show detail. Lower it for deeper blacks. Highlights and Shadows share a tone curve, so they affect each other a little."},
    {"Clarity",
     "Adds or removes local contrast. Positive values make textures such as rock, bark, clouds and skin look crisp and gritty. Negative values soften the image into a dreamy glow. Strong values can produce light halos along hard edges."},
    {"Fade",
     "Lifts the blacks to dark grey for a soft, matte, film-print look. White stays white."},
};
constexpr HelpRow hdr[] = {
    {"What it does",
     "Gives a high dynamic range look from a single photo. It brightens dark areas and tones down bright ones, which squeezes the tonal range together, then adds local contrast so textures and edges stay punchy."},
    {"Amount",
     "How strong the effect is. Zero turns it off. Low values add a subtle lift and depth. High values give the dramatic, gritty HDR look."},
    {"Radius",
     "The scale of the local contrast. Small values emphasise fine textures. Large values emphasise broader shapes and give a more glowing look, with bright halos along strong edges such as a skyline."},
    {"Tip",
     "Works best on photos with both deep shadows and bright skies. Combine it with a Red or Orange filter for dark, dramatic skies. The Film menu leaves your HDR settings alone."},
};
constexpr HelpRow grain[] = {
    {"Amount",
     "Adds film-like grain: soft clumps of light and dark that are strongest in the midtones and fade out in deep shadows and bright highlights. Zero turns it off."},
    {"Size",
     "How coarse the grain is, relative to the size of the picture, so it looks the same at any zoom and in the exported file. Small values look like fine-grain film. Large values look like fast, gritty film."},
    {"Tip",
     "Each film in the Film menu sets its own grain. Fast films such as Tri-X 400 and Delta 3200 have a lot, and slow ones such as T-Max 100 and Pan F have very little. You can change it afterwards."},
    {"Note",
     "The grain pattern is random, so the zoomed view and the exported file show different grain from the fit-to-window preview, but with the same character."},
};
constexpr HelpRow vignette[] = {
    {"Amount",
     "Darkens the corners and edges of the picture. Higher values are darker. This draws the eye to the centre."},
    {"Size",
     "Sets how far from the centre the darkening starts. Low values give a tight, spotlight look. High values leave a wide bright area, and only the corners darken."},
};
// The labels are typed numbers, not generated ones, so inserting or moving a tip means renumbering
// the rows after it.
constexpr HelpRow tips[] = {
    {"1",
     "Start with a Red or Orange filter for dark, dramatic skies."},
    {"2",
     "Press Auto to use the full tonal range."},
    {"3",
     "Add Contrast, then bring Highlights down if the bright areas become harsh."},
    {"4",
     "Add Clarity at 1:1 zoom and watch for halos."},
    {"5",
     "Finish with a little Vignette to draw the eye inward."},
};

}  // namespace

// Declared extern in the header, so it stands outside the unnamed namespace that hides the tables.
// The size 11 is written here and in the header, and both must change with the list: one entry too
// many does not compile, while one too few compiles and leaves a section with an empty heading and
// no rows.
const std::array<HelpSection, 11> helpSections = {{
    {"Getting Started", gettingStarted},
    {"The Preview", thePreview},
    {"Filters Menu", filtersMenu},
    {"Film Menu", filmMenu},
    {"Channel Mixer", channelMixer},
    {"Tone", tone},
    {"Light & Detail", lightAndDetail},
    {"HDR", hdr},
    {"Grain", grain},
    {"Vignette", vignette},
    {"Tips for a Dramatic Image", tips},
}};

namespace {

constexpr int sectionSpacing = 10;
constexpr int rowLineSpacing = 2;

QString fromView(std::string_view text)
{
    // A string_view need not end in a null, so the length goes along explicitly.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Makes one label in the given style, based on the parent's font, so parent must not be null. The
// parent owns the label, and the caller still has to add it to a layout.
QLabel* textLabel(std::string_view text, TextStyle style, QWidget* parent)
{
    auto* label = new QLabel(fromView(text), parent);
    // By default QLabel guesses whether its text is markup; with PlainText the characters appear
    // as written.
    label->setTextFormat(Qt::PlainText);
    label->setFont(textStyleFont(style, parent->font()));
    return label;
}

// Installs a vertical layout on the widget with the style's default margins removed, so that
// nested stacks do not add an indent at each level. A widget takes one layout, so call this once
// for each widget.
QVBoxLayout* stack(QWidget* widget, int spacing)
{
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Builds three levels: the section holds its heading and one widget per row, and each row holds
// its label and paragraph. The nesting is what allows two different gaps, 10 between rows and 2
// inside one. A section without rows gives just its heading.
QWidget* sectionView(const HelpSection& section, QWidget* parent)
{
    auto* view = new QWidget(parent);
    QVBoxLayout* layout = stack(view, sectionSpacing);
    layout->addWidget(textLabel(section.heading, TextStyle::title2, view));
    for (const HelpRow& row : section.rows) {
        auto* rowView = new QWidget(view);
        QVBoxLayout* lines = stack(rowView, rowLineSpacing);
        lines->addWidget(textLabel(row.label, TextStyle::headline, rowView));
        QLabel* text = textLabel(row.text, TextStyle::body, rowView);
        // Wrapping makes the label's height depend on its width. The layouts pass that dependence
        // up to the column, where CentredColumn asks for it.
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        useSecondaryTextColour(text);
        lines->addWidget(text);
        layout->addWidget(rowView);
    }
    return view;
}

// Holds the column centred at no more than its maximum width, and reports the height the
// column needs at the width it will really get, so the scroll area neither cuts off the
// end nor leaves a gap below it.
class CentredColumn final : public QWidget {
public:
    // Becomes the owner of the column, which is then deleted along with this widget.
    CentredColumn(QWidget* column, QWidget* parent) : QWidget(parent), column_(column)
    {
        column_->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // This widget has no layout, so the scroll area looks at the size policy to learn that
        // height depends on width. Without the flag it would not ask heightForWidth.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    // Measures at the capped width, not the offered one: offered 900, the column gets 640 and
    // needs the height for 640. Measuring at 900 would count fewer wrapped lines and lose the end
    // of the text.
    int heightForWidth(int width) const override { return column_->heightForWidth(columnWidth(width)); }
    QSize sizeHint() const override
    {
        return {HelpView::maximumColumnWidth, heightForWidth(HelpView::maximumColumnWidth)};
    }
    // The height of 0 leaves the real minimum to heightForWidth.
    QSize minimumSizeHint() const override { return {column_->minimumSizeHint().width(), 0}; }

protected:
    void resizeEvent(QResizeEvent*) override
    {
        // The local variable hides QWidget::width(), hence this->width() for the full width. At
        // 900 the column is 640 wide and starts at (900 - 640) / 2 = 130; at 500 it fills the
        // width and starts at 0.
        const int width = columnWidth(this->width());
        column_->setGeometry((this->width() - width) / 2, 0, width, height());
    }

private:
    // Used both for measuring and for placing, so the two cannot disagree about the width.
    static int columnWidth(int available) { return std::min(available, HelpView::maximumColumnWidth); }

    QWidget* column_;
};

}  // namespace

HelpView::HelpView(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(500, 400);

    // Created without a parent because CentredColumn adopts it below.
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("helpColumn"));
    QVBoxLayout* layout = stack(column, margin);
    // Replaces the zero margins set by stack. At the full 640 this leaves 640 - 2 * 24 = 592 for
    // the text.
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->addWidget(textLabel(helpHeading, TextStyle::largeTitle, column));
    for (const HelpSection& section : helpSections)
        layout->addWidget(sectionView(section, column));
    // Takes up spare height in a tall window, so the sections stay packed at the top.
    layout->addStretch(1);

    auto* scroller = new QScrollArea(this);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Lets the scroll area resize its widget with the viewport. Without this the widget would keep
    // its own size and the text would not rewrap when the window changes.
    scroller->setWidgetResizable(true);
    scroller->setWidget(new CentredColumn(column, scroller));

    stack(this, 0)->addWidget(scroller);
}

}  // namespace grel
