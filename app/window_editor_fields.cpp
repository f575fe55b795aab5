/*
 * Copies the editor panel's controls into a MappingSettings and back, converting between Qt
 * strings and GBK text. Both directions run their whole copy as one call on the window's thread,
 * so the fields are taken or set together.
 */
#include "app/window_editor_fields.h"

#include "app/gui_text.h"
#include "app/main_window.h"
#include "app/on_event_thread.h"
#include "support/number_text.h"

#include <QCheckBox>
#include <QLineEdit>

MappingSettings WindowEditorFields::read() const
{
    return onEventThread(&m_window, [this] {
        MappingSettings texts;
        texts.inputAddress = gbkFromQString(m_window.inputAddressEdit().text());
        texts.inputPort = gbkFromQString(m_window.inputPortEdit().text());
        texts.outputAddress = gbkFromQString(m_window.outputAddressEdit().text());
        texts.outputPort = gbkFromQString(m_window.outputPortEdit().text());
        texts.remark = gbkFromQString(m_window.remarkEdit().text());
        texts.sameIpLimit = gbkFromQString(m_window.sameIpLimitEdit().text());
        // The check box travels as text like the other fields; fill turns it back through
        // startsAutomatically.
        texts.autoStart = textFromBool(m_window.autoStartBox().isChecked());
        return texts;
    });
}

void WindowEditorFields::fill(const MappingSettings& texts)
{
    // The settings are captured by reference, so this relies on the call finishing before fill
    // returns.
    onEventThread(&m_window, [this, &texts] {
        m_window.inputAddressEdit().setText(toQString(texts.inputAddress));
        m_window.inputPortEdit().setText(toQString(texts.inputPort));
        m_window.outputAddressEdit().setText(toQString(texts.outputAddress));
        m_window.outputPortEdit().setText(toQString(texts.outputPort));
        m_window.remarkEdit().setText(toQString(texts.remark));
        m_window.sameIpLimitEdit().setText(toQString(texts.sameIpLimit));
        m_window.autoStartBox().setChecked(texts.startsAutomatically());
    });
}
