#include "app/connection_words.h"

#include "app/failure_words.h"
#include "app/gui_text.h"

QString connectionColumnHead(int column)
{
    switch (column) {
    case kConnectionClient:
        return uiText("客户端地址");
    case kConnectionTarget:
        return uiText("目标地址");
    case kConnectionFamily:
        return uiText("地址类型");
    case kConnectionSince:
        return uiText("开始时间");
    case kConnectionFromClient:
        return uiText("累计接收");
    case kConnectionFromTarget:
        return uiText("累计发送");
    case kConnectionStage:
        return uiText("状态");
    default:
        return {};
    }
}

QString connectionStageWords(ConnectionStage stage)
{
    switch (stage) {
    case ConnectionStage::connecting:
        return uiText("正在连接目标");
    case ConnectionStage::relaying:
        return uiText("正在转发");
    case ConnectionStage::clientFinished:
        return uiText("客户端已发送完毕");
    case ConnectionStage::targetFinished:
        return uiText("目标已发送完毕");
    case ConnectionStage::closing:
        return uiText("正在关闭");
    }
    return {};
}

QString addressFamilyWords(const GbkText& addressAndPort)
{
    if (addressAndPort.empty())
        return {};
    // An IPv6 address is written in brackets before its port.
    return addressAndPort.front() == '[' ? QStringLiteral("IPv6") : QStringLiteral("IPv4");
}

namespace {

// An address and its port as a user reads them: an IPv6 address typed
// without its brackets gets them, so "::" and its port stay apart.
QString addressWithPort(const GbkText& address, const GbkText& port)
{
    const QString text = toQString(address);
    const bool bare6 = text.contains(QLatin1Char(':')) && !text.startsWith(QLatin1Char('['));
    return (bare6 ? QLatin1Char('[') + text + QLatin1Char(']') : text) + QLatin1Char(':') + toQString(port);
}

} // namespace

QString connectionsWindowTitle(const MappingRecord& mapping)
{
    return uiText("查看连接 - %1（%2 → %3）")
        .arg(toQString(mapping.remark), addressWithPort(mapping.inputAddress, mapping.inputPort),
            addressWithPort(mapping.outputAddress, mapping.outputPort));
}

QString connectionsStatusText(std::size_t connections, const std::optional<LastConnectFailure>& lastFailure)
{
    QString text = uiText("共 %1 个连接").arg(connections);
    if (lastFailure)
        // The 失败次数 tip's words, on one line.
        text += uiText("　　") + connectFailureTip(*lastFailure).replace(QLatin1Char('\n'), uiText("　"));
    return text;
}
