#pragma once

#include <QWidget>

#include <array>
#include <span>
#include <string_view>

namespace grel {

// One entry of the help: a short label above its explanatory paragraph.
struct HelpRow {
    std::string_view label;
    std::string_view text;
};

// A help section: its heading and its rows, in display order. Labels are unique within a
// section; the same label may recur in other sections.
struct HelpSection {
    std::string_view heading;
    std::span<const HelpRow> rows;
};

inline constexpr std::string_view helpHeading = "Grelworks Help";

// The whole help, in display order: eleven sections. The shortcuts it cites are the
// menus' own, Ctrl+I and Ctrl+E.
extern const std::array<HelpSection, 11> helpSections;

// The help as one scrolling column of text: the heading, then every section. At most
// 640 wide and centred in a wide window; in a narrow one the paragraphs wrap, and the
// column never scrolls sideways. Reads no model and keeps no state.
class HelpView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int maximumColumnWidth = 640;  // margins included
    static constexpr int margin = 24;

    explicit HelpView(QWidget* parent = nullptr);
};

}  // namespace grel
