#pragma once

#include "commands/editor_fields.h"
#include "store/config_file.h"

// The refusals of Add and Modify.
const GbkText& incompleteInputMessage(); // "请正确填写映射信息!"
const GbkText& sameInputAndOutputMessage(); // "你想死机吗,地址和端口不可以全部一致"

// The settings a command stores from the editor: every text as typed, except
// that a line break (CR or LF, typed or pasted) becomes a blank, since one
// profile line cannot hold it and the file stores it so; record, list and
// file then agree. The check box gives "真" or "假".
MappingSettings settingsFromEditor(const EditorTexts& texts);

// The four address and port boxes hold text; blanks count as text.
bool isComplete(const MappingSettings& settings);
// Input and output the same, byte for byte ("localhost" and "127.0.0.1",
// "80" and "080" differ).
bool inputEqualsOutput(const MappingSettings& settings);

// What select-to-edit shows: the box is checked only for exactly "真".
EditorTexts editorTextsOf(const MappingSettings& settings);
