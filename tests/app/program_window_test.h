#pragma once

#include "app/app_context.h"
#include "app/main_window.h"
#include "app/program_relay.h"
#include "app/startup.h"
#include "app/window_command_set.h"
#include "support/gbk_text.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>

// The real window with its commands and its relay on two loops: opened over
// a PortMap.ini as start-up opens it, closed as the program closes.
class ProgramWindowTest : public ::testing::Test {
protected:
    void openWindow(const GbkText& path)
    {
        m_context = initGlobals();
        m_relay = std::make_unique<ProgramRelay>(m_context, 2);
        m_window = std::make_unique<MainWindow>();
        m_relay->attach(*m_window);
        onMainWindowCreated(m_context, *m_window, path);
        m_commands = std::make_unique<WindowCommandSet>(
            m_context, *m_window, m_relay->connectionCloser(), m_relay->changeNotice());
        m_window->setCommands(m_relay->withRefresh(m_commands->windowCommands()));
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    }

    // Everything but the globals, which the caller releases last.
    void closeWindow()
    {
        if (m_commands) {
            m_window->close();
            m_commands->finish();
        }
        m_commands.reset();
        m_window.reset();
        m_relay.reset();
    }

    AppContext m_context;
    std::unique_ptr<ProgramRelay> m_relay;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<WindowCommandSet> m_commands;
};
