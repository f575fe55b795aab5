#pragma once

#include "support/gbk_text.h"

// Every message the program shows goes through here: a box captioned "信息："
// with one OK button, owned by no window. The window implements it; tests
// record the texts.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void showMessage(const GbkText& text) = 0;
};
