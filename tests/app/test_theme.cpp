// The theme: the rounding of scaled sizes, the application font, the rules of the style sheet at a
// few scales, and how the sheet's order and property selectors come out on real widgets.

#include <cmath>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

#include "app/theme.h"

namespace kestrune {
namespace {

// Checks the theme functions from plain numbers up to real widgets. Tables of cases feed the
// rounding, font and style sheet tests; the sheet is read as text, by splitting one rule into its
// declarations or by collecting its colours. Two further tests put the sheet on an unshown dialog
// and read back a pixel or a palette colour, which covers how Qt resolves the selectors. Settings
// carry the scale in percent (125), while the rounding and widget tests pass it as a factor
// (1.25). The last test changes the whole application and then undoes that.
AppSettings settings_with(int ui_scale, int font_size = 10, const char* font_weight = "regular",
                          const char* font_family = "Segoe UI Variable") {
    AppSettings settings;
    settings.ui_scale = ui_scale;
    settings.font_size = font_size;
    settings.font_weight = font_weight;
    settings.font_family = font_family;
    return settings;
}

// The declarations of the rule with exactly this selector, as property -> value.
std::map<std::string, std::string> rule(const QString& sheet, const std::string& selector) {
    std::map<std::string, std::string> declarations;
    for (const QString& line : sheet.split(u'\n')) {
        const std::string text = line.toStdString();
        // The opening brace belongs to the prefix: without it QPushButton would also match the
        // line of QPushButton:focus. Each rule has to stand on a line of its own.
        if (text.rfind(selector + " { ", 0) != 0) {
            continue;
        }
        // The map is still empty at the first match, so a filled one means a second rule, whose
        // values would overwrite the first.
        EXPECT_TRUE(declarations.empty()) << "two rules for " << selector;
        std::string body = text.substr(selector.size() + 3);
        body = body.substr(0, body.rfind(" }"));
        size_t start = 0;
        while (start < body.size()) {
            // Relies on a semicolon after each declaration, the last included, because start moves
            // on from the position found. After the last one start equals the size and the loop
            // ends.
            const size_t end = body.find(';', start);
            std::string declaration = body.substr(start, end - start);
            declaration.erase(0, declaration.find_first_not_of(' '));
            const size_t colon = declaration.find(": ");
            declarations[declaration.substr(0, colon)] = declaration.substr(colon + 2);
            start = end + 1;
        }
    }
    return declarations;
}

struct Rounding {
    double base;
    double scale;
    int expected;
};

class Scaled : public ::testing::TestWithParam<Rounding> {};

TEST_P(Scaled, RoundsToNearestAndHalvesToEven) {
    EXPECT_EQ(GetParam().expected, scaled(GetParam().base, GetParam().scale));
}

// Halves tell the rounding modes apart: 12.5 gives 12 and 34.5 gives 34, where rounding halves up
// would give 13 and 35. 13.5 and 19.5 become 14 and 20 either way.
INSTANTIATE_TEST_SUITE_P(Cases, Scaled,
                         ::testing::Values(Rounding{10, 1.25, 12},  // 12.5
                                           Rounding{10, 1.35, 14},  // 13.5
                                           Rounding{10, 1.15, 12},  // exactly 11.5 in double, so to even
                                           Rounding{23, 1.5, 34},   // 34.5
                                           Rounding{13, 1.5, 20},   // 19.5
                                           Rounding{23, 0.8, 18},   // 18.4
                                           Rounding{8, 1.0, 8}, Rounding{14, 1.15, 16}),
                         [](const ::testing::TestParamInfo<Rounding>& param_info) {
                             const Rounding& c = param_info.param;
                             // The name needs lround: 1.15 * 100 is slightly below 115 in double,
                             // and a plain cast would cut it to 114.
                             return std::to_string(static_cast<int>(c.base)) + "_at_" +
                                    std::to_string(static_cast<int>(std::lround(c.scale * 100)));
                         });

struct FontCase {
    int ui_scale;
    int font_size;
    const char* weight;
    int point_size;
    bool bold;
};

class ThemeFont : public ::testing::TestWithParam<FontCase> {};

TEST_P(ThemeFont, FollowsTheSettingsAtTheScale) {
    const FontCase& c = GetParam();
    const QFont font = theme_font(settings_with(c.ui_scale, c.font_size, c.weight, "DejaVu Sans"));
    EXPECT_EQ(QStringLiteral("DejaVu Sans"), font.family());
    EXPECT_EQ(c.point_size, font.pointSize());
    EXPECT_EQ(c.bold, font.bold());
}

// Point sizes follow the same rounding: 12.5 gives 12 and 13.5 gives 14. 8 pt at 80 % would come
// to 6, so the lower limit of 8 applies. QFont::bold() is true for weights above Medium, so
// "semibold" must not raise the weight that far.
INSTANTIATE_TEST_SUITE_P(Cases, ThemeFont,
                         ::testing::Values(FontCase{125, 10, "regular", 12, false}, FontCase{135, 10, "bold", 14, true},
                                           FontCase{80, 8, "regular", 8, false},  // max(8, R(6.4))
                                           FontCase{150, 18, "bold", 27, true},
                                           FontCase{100, 10, "semibold", 10, false}),
                         [](const ::testing::TestParamInfo<FontCase>& param_info) {
                             const FontCase& c = param_info.param;
                             return std::to_string(c.font_size) + "pt_at_" + std::to_string(c.ui_scale) + "_" +
                                    c.weight;
                         });

struct RuleCase {
    int ui_scale;
    const char* selector;
    const char* property;
    const char* value;
};

class StyleSheetRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(StyleSheetRule, HasTheScaledValue) {
    const RuleCase& c = GetParam();
    const auto declarations = rule(style_sheet(settings_with(c.ui_scale)), c.selector);
    // Fatal, because at() below would throw for a missing property. A missing rule ends here too,
    // since rule() then returns an empty map.
    ASSERT_TRUE(declarations.count(c.property)) << c.selector << " has no " << c.property;
    EXPECT_EQ(c.value, declarations.at(c.property)) << c.selector << " at " << c.ui_scale << " %";
}

// Focus padding is one less than the scaled 8 and 14, next to a border of 2px: 7 and 13 at 100 %,
// 12 - 1 and 21 - 1 at 150 %. The pill's radius at 150 % comes from its rounded parts: 27 high, 3
// × 1.5 = 4.5 rounded to 4 above and below, and 2 for the borders make 37, half of which is 18.
// The 1px indicator border and the -1px pane offset do not grow with the scale.
INSTANTIATE_TEST_SUITE_P(
    Cases, StyleSheetRule,
    ::testing::Values(
        RuleCase{100, "QFrame[card=\"true\"]", "border-radius", "8px"},
        RuleCase{150, "QFrame[card=\"true\"]", "border-radius", "12px"},
        RuleCase{100, "QLabel#PageTitle", "font-size", "23px"}, RuleCase{150, "QLabel#PageTitle", "font-size", "34px"},
        RuleCase{80, "QLabel#PageTitle", "font-size", "18px"}, RuleCase{125, "QLabel#Eyebrow", "font-size", "12px"},
        RuleCase{115, "QLabel#Eyebrow", "font-size", "12px"}, RuleCase{125, "QPushButton", "padding", "10px 18px"},
        RuleCase{100, "QPushButton:focus", "padding", "7px 13px"},
        RuleCase{150, "QPushButton:focus", "padding", "11px 20px"},
        RuleCase{150, "QPushButton:focus", "border", "2px solid #5B9CFF"},
        RuleCase{100, "QPushButton[nav=\"true\"][updateAvailable=\"true\"]:focus", "padding", "9px 5px"},
        RuleCase{100, "QLabel#StatusPill", "padding", "3px 10px"},
        RuleCase{150, "QLabel#StatusPill", "max-height", "27px"},
        // Never more than half the pill's height (18 + 2 × 3 + 2 at 100 %), or Qt drops the rounding.
        RuleCase{100, "QLabel#StatusPill", "border-radius", "13px"},
        RuleCase{115, "QLabel#StatusPill", "border-radius", "14px"},
        RuleCase{150, "QLabel#StatusPill", "border-radius", "18px"},
        RuleCase{150, "QCheckBox::indicator", "border", "1px solid #50647C"},
        RuleCase{150, "QScrollBar::handle:vertical", "min-height", "24px"}, RuleCase{150, "QToolTip", "padding", "5px"},
        RuleCase{150, "QTabWidget::pane", "top", "-1px"}, RuleCase{100, "*", "outline", "none"}));

TEST(StyleSheet, UsesExactlyThePaletteOfTheDesign) {
    const std::set<std::string> design{
        "#0B0F14", "#10161F", "#121923", "#0E141D", "#E8EDF4", "#FFFFFF", "#F4F7FB", "#9CACBF", "#6F8299", "#2878FF",
        "#263241", "#202B38", "#5B9CFF", "#192332", "#34455B", "#223044", "#506781", "#131B27", "#627188", "#121922",
        "#283342", "#448AFF", "#3C86FF", "#FFB6B6", "#653A42", "#24171B", "#17212E", "#1B2A3D", "#2A568B", "#3A2412",
        "#FFF0DF", "#EA580C", "#4A2D14", "#FF7A2F", "#FF9A5B", "#162131", "#304158", "#261C10", "#FFD18A", "#6B4C21",
        "#304052", "#DDE5EF", "#151E2A", "#131B26", "#91A2B7", "#2A3747", "#101721", "#1E4E86", "#182230", "#111923",
        "#96A7BA", "#1A2635", "#50647C", "#0D131B", "#72A8FF", "#35465A", "#1B2635", "#4B6078"};
    std::set<std::string> used;
    const QString sheet = style_sheet(settings_with(100));
    // The word boundary keeps an eight-digit colour from being taken for its first six digits.
    auto matches = QRegularExpression(QStringLiteral("#[0-9A-Fa-f]{6}\\b")).globalMatch(sheet);
    while (matches.hasNext()) {
        used.insert(matches.next().captured().toStdString());
    }
    // Equality works both ways: a design colour missing from the sheet fails just like an extra
    // one. The comparison is case-sensitive, so lower-case digits in the sheet would fail as well.
    EXPECT_EQ(design, used);
    EXPECT_EQ(-1, sheet.indexOf(QStringLiteral("dashed")));
    EXPECT_EQ(-1, sheet.indexOf(QStringLiteral("dotted")));
}

// How the navigation button looks, read from its pixels: the update variant wins over the checked
// look because it comes later at equal specificity.
struct NavCase {
    bool update_available;
    bool checked;
    QRgb background;
};

class NavigationButton : public ::testing::TestWithParam<NavCase> {};

TEST_P(NavigationButton, ShowsTheUpdateVariantCheckedOrNot) {
    const NavCase& c = GetParam();
    QDialog dialog;
    dialog.setStyleSheet(_stylesheet(1.0));
    dialog.resize(240, 64);
    auto* button = new QPushButton(QStringLiteral("Einstellungen"), &dialog);
    // Property selectors are evaluated when the widget is polished, so both properties are set
    // before grab() renders the dialog. A later change would not restyle the button by itself.
    button->setProperty("nav", true);
    button->setProperty("updateAvailable", c.update_available);
    button->setCheckable(true);
    button->setChecked(c.checked);
    button->setGeometry(10, 10, 220, 42);
    const QImage image = dialog.grab().toImage();
    // Right of the left-aligned text, clear of the border and its rounded corners.
    EXPECT_EQ(QColor(c.background), image.pixelColor(10 + 200, 10 + 21));
}

// The second case is the one that tests the order: both looks apply there, and the update colour
// has to win.
INSTANTIATE_TEST_SUITE_P(Cases, NavigationButton,
                         ::testing::Values(NavCase{true, false, palette::UPDATE_BACKGROUND},
                                           NavCase{true, true, palette::UPDATE_BACKGROUND},
                                           NavCase{false, true, palette::NAV_CHECKED_BACKGROUND},
                                           NavCase{false, false, palette::WINDOW_BACKGROUND}),  // transparent
                         [](const ::testing::TestParamInfo<NavCase>& param_info) {
                             return std::string(param_info.param.update_available ? "update" : "plain") +
                                    (param_info.param.checked ? "_checked" : "_unchecked");
                         });

TEST(StyleSheet, MutesOnlyLabelsWhosePropertyIsTrue) {
    QDialog dialog;
    dialog.setStyleSheet(_stylesheet(1.0));
    // Setting an invalid QVariant leaves a dynamic property absent, so the third label stands for
    // one that never had it, as distinct from one where it is false.
    const struct {
        QVariant muted;
        QRgb colour;
    } cases[] = {{true, palette::TEXT_MUTED}, {false, palette::TEXT}, {QVariant(), palette::TEXT}};
    for (const auto& c : cases) {
        auto* label = new QLabel(QStringLiteral("Version"), &dialog);
        label->setProperty("muted", c.muted);
        // Applies the sheet without showing the label; the palette carries the rule's colour only
        // after that. The property has to be in place before.
        label->ensurePolished();
        EXPECT_EQ(QColor(c.colour), label->palette().color(QPalette::WindowText)) << c.muted.toString().toStdString();
    }
}

TEST(ApplyTheme, SetsTheFontAndTheSheetOfTheApplication) {
    // Font and sheet belong to the whole application, so the old font is kept to be put back at
    // the end. EXPECT does not leave the test on a failure, so the restoring lines are still
    // reached.
    const QFont before = QApplication::font();
    const AppSettings settings = settings_with(125, 10, "bold", "DejaVu Sans");
    apply_theme(*qApp, settings);
    EXPECT_EQ(12, QApplication::font().pointSize());
    EXPECT_TRUE(QApplication::font().bold());
    EXPECT_EQ(style_sheet(settings), qApp->styleSheet());
    qApp->setStyleSheet(QString());
    QApplication::setFont(before);
}

}  // namespace
}  // namespace kestrune
