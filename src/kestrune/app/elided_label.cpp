#include "app/elided_label.h"

#include <algorithm>

#include <QFontMetrics>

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

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _refresh();
}

void ElidedLabel::_refresh() {
    const int width = std::max(0, contentsRect().width());
    QLabel::setText(fontMetrics().elidedText(_full_text, Qt::ElideMiddle, width));
}

}  // namespace kestrune
