#pragma once

// The application's icons, drawn at run time instead of shipped as image files, so they look the
// same on every system and need no emoji font. Each call draws anew; nothing is cached.

#include <QIcon>
#include <QString>

namespace kestrune {

// The window and application icon: a blue rounded square with two white arrows chasing each other.
// One square pixmap of size × size pixels.
QIcon app_icon(int size = 64);

// The tray icon: the application icon with a badge in the colour of the overall status
// ("active", "paused", "error"; any other name looks like "active"), "!" on the error badge.
QIcon status_icon(const QString& status_name, int size = 64);

}  // namespace kestrune
