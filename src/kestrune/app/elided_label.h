#pragma once

#include <QLabel>
#include <QString>

namespace kestrune {

// A one-line label that shows its text shortened in the middle to its width and the whole text as
// its tool tip and accessible name. The text is always plain text: progress texts carry file names.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& full_text() const { return _full_text; }

    // Asks for the whole text's width but makes do with none, so a layout short of room shortens
    // the text instead of cutting it off.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _refresh();

    QString _full_text;
};

}  // namespace kestrune
