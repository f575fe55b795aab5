#include "app/gui_text.h"
#include "app/main_window.h"

#include "testing/composition_cases.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// One key press per character, as a keyboard layout with dead keys sends them.
void typeInto(QLineEdit& edit, std::u16string_view text)
{
    for (char16_t unit : text)
        QTest::sendKeyEvent(QTest::Click, &edit, Qt::Key_unknown, QString(QChar(unit)), Qt::NoModifier);
}

TEST(GuiText, typedCombiningMarksBecomeThePrecomposedGbkCharacter)
{
    for (const CompositionCase& c : compositionCases())
        EXPECT_EQ(gbkFromQString(QString::fromStdU16String(c.typed)), c.expected) << c.what;
}

TEST(GuiText, textRoundTripsThroughGbk)
{
    const GbkText text = gbk("端口 =[];\u00E9\u01D6");
    EXPECT_EQ(gbkFromQString(toQString(text)), text);
}

// What the edit boxes hold when a mark is typed after its letter, or pasted.
TEST(GuiText, editBoxesGiveTheComposedCharacter)
{
    MainWindow window;
    QLineEdit& remark = window.remarkEdit();
    remark.clear();
    typeInto(remark, u"\u0438\u0306 e\u0301");
    EXPECT_EQ(gbkFromQString(remark.text()), gbk("й é"));

    QLineEdit& address = window.outputAddressEdit();
    address.clear();
    QApplication::clipboard()->setText(QString::fromStdU16String(u"\u304B\u3099"));
    address.paste();
    EXPECT_EQ(gbkFromQString(address.text()), gbk("が"));
}

} // namespace
