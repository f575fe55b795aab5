#pragma once

#include "store/mapping_settings.h"

// The refusals of Add and Modify.
const GbkText& incompleteInputMessage(); // "请正确填写映射信息!"
const GbkText& sameInputAndOutputMessage(); // "你想死机吗,地址和端口不可以全部一致"

// The settings a command stores from what the editor holds: every text as
// typed, except that a line break (CR or LF, typed or pasted) becomes a
// blank, since one profile line cannot hold it and the file stores it so;
// record, list and file then agree.
MappingSettings storedSettings(MappingSettings typed);

// The four address and port boxes hold text; blanks count as text.
bool isComplete(const MappingSettings& settings);
// Input and output the same, byte for byte ("localhost" and "127.0.0.1",
// "80" and "080" differ).
bool inputEqualsOutput(const MappingSettings& settings);
