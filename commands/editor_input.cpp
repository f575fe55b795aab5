/*
 * Normalises the editor's texts, checks them and holds the two refusal texts. The checks only read
 * the settings they are given, so the caller decides whether they see typed or stored texts.
 */
#include "commands/editor_input.h"

#include <algorithm>

namespace {

void putOnOneLine(GbkText& text)
{
    const auto lineBreak = [](char c) { return c == '\r' || c == '\n'; };
    std::replace_if(text.begin(), text.end(), lineBreak, ' ');
}

} // namespace

const GbkText& incompleteInputMessage()
{
    static const GbkText text = gbk("请正确填写映射信息!");
    return text;
}

const GbkText& sameInputAndOutputMessage()
{
    static const GbkText text = gbk("你想死机吗,地址和端口不可以全部一致");
    return text;
}

MappingSettings storedSettings(MappingSettings typed)
{
    // Covers all seven texts, the check box value included. CR LF becomes two blanks, since each
    // character is replaced singly.
    for (GbkText* text : { &typed.inputAddress, &typed.inputPort, &typed.outputAddress, &typed.outputPort,
             &typed.remark, &typed.autoStart, &typed.sameIpLimit })
        putOnOneLine(*text);
    return typed;
}

bool isComplete(const MappingSettings& settings)
{
    return !settings.inputAddress.empty() && !settings.inputPort.empty() && !settings.outputAddress.empty()
        && !settings.outputPort.empty();
}

bool inputEqualsOutput(const MappingSettings& settings)
{
    return settings.inputAddress == settings.outputAddress && settings.inputPort == settings.outputPort;
}
