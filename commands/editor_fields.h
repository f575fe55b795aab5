#pragma once

#include "store/mapping_settings.h"

// The editor's seven controls, read and filled by the commands on the event
// thread. The six boxes hold their texts as typed (GBK); the check box
// "选择框映射是否自动" reads as "真" when checked, "假" when not, and is
// checked by fill() only for exactly "真". The window implements it with
// its widgets; tests with a plain object.
class EditorFields {
public:
    virtual ~EditorFields() = default;
    virtual MappingSettings read() const = 0;
    virtual void fill(const MappingSettings& settings) = 0;
};
