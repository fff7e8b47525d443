// The message box wrapper: the real box shows its text as typed (plain text) and starts on the
// default button it was given; while a test handler is set, no box appears and the handler answers.

#include <functional>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "app/message_box.h"
#include "app/window_test_support.h"

namespace kestrune {
namespace {

using test::answer_next_box;
using test::SeenBox;

class MessageBoxShown : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { MessageBox::set_handler(nullptr); }
};

TEST_P(MessageBoxShown, ShowsTheTextAsTyped) {
    const QString text = QString::fromUtf8(GetParam());
    SeenBox seen;
    QTimer::singleShot(0, qApp, [&seen] { answer_next_box(QMessageBox::Ok, seen); });
    EXPECT_EQ(QMessageBox::Ok, MessageBox::critical(nullptr, QStringLiteral("Speicherfehler"), text));
    EXPECT_EQ(QStringLiteral("Speicherfehler"), seen.title);
    EXPECT_EQ(text, seen.text);
    EXPECT_EQ(Qt::PlainText, seen.format);
    EXPECT_EQ(Qt::PlainText, seen.label_format);
    EXPECT_EQ(QMessageBox::Critical, seen.icon);
}

INSTANTIATE_TEST_SUITE_P(Texts, MessageBoxShown,
                         ::testing::Values("<a href=\"x\">y</a>", "<b>Bericht</b> & „Fotos<2024>“",
                                           "Zeile 1\nZeile 2"));

TEST(MessageBoxQuestion, StartsOnTheDefaultButtonAndAnswersThePressedOne) {
    MessageBox::set_handler(nullptr);
    const struct {
        QMessageBox::StandardButton default_button;
        QMessageBox::StandardButton press;
    } cases[] = {{QMessageBox::No, QMessageBox::Yes}, {QMessageBox::Yes, QMessageBox::No}};
    for (const auto& c : cases) {
        SeenBox seen;
        QTimer::singleShot(0, qApp, [&seen, press = c.press] { answer_next_box(press, seen); });
        EXPECT_EQ(c.press,
                  MessageBox::question(nullptr, QStringLiteral("Alle Aufgaben ersetzen"), QStringLiteral("Fortfahren?"),
                                       QMessageBox::Yes | QMessageBox::No, c.default_button));
        EXPECT_EQ(c.default_button, seen.default_button);
        EXPECT_EQ(QMessageBox::Question, seen.icon);
    }
}

TEST(MessageBoxSeam, HandlerAnswersWithoutABox) {
    int calls = 0;
    MessageBox::set_handler([&calls](MessageBox::Icon icon, QWidget*, const QString& title, const QString& text) {
        ++calls;
        EXPECT_EQ(MessageBox::Icon::QUESTION, icon);
        EXPECT_EQ(QStringLiteral("Aufgabe löschen"), title);
        EXPECT_EQ(QStringLiteral("<i>x</i>"), text);
        EXPECT_EQ(nullptr, QApplication::activeModalWidget());
        return QMessageBox::No;
    });
    EXPECT_EQ(QMessageBox::No,
              MessageBox::question(nullptr, QStringLiteral("Aufgabe löschen"), QStringLiteral("<i>x</i>")));
    EXPECT_EQ(1, calls);
    MessageBox::set_handler(nullptr);
}

}  // namespace
}  // namespace kestrune
