#include "app/gui_text.h"
#include "app/qt_translations.h"
#include "app/window_message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

QMessageBox* openBox()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            return box;
    return nullptr;
}

TEST(WindowMessageBoxTest, aWorkerMessageOpensAnOwnerlessBoxOnTheEventThread)
{
    QObject anchor;
    WindowMessageBox messages(&anchor);
    std::thread worker([&] { messages.showMessage(gbk("请正确填写映射信息!")); });
    ASSERT_TRUE(QTest::qWaitFor([] { return openBox() != nullptr; }, 5000));
    worker.join();

    QMessageBox* box = openBox();
    EXPECT_EQ(box->windowTitle(), uiText("信息："));
    EXPECT_EQ(box->text(), uiText("请正确填写映射信息!"));
    EXPECT_EQ(box->parentWidget(), nullptr);
    EXPECT_FALSE(box->isModal());
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->standardButton(box->buttons().first()), QMessageBox::Ok);
    EXPECT_EQ(box->buttons().first()->text(), uiText("确定"));

    QPointer<QMessageBox> closed(box);
    QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed.isNull(); }, 5000)); // deleted once answered
}

} // namespace

namespace {

// Qt's own texts appear in Chinese like the rest of the window, whatever the
// locale; without the translation file they stay English, and nothing fails.
TEST(QtTranslationsTest, theMessageBoxButtonReadsChineseOnceQtsTranslationIsLoaded)
{
    // A new box for each reading, so the text comes from the translators installed at that moment.
    const auto buttonText = [] {
        QMessageBox box(QMessageBox::NoIcon, uiText("信息："), "x", QMessageBox::Ok);
        return box.buttons().first()->text();
    };
    const QString english = buttonText();
    EXPECT_EQ(english, "OK");

    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    EXPECT_EQ(installQtChineseTexts(empty.path()), nullptr);
    EXPECT_EQ(buttonText(), english);

    {
        // The QTranslator's destructor takes it out of the application, so English is back after
        // this block.
        const std::unique_ptr<QTranslator> chinese = installQtChineseTexts();
        ASSERT_NE(chinese, nullptr) << "qt6-translations-l10n is not installed (scripts/setup-deps.sh installs it)";
        EXPECT_EQ(buttonText(), uiText("确定"));
    }
    EXPECT_EQ(buttonText(), english) << "the translation leaves with its translator";
}

// Our boxes read "确定" whether or not Qt's translations are installed: here
// none is loaded, as on a machine without them.
TEST(QtTranslationsTest, ourMessageBoxesReadQueDingWithoutQtsTranslations)
{
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    ASSERT_EQ(installQtChineseTexts(empty.path()), nullptr);
    const std::unique_ptr<QMessageBox> box(makeMessageBox("x"));
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons().first()->text(), uiText("确定"));
    EXPECT_EQ(box->windowTitle(), uiText("信息："));
}

} // namespace
