#include "app/elided_label.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>

#include "app/task_rows.h"

namespace kestrune {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
}

void ElidedLabel::setText(const QString& text) {
    _full_text = text;
    setToolTip(tool_tip_text(text));
    setAccessibleName(text);
    _refresh();
}

QSize ElidedLabel::sizeHint() const {
    const QSize base = QLabel::sizeHint();
    const QMargins margins = contentsMargins();
    // Rounded up: a width rounded down makes the text a fraction too wide for itself, and shortened.
    const int text_width = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(_full_text)));
    return {text_width + margins.left() + margins.right() + 2 * margin(), base.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _refresh();
}

// The style sheet sets the font only when the label is first shown: the width asked for and the
// shortened text change with it.
void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateGeometry();
        _refresh();
    }
}

void ElidedLabel::_refresh() {
    const int width = std::max(0, contentsRect().width() - 2 * margin());
    QLabel::setText(fontMetrics().elidedText(_full_text, Qt::ElideMiddle, width));
}

}  // namespace kestrune
