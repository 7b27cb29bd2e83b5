/*
 * Pins the Adjustments record to its table of fields: the defaults, the order, the ranges, the
 * sections and how equality treats unusual doubles. The loops reach the fields through the member
 * pointers in adjustmentFields, so a field added there is covered by them at once. Other checks
 * compare with values written out here, so a changed default, name or range must be changed here
 * too. The tests share no state and can run in any order.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "record/Adjustments.h"

using grel::Adjustments;

TEST(Adjustments, DefaultsEqualTheMemberwiseRecordOfTheTable)
{
    // Filled in by position, so it checks the order of the members as well as their values.
    const Adjustments memberwise{0.3, 0.59, 0.11, 1.0, 0.0, 1.0, 0, 0, 0, 0, 0, 0, 0.5, 0, 1.5, 0, 0.4};
    EXPECT_EQ(Adjustments{}, memberwise);
    for (const auto& field : grel::adjustmentFields)
        EXPECT_EQ(Adjustments{}.*field.member, field.defaultValue) << field.name;
}

TEST(Adjustments, EqualityIsExactOnEveryField)
{
    for (const auto& field : grel::adjustmentFields) {
        Adjustments changed;
        auto& value = changed.*field.member;
        // The smallest possible step up, so a comparison with any tolerance would fail here.
        value = std::nextafter(value, std::numeric_limits<double>::infinity());
        EXPECT_NE(changed, Adjustments{}) << field.name;

        // NaN differs from itself, so a record holding one doesn't even equal itself.
        Adjustments withNaN;
        withNaN.*field.member = std::numeric_limits<double>::quiet_NaN();
        EXPECT_NE(withNaN, withNaN) << field.name;
    }
}

TEST(Adjustments, SignedZerosAreEqual)
{
    Adjustments negativeZero;
    negativeZero.blackPoint = -0.0;
    negativeZero.midtones = -0.0;
    EXPECT_EQ(negativeZero, Adjustments{});
}

TEST(Adjustments, FieldTableKeepsDeclaredOrderRangesAndSections)
{
    const char* names[] = {"red", "green", "blue", "contrast", "blackPoint", "whitePoint",
                           "highlights", "midtones", "shadows", "clarity", "fade", "vignette",
                           "vignetteSize", "grainAmount", "grainSize", "hdrAmount", "hdrRadius"};
    for (size_t i = 0; i < grel::adjustmentFields.size(); ++i)
        EXPECT_EQ(grel::adjustmentFields[i].name, names[i]);

    const auto* grainSize = grel::findAdjustmentField("grainSize");
    ASSERT_NE(grainSize, nullptr);
    EXPECT_EQ(grainSize->minimum, 0.5);
    EXPECT_EQ(grainSize->maximum, 6);
    EXPECT_EQ(grel::findAdjustmentField("red")->minimum, -1);
    EXPECT_EQ(grel::findAdjustmentField("red")->maximum, 2);
    EXPECT_EQ(grel::findAdjustmentField("whitePoint")->minimum, 0.5);
    EXPECT_EQ(grel::findAdjustmentField("nonsense"), nullptr);

    const char* titles[] = {"Channel Mixer", "HDR", "Tone", "Light & Detail", "Vignette", "Grain"};
    // Counts the fields over all sections: one left out or listed twice changes the total.
    size_t rows = 0;
    for (size_t i = 0; i < grel::controlSections.size(); ++i) {
        EXPECT_EQ(grel::controlSections[i].title, titles[i]);
        for (const auto* field : grel::controlSections[i].fields) {
            EXPECT_EQ(field->section, titles[i]);
            ++rows;
        }
    }
    EXPECT_EQ(rows, 17u);
    EXPECT_EQ(grel::controlSections[1].fields[0]->name, "hdrAmount");
    EXPECT_EQ(grel::controlSections[1].fields[0]->label, "Amount");
}
