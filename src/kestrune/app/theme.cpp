#include "app/theme.h"

namespace kestrune {

QColor status_color(const QString& status_name) {
    if (status_name == QLatin1String("paused")) {
        return QColor(palette::STATUS_PAUSED);
    }
    if (status_name == QLatin1String("error")) {
        return QColor(palette::STATUS_ERROR);
    }
    return QColor(palette::STATUS_ACTIVE);
}

}  // namespace kestrune
