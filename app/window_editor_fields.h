#pragma once

#include "commands/editor_fields.h"

class MainWindow;

// The editor panel's seven controls. The commands read and fill them on the
// event thread; a call from another thread is carried out there.
class WindowEditorFields final : public EditorFields {
public:
    explicit WindowEditorFields(MainWindow& window)
        : m_window(window)
    {
    }

    MappingSettings read() const override;
    void fill(const MappingSettings& texts) override;

private:
    MainWindow& m_window;
};
