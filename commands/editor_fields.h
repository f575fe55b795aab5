#pragma once

#include "support/gbk_text.h"

// What the editor panel holds: the six boxes as typed (GBK) and the check box
// "选择框映射是否自动".
struct EditorTexts {
    GbkText inputAddress;
    GbkText inputPort;
    GbkText outputAddress;
    GbkText outputPort;
    GbkText remark;
    GbkText sameIpLimit;
    bool autoStart = false;
};

// The editor's seven controls, read and filled by the commands on the event
// thread. The window implements it with its widgets; tests with a plain object.
class EditorFields {
public:
    virtual ~EditorFields() = default;
    virtual EditorTexts read() const = 0;
    virtual void fill(const EditorTexts& texts) = 0;
};
