#include "commands/editor_input.h"

#include "support/number_text.h"

#include <algorithm>

namespace {

GbkText onOneLine(GbkText text)
{
    const auto lineBreak = [](char c) { return c == '\r' || c == '\n'; };
    std::replace_if(text.begin(), text.end(), lineBreak, ' ');
    return text;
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

MappingSettings settingsFromEditor(const EditorTexts& texts)
{
    MappingSettings settings;
    settings.inputAddress = onOneLine(texts.inputAddress);
    settings.inputPort = onOneLine(texts.inputPort);
    settings.outputAddress = onOneLine(texts.outputAddress);
    settings.outputPort = onOneLine(texts.outputPort);
    settings.remark = onOneLine(texts.remark);
    settings.autoStart = textFromBool(texts.autoStart);
    settings.sameIpLimit = onOneLine(texts.sameIpLimit);
    return settings;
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

EditorTexts editorTextsOf(const MappingSettings& settings)
{
    EditorTexts texts;
    texts.inputAddress = settings.inputAddress;
    texts.inputPort = settings.inputPort;
    texts.outputAddress = settings.outputAddress;
    texts.outputPort = settings.outputPort;
    texts.remark = settings.remark;
    texts.sameIpLimit = settings.sameIpLimit;
    texts.autoStart = settings.autoStart == textFromBool(true);
    return texts;
}
