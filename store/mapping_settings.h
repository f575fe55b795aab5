#pragma once

#include "support/gbk_text.h"

// The seven settings of one mapping, exactly as typed or as read from the
// file, in the record's field order. The record holds them, the profile
// layer reads and writes them, the editor shows and returns them.
struct MappingSettings {
    GbkText inputAddress;
    GbkText inputPort;
    GbkText outputAddress;
    GbkText outputPort;
    GbkText remark;
    GbkText autoStart; // "真" or "假" from the editor; any text from the file
    GbkText sameIpLimit;

    // Only the exact text "真" counts as set; "读取失败" and anything else not.
    bool startsAutomatically() const;
};
