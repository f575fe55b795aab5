#pragma once

// The editor commands on a real PortMap.ini without a window: the table, a
// list in memory, an editor of plain texts, the messages recorded, and an
// event thread that is the test's own thread, running the workers' steps
// while the test waits.

#include "commands/load_mappings.h"
#include "commands/mapping_commands.h"
#include "net/event_loop.h"
#include "net/server_component.h"
#include "recorded_messages.h"
#include "store/memory_mapping_list.h"
#include "support/number_text.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Steps handed over by workers wait in a queue until the test's thread runs
// them; it also records how long the longest one took.
class PumpedEventThread final : public EventThread {
public:
    bool isEventThread() const override { return std::this_thread::get_id() == m_owner; }

    void runAndWait(const std::function<void()>& work) override
    {
        if (isEventThread()) {
            work();
            return;
        }
        Handed handed { &work };
        std::unique_lock lock(m_mutex);
        m_queue.push_back(&handed);
        m_done.wait(lock, [&] { return handed.finished; });
    }

    // Runs the steps handed over so far.
    void pump()
    {
        std::unique_lock lock(m_mutex);
        while (!m_queue.empty()) {
            Handed* handed = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            const auto start = std::chrono::steady_clock::now();
            (*handed->work)();
            m_longestStep = std::max(m_longestStep, std::chrono::steady_clock::now() - start);
            lock.lock();
            handed->finished = true;
            m_done.notify_all();
        }
    }

    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            pump();
            if (condition())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::chrono::steady_clock::duration longestStep() const { return m_longestStep; }

private:
    struct Handed {
        const std::function<void()>* work;
        bool finished = false;
    };

    std::thread::id m_owner = std::this_thread::get_id();
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::deque<Handed*> m_queue;
    std::chrono::steady_clock::duration m_longestStep {};
};

class PlainEditor final : public EditorFields {
public:
    MappingSettings read() const override { return m_settings; }
    void fill(const MappingSettings& settings) override { m_settings = settings; }

    MappingSettings m_settings { "127.0.0.1", "", "127.0.0.1", "9", "", textFromBool(false), "" };
};

// One start-up on `path`, then the commands as the buttons call them.
class FileCommands {
public:
    explicit FileCommands(std::string path)
        : m_path(std::move(path))
    {
        m_state = loadMappings(m_path, m_table, m_list, m_template, m_messages);
        m_commands = std::make_unique<MappingCommands>(CommandContext {
            .table = m_table,
            .list = m_list,
            .editor = m_editor,
            .messages = m_messages,
            .eventThread = m_eventThread,
            .threads = m_threads,
            .templateServer = m_template,
            .configFilePath = m_path,
            .configFileState = m_state,
            .closeMappingConnections = {},
        });
    }
    ~FileCommands()
    {
        m_commands->workers().close();
        m_commands->workers().waitForAll([this] { m_eventThread.pump(); });
    }
    FileCommands(const FileCommands&) = delete;
    FileCommands& operator=(const FileCommands&) = delete;

    // Until every worker the commands started has ended.
    bool settle()
    {
        return m_eventThread.waitFor([this] { return m_commands->workers().running() == 0; }, std::chrono::seconds(20));
    }
    void add(const char* inputPort, const char* remark)
    {
        m_editor.m_settings.inputPort = inputPort;
        m_editor.m_settings.remark = gbk(remark);
        m_commands->addMapping();
    }
    void modify(std::int32_t row, const char* remark)
    {
        m_list.selectRow(row);
        m_editor.fill(m_table.at(row + 1).settings());
        m_editor.m_settings.remark = gbk(remark);
        m_commands->modifyMapping();
    }
    void remove(std::int32_t row)
    {
        m_list.selectRow(row);
        m_commands->deleteMapping();
    }
    // Column 0 of every row, then the remark of every record: what the user
    // sees and what the table holds.
    std::vector<GbkText> remarks() const
    {
        std::vector<GbkText> texts;
        for (std::int32_t row = 0; row < m_list.rowCount(); ++row)
            texts.push_back(m_list.cellText(row, 0));
        for (std::int32_t position = 1; position <= m_table.size(); ++position)
            texts.push_back(m_table.at(position).remark);
        return texts;
    }

    std::string m_path;
    EventLoop m_loop;
    ServerComponent m_template { m_loop, ServerHandlers {} };
    MappingTable m_table;
    MemoryMappingList m_list;
    PlainEditor m_editor;
    RecordedMessages m_messages;
    PumpedEventThread m_eventThread;
    ThreadHelper m_threads;
    ConfigFileState m_state;
    std::unique_ptr<MappingCommands> m_commands;
};
