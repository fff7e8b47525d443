#pragma once

// The one dark design of the application: its palette, which the style sheet, the drawn icons and
// the status pill all read, so a colour is changed in one place only; the application font and
// the style sheet, both grown and shrunk by the user's UI scale. GUI thread only.

#include <QColor>
#include <QFont>
#include <QString>

#include "core/models.h"

class QApplication;

namespace kestrune {

namespace palette {

// Opaque colours written as 0xRRGGBB, as a designer gives them.
constexpr QRgb rgb(unsigned value) {
    return 0xFF000000u | value;
}

// Backgrounds.
inline constexpr QRgb WINDOW_BACKGROUND = rgb(0x0B0F14);  // window, dialogs, header; the badge outline
inline constexpr QRgb PANEL_BACKGROUND = rgb(0x10161F);   // sidebar, progress dock
inline constexpr QRgb CARD_BACKGROUND = rgb(0x121923);
inline constexpr QRgb INPUT_BACKGROUND = rgb(0x0E141D);  // inputs, text browser, vertical scroll bar

// Texts.
inline constexpr QRgb TEXT = rgb(0xE8EDF4);
inline constexpr QRgb TEXT_BRIGHT = rgb(0xFFFFFF);  // brand, selected and primary, progress, tool tips; icon arrows
inline constexpr QRgb TEXT_TITLE = rgb(0xF4F7FB);
inline constexpr QRgb TEXT_MUTED = rgb(0x9CACBF);  // subtitles, muted labels, navigation buttons
inline constexpr QRgb TEXT_EYEBROW = rgb(0x6F8299);

// Accent and lines.
inline constexpr QRgb ACCENT = rgb(0x2878FF);      // selection, primary buttons, progress chunk, check marks; icon
inline constexpr QRgb FRAME_LINE = rgb(0x263241);  // sidebar, dock, cards, tab pane
inline constexpr QRgb GRID_LINE = rgb(0x202B38);   // header, table grid and row separators
inline constexpr QRgb FOCUS_BORDER = rgb(0x5B9CFF);

// Push buttons.
inline constexpr QRgb BUTTON_BACKGROUND = rgb(0x192332);
inline constexpr QRgb BUTTON_BORDER = rgb(0x34455B);
inline constexpr QRgb BUTTON_HOVER_BACKGROUND = rgb(0x223044);
inline constexpr QRgb BUTTON_HOVER_BORDER = rgb(0x506781);
inline constexpr QRgb BUTTON_PRESSED_BACKGROUND = rgb(0x131B27);
inline constexpr QRgb DISABLED_TEXT = rgb(0x627188);
inline constexpr QRgb DISABLED_BACKGROUND = rgb(0x121922);
inline constexpr QRgb DISABLED_BORDER = rgb(0x283342);
inline constexpr QRgb PRIMARY_BORDER = rgb(0x448AFF);
inline constexpr QRgb PRIMARY_HOVER_BACKGROUND = rgb(0x3C86FF);
inline constexpr QRgb DANGER_TEXT = rgb(0xFFB6B6);
inline constexpr QRgb DANGER_BORDER = rgb(0x653A42);
inline constexpr QRgb DANGER_BACKGROUND = rgb(0x24171B);

// Navigation buttons, and the one that announces an update.
inline constexpr QRgb NAV_HOVER_BACKGROUND = rgb(0x17212E);
inline constexpr QRgb NAV_CHECKED_BACKGROUND = rgb(0x1B2A3D);
inline constexpr QRgb NAV_CHECKED_BORDER = rgb(0x2A568B);
inline constexpr QRgb UPDATE_BACKGROUND = rgb(0x3A2412);
inline constexpr QRgb UPDATE_TEXT = rgb(0xFFF0DF);
inline constexpr QRgb UPDATE_BORDER = rgb(0xEA580C);
inline constexpr QRgb UPDATE_HOVER_BACKGROUND = rgb(0x4A2D14);
inline constexpr QRgb UPDATE_HOVER_BORDER = rgb(0xFF7A2F);
inline constexpr QRgb UPDATE_FOCUS_BORDER = rgb(0xFF9A5B);

// Status pill and lock banner.
inline constexpr QRgb PILL_BACKGROUND = rgb(0x162131);
inline constexpr QRgb PILL_BORDER = rgb(0x304158);
inline constexpr QRgb BANNER_BACKGROUND = rgb(0x261C10);
inline constexpr QRgb BANNER_TEXT = rgb(0xFFD18A);
inline constexpr QRgb BANNER_BORDER = rgb(0x6B4C21);

// Inputs, lists, tables, tabs, check boxes, scroll bars, tool tips.
inline constexpr QRgb INPUT_BORDER = rgb(0x304052);
inline constexpr QRgb BROWSER_TEXT = rgb(0xDDE5EF);
inline constexpr QRgb POPUP_BACKGROUND = rgb(0x151E2A);
inline constexpr QRgb TABLE_HEADER_BACKGROUND = rgb(0x131B26);
inline constexpr QRgb TABLE_HEADER_TEXT = rgb(0x91A2B7);
inline constexpr QRgb TABLE_HEADER_LINE = rgb(0x2A3747);
inline constexpr QRgb TABLE_ALTERNATE_ROW = rgb(0x101721);
inline constexpr QRgb TABLE_SELECTED_ITEM = rgb(0x1E4E86);
inline constexpr QRgb PROGRESS_BACKGROUND = rgb(0x182230);
inline constexpr QRgb TAB_BACKGROUND = rgb(0x111923);
inline constexpr QRgb TAB_TEXT = rgb(0x96A7BA);
inline constexpr QRgb TAB_SELECTED_BACKGROUND = rgb(0x1A2635);
inline constexpr QRgb CHECK_BORDER = rgb(0x50647C);
inline constexpr QRgb CHECK_BACKGROUND = rgb(0x0D131B);
inline constexpr QRgb CHECK_CHECKED_BORDER = rgb(0x72A8FF);
inline constexpr QRgb SCROLL_HANDLE = rgb(0x35465A);
inline constexpr QRgb TOOLTIP_BACKGROUND = rgb(0x1B2635);
inline constexpr QRgb TOOLTIP_BORDER = rgb(0x4B6078);

// Overall status, shown by the tray badge and the status label alike.
inline constexpr QRgb STATUS_ACTIVE = rgb(0x35C77A);  // green
inline constexpr QRgb STATUS_PAUSED = rgb(0xE0525D);  // red
inline constexpr QRgb STATUS_ERROR = rgb(0xF0B84B);   // amber
inline constexpr QRgb BADGE_GLYPH = rgb(0x111820);

}  // namespace palette

// The scale factor of the settings' UI scale (percent).
double scale_factor(const AppSettings& settings);

// R(base × scale): the nearest integer, exact halves to the even one, so 12.5 gives 12 and 13.5 gives 14.
int scaled(double base, double scale);

// The application font: the settings' family at max(8, R(font_size × scale)) points, bold or normal.
QFont theme_font(const AppSettings& settings);

// The application style sheet at a scale factor. Widgets choose variants only by object name and
// boolean dynamic properties; sizes in it are pixels.
QString _stylesheet(double scale);
QString style_sheet(const AppSettings& settings);

// Sets the application font, then the style sheet; Qt re-polishes every open widget. Never fails.
void apply_theme(QApplication& app, const AppSettings& settings);

// The colour of an overall status name ("active", "paused", "error"); any other name counts as active.
QColor status_color(const QString& status_name);

}  // namespace kestrune
