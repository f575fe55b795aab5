#include "app/gui_text.h"
#include "app/window_message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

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

    QPointer<QMessageBox> closed(box);
    QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed.isNull(); }, 5000)); // deleted once answered
}

} // namespace
