#pragma once

#include "support/message_sink.h"

#include <mutex>
#include <vector>

// The messages the commands showed, in order; any thread may show one.
class RecordedMessages final : public MessageSink {
public:
    void showMessage(const GbkText& text) override
    {
        const std::lock_guard lock(m_mutex);
        m_texts.push_back(text);
    }
    std::vector<GbkText> texts() const
    {
        const std::lock_guard lock(m_mutex);
        return m_texts;
    }
    void clear()
    {
        const std::lock_guard lock(m_mutex);
        m_texts.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<GbkText> m_texts;
};
