#pragma once

#include <QIcon>

namespace kestrune {

// The drawn application icon, used for windows and the notification area.
QIcon app_icon();

}  // namespace kestrune
