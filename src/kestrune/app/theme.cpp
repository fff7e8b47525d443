#include "app/theme.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QApplication>

namespace kestrune {
namespace {

using namespace Qt::StringLiterals;

QString hex(QRgb colour) {
    return u'#' + QString::number(colour & 0xFFFFFFu, 16).rightJustified(6, u'0').toUpper();
}

struct Declaration {
    QLatin1String property;
    QString value;
};

struct Rule {
    QLatin1String selector;
    std::vector<Declaration> declarations;
};

// The rules in their order: where two of equal specificity set the same property, the later wins
// (the focus, disabled and variant rules of buttons come after the base rule, the update variant
// after the checked navigation rule).
std::vector<Rule> rules(double scale) {
    using namespace palette;
    const auto px = [scale](double base) -> QString { return QString::number(scaled(base, scale)) + u"px"_s; };
    const auto line = [](QRgb colour) -> QString { return u"1px solid "_s + hex(colour); };
    const auto c = hex;
    // A radius above half the pill's height makes Qt drop the rounding altogether; scaled
    // separately, 13 grows past that half at 115 % and more.
    const int pill_height = scaled(18, scale) + 2 * scaled(3, scale) + 2;
    const QString pill_radius = QString::number(std::min(scaled(13, scale), pill_height / 2)) + u"px"_s;
    return {
        {"*"_L1, {{"outline"_L1, u"none"_s}}},
        {"QMainWindow, QDialog"_L1, {{"background-color"_L1, c(WINDOW_BACKGROUND)}, {"color"_L1, c(TEXT)}}},
        {"QWidget"_L1,
         {{"color"_L1, c(TEXT)}, {"selection-background-color"_L1, c(ACCENT)}, {"selection-color"_L1, c(TEXT_BRIGHT)}}},
        {"QWidget#Sidebar"_L1, {{"background-color"_L1, c(PANEL_BACKGROUND)}, {"border-right"_L1, line(FRAME_LINE)}}},
        {"QWidget#Header"_L1, {{"background-color"_L1, c(WINDOW_BACKGROUND)}, {"border-bottom"_L1, line(GRID_LINE)}}},
        {"QWidget#ProgressDock"_L1,
         {{"background-color"_L1, c(PANEL_BACKGROUND)}, {"border-top"_L1, line(FRAME_LINE)}}},
        {"QFrame[card=\"true\"]"_L1,
         {{"background-color"_L1, c(CARD_BACKGROUND)}, {"border"_L1, line(FRAME_LINE)}, {"border-radius"_L1, px(8)}}},
        {"QLabel#Brand"_L1, {{"color"_L1, c(TEXT_BRIGHT)}, {"font-size"_L1, px(18)}, {"font-weight"_L1, u"700"_s}}},
        {"QLabel#Eyebrow"_L1, {{"color"_L1, c(TEXT_EYEBROW)}, {"font-size"_L1, px(10)}, {"font-weight"_L1, u"600"_s}}},
        {"QLabel#PageTitle"_L1, {{"color"_L1, c(TEXT_TITLE)}, {"font-size"_L1, px(23)}, {"font-weight"_L1, u"700"_s}}},
        {"QLabel#PageSubtitle, QLabel[muted=\"true\"]"_L1, {{"color"_L1, c(TEXT_MUTED)}}},
        {"QLabel#StatusPill"_L1,
         {{"background-color"_L1, c(PILL_BACKGROUND)},
          {"border"_L1, line(PILL_BORDER)},
          {"border-radius"_L1, pill_radius},
          {"min-height"_L1, px(18)},
          {"max-height"_L1, px(18)},
          {"padding"_L1, px(3) + u' ' + px(10)},
          {"font-weight"_L1, u"600"_s}}},
        {"QLabel#LockBanner"_L1,
         {{"background-color"_L1, c(BANNER_BACKGROUND)},
          {"color"_L1, c(BANNER_TEXT)},
          {"border"_L1, line(BANNER_BORDER)},
          {"border-radius"_L1, px(8)},
          {"padding"_L1, px(8) + u' ' + px(12)}}},
        {"QPushButton"_L1,
         {{"background-color"_L1, c(BUTTON_BACKGROUND)},
          {"border"_L1, line(BUTTON_BORDER)},
          {"border-radius"_L1, px(8)},
          {"padding"_L1, px(8) + u' ' + px(14)},
          {"min-height"_L1, px(20)},
          {"font-weight"_L1, u"600"_s}}},
        {"QPushButton:hover"_L1,
         {{"background-color"_L1, c(BUTTON_HOVER_BACKGROUND)}, {"border-color"_L1, c(BUTTON_HOVER_BORDER)}}},
        {"QPushButton:pressed"_L1, {{"background-color"_L1, c(BUTTON_PRESSED_BACKGROUND)}}},
        // The border grows by 1 px, so the padding shrinks by 1 px and the text stays put.
        {"QPushButton:focus"_L1,
         {{"border"_L1, u"2px solid "_s + c(FOCUS_BORDER)},
          {"padding"_L1, QString::number(scaled(8, scale) - 1) + u"px "_s + px(13)}}},
        {"QPushButton:disabled"_L1,
         {{"color"_L1, c(DISABLED_TEXT)},
          {"background-color"_L1, c(DISABLED_BACKGROUND)},
          {"border-color"_L1, c(DISABLED_BORDER)}}},
        {"QPushButton[primary=\"true\"]"_L1,
         {{"background-color"_L1, c(ACCENT)}, {"border-color"_L1, c(PRIMARY_BORDER)}, {"color"_L1, c(TEXT_BRIGHT)}}},
        {"QPushButton[primary=\"true\"]:hover"_L1, {{"background-color"_L1, c(PRIMARY_HOVER_BACKGROUND)}}},
        {"QPushButton[danger=\"true\"]"_L1,
         {{"color"_L1, c(DANGER_TEXT)},
          {"border-color"_L1, c(DANGER_BORDER)},
          {"background-color"_L1, c(DANGER_BACKGROUND)}}},
        {"QPushButton[nav=\"true\"]"_L1,
         {{"text-align"_L1, u"left"_s},
          {"border-color"_L1, u"transparent"_s},
          {"background-color"_L1, u"transparent"_s},
          {"padding"_L1, px(10) + u' ' + px(12)},
          {"color"_L1, c(TEXT_MUTED)}}},
        {"QPushButton[nav=\"true\"]:hover"_L1,
         {{"background-color"_L1, c(NAV_HOVER_BACKGROUND)}, {"color"_L1, c(TEXT)}}},
        {"QPushButton[nav=\"true\"]:checked"_L1,
         {{"background-color"_L1, c(NAV_CHECKED_BACKGROUND)},
          {"color"_L1, c(TEXT_BRIGHT)},
          {"border-color"_L1, c(NAV_CHECKED_BORDER)}}},
        // "Einstellungen  •  UPDATE" is longer than the sidebar leaves room for at the buttons'
        // padding and weight: this variant is set in the regular weight with less padding.
        {"QPushButton[nav=\"true\"][updateAvailable=\"true\"]"_L1,
         {{"background-color"_L1, c(UPDATE_BACKGROUND)},
          {"color"_L1, c(UPDATE_TEXT)},
          {"border-color"_L1, c(UPDATE_BORDER)},
          {"font-weight"_L1, u"400"_s},
          {"padding"_L1, px(10) + u' ' + px(6)}}},
        {"QPushButton[nav=\"true\"][updateAvailable=\"true\"]:hover"_L1,
         {{"background-color"_L1, c(UPDATE_HOVER_BACKGROUND)},
          {"color"_L1, c(TEXT_BRIGHT)},
          {"border-color"_L1, c(UPDATE_HOVER_BORDER)}}},
        {"QPushButton[nav=\"true\"][updateAvailable=\"true\"]:focus"_L1,
         {{"border"_L1, u"2px solid "_s + c(UPDATE_FOCUS_BORDER)}, {"padding"_L1, px(9) + u' ' + px(5)}}},
        {"QLineEdit, QComboBox, QSpinBox, QListWidget, QTreeView, QTableWidget"_L1,
         {{"background-color"_L1, c(INPUT_BACKGROUND)},
          {"border"_L1, line(INPUT_BORDER)},
          {"border-radius"_L1, px(8)},
          {"padding"_L1, px(7)},
          {"color"_L1, c(TEXT)}}},
        {"QTextBrowser"_L1,
         {{"background-color"_L1, c(INPUT_BACKGROUND)},
          {"border"_L1, line(INPUT_BORDER)},
          {"border-radius"_L1, px(8)},
          {"padding"_L1, px(8)},
          {"color"_L1, c(BROWSER_TEXT)}}},
        {"QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QListWidget:focus, QTreeView:focus, QTableWidget:focus"_L1,
         {{"border"_L1, u"2px solid "_s + c(FOCUS_BORDER)}}},
        // A disabled input (the interval of a manual task) must not look like one that takes input.
        {"QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled"_L1,
         {{"color"_L1, c(DISABLED_TEXT)},
          {"background-color"_L1, c(DISABLED_BACKGROUND)},
          {"border-color"_L1, c(DISABLED_BORDER)}}},
        // The tray's own balloon where the desktop shows none (X11): the light text of every
        // widget needs the dark ground of a tool tip.
        {"QBalloonTip"_L1, {{"background-color"_L1, c(TOOLTIP_BACKGROUND)}, {"color"_L1, c(TEXT_BRIGHT)}}},
        // As on Windows: the dialog buttons carry their texts only.
        {"QDialogButtonBox"_L1, {{"dialogbuttonbox-buttons-have-icons"_L1, u"0"_s}}},
        {"QComboBox::drop-down"_L1, {{"border"_L1, u"none"_s}, {"width"_L1, px(26)}}},
        {"QComboBox QAbstractItemView"_L1,
         {{"background-color"_L1, c(POPUP_BACKGROUND)},
          {"border"_L1, line(BUTTON_BORDER)},
          {"selection-background-color"_L1, c(ACCENT)}}},
        // The tray menu and the "Import / Export" menu: without a ground of their own they show
        // the light text of every widget on the system's light menu ground.
        {"QMenu"_L1,
         {{"background-color"_L1, c(POPUP_BACKGROUND)},
          {"border"_L1, line(BUTTON_BORDER)},
          {"padding"_L1, px(4)},
          {"color"_L1, c(TEXT)}}},
        {"QMenu::item"_L1, {{"padding"_L1, px(6) + u' ' + px(18)}, {"background-color"_L1, u"transparent"_s}}},
        {"QMenu::item:selected"_L1, {{"background-color"_L1, c(ACCENT)}, {"color"_L1, c(TEXT_BRIGHT)}}},
        {"QMenu::item:disabled"_L1, {{"color"_L1, c(DISABLED_TEXT)}}},
        {"QMenu::separator"_L1,
         {{"height"_L1, u"1px"_s}, {"background-color"_L1, c(FRAME_LINE)}, {"margin"_L1, px(4) + u' ' + px(8)}}},
        {"QHeaderView::section"_L1,
         {{"background-color"_L1, c(TABLE_HEADER_BACKGROUND)},
          {"color"_L1, c(TABLE_HEADER_TEXT)},
          {"border"_L1, u"none"_s},
          {"border-bottom"_L1, line(TABLE_HEADER_LINE)},
          {"padding"_L1, px(9)},
          {"font-weight"_L1, u"600"_s}}},
        {"QTableWidget"_L1,
         {{"gridline-color"_L1, c(GRID_LINE)}, {"alternate-background-color"_L1, c(TABLE_ALTERNATE_ROW)}}},
        // The sub-selection tree alternates its rows too: without a colour of its own the second
        // row is the system's light one under light text.
        {"QTreeView, QListWidget"_L1, {{"alternate-background-color"_L1, c(TABLE_ALTERNATE_ROW)}}},
        {"QTableWidget::item"_L1, {{"padding"_L1, px(7)}, {"border-bottom"_L1, line(GRID_LINE)}}},
        {"QTableWidget::item:selected"_L1, {{"background-color"_L1, c(TABLE_SELECTED_ITEM)}}},
        {"QProgressBar"_L1,
         {{"background-color"_L1, c(PROGRESS_BACKGROUND)},
          {"border"_L1, line(INPUT_BORDER)},
          {"border-radius"_L1, px(7)},
          {"text-align"_L1, u"center"_s},
          {"color"_L1, c(TEXT_BRIGHT)},
          {"min-height"_L1, px(18)},
          {"font-weight"_L1, u"700"_s}}},
        {"QProgressBar::chunk"_L1, {{"background-color"_L1, c(ACCENT)}, {"border-radius"_L1, px(6)}}},
        {"QTabWidget::pane"_L1, {{"border"_L1, line(FRAME_LINE)}, {"border-radius"_L1, px(8)}, {"top"_L1, u"-1px"_s}}},
        {"QTabBar::tab"_L1,
         {{"background-color"_L1, c(TAB_BACKGROUND)},
          {"padding"_L1, px(8) + u' ' + px(14)},
          {"color"_L1, c(TAB_TEXT)}}},
        {"QTabBar::tab:selected"_L1,
         {{"background-color"_L1, c(TAB_SELECTED_BACKGROUND)}, {"color"_L1, c(TEXT_BRIGHT)}}},
        {"QCheckBox"_L1, {{"spacing"_L1, px(8)}}},
        {"QCheckBox::indicator"_L1,
         {{"width"_L1, px(16)},
          {"height"_L1, px(16)},
          {"border"_L1, line(CHECK_BORDER)},
          {"border-radius"_L1, px(4)},
          {"background-color"_L1, c(CHECK_BACKGROUND)}}},
        {"QCheckBox::indicator:checked"_L1,
         {{"background-color"_L1, c(ACCENT)}, {"border-color"_L1, c(CHECK_CHECKED_BORDER)}}},
        {"QScrollBar:vertical"_L1,
         {{"background-color"_L1, c(INPUT_BACKGROUND)}, {"width"_L1, px(11)}, {"margin"_L1, u"0px"_s}}},
        {"QScrollBar::handle:vertical"_L1,
         {{"background-color"_L1, c(SCROLL_HANDLE)}, {"border-radius"_L1, px(5)}, {"min-height"_L1, u"24px"_s}}},
        // No arrow buttons.
        {"QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical"_L1, {{"height"_L1, u"0px"_s}}},
        {"QToolTip"_L1,
         {{"background-color"_L1, c(TOOLTIP_BACKGROUND)},
          {"color"_L1, c(TEXT_BRIGHT)},
          {"border"_L1, line(TOOLTIP_BORDER)},
          {"padding"_L1, u"5px"_s}}},
    };
}

}  // namespace

double scale_factor(const AppSettings& settings) {
    return settings.ui_scale / 100.0;
}

int scaled(double base, double scale) {
    // The product in double precision decides borderline cases (10 × 1.15 is exactly 11.5 there).
    const double value = base * scale;
    const double lower = std::floor(value);
    const double fraction = value - lower;
    if (fraction < 0.5) {
        return static_cast<int>(lower);
    }
    if (fraction > 0.5) {
        return static_cast<int>(lower) + 1;
    }
    return std::fmod(lower, 2.0) == 0.0 ? static_cast<int>(lower) : static_cast<int>(lower) + 1;
}

QFont theme_font(const AppSettings& settings) {
    QFont font;
    font.setFamily(QString::fromStdString(settings.font_family));
    font.setPointSize(std::max(8, scaled(settings.font_size, scale_factor(settings))));
    font.setWeight(settings.font_weight == "bold" ? QFont::Bold : QFont::Normal);
    return font;
}

QString _stylesheet(double scale) {
    QString sheet;
    for (const Rule& rule : rules(scale)) {
        sheet += rule.selector + u" {"_s;
        for (const Declaration& declaration : rule.declarations) {
            sheet += u' ' + declaration.property + u": "_s + declaration.value + u';';
        }
        sheet += u" }\n"_s;
    }
    return sheet;
}

QString style_sheet(const AppSettings& settings) {
    return _stylesheet(scale_factor(settings));
}

void apply_theme(QApplication& app, const AppSettings& settings) {
    // The font first: the sheet's pixel sizes then apply on top of it. Qt hands a new font to the
    // open windows from the event loop; delivered only after the sheet, it would miss the widgets
    // that sheet styles for the first time, so it is delivered before.
    QApplication::setFont(theme_font(settings));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::ApplicationFontChange);
    app.setStyleSheet(style_sheet(settings));
}

QColor status_color(const QString& status_name) {
    if (status_name == "paused"_L1) {
        return QColor(palette::STATUS_PAUSED);
    }
    if (status_name == "error"_L1) {
        return QColor(palette::STATUS_ERROR);
    }
    return QColor(palette::STATUS_ACTIVE);
}

}  // namespace kestrune
