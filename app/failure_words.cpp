/*
 * Turns sorted failure reasons into the Chinese texts of the tooltips. The two tip functions
 * choose a sentence by the problem's enumerator and fill in addresses, ports, times and error
 * numbers, converting GBK texts to QString on the way. No state is kept between calls.
 */
#include "app/failure_words.h"

#include "app/gui_text.h"

#include <QDateTime>

#include <chrono>

namespace {

QString connectProblemWords(const ConnectFailure& failure)
{
    // There is no default label, so a compiler that checks switches over enumerations can point
    // out a new enumerator left without words.
    switch (failure.problem) {
    case ConnectProblem::refused:
        return uiText("连接被拒绝（目标端口上没有程序在监听）");
    case ConnectProblem::timedOut:
        // Without an address tried, the time ran out in the name's lookup.
        return !failure.tried.empty() ? uiText("连接超时（目标没有应答）") : uiText("连接超时（名字没有及时解析出来）");
    case ConnectProblem::unresolved:
        return uiText("地址无法解析（它不是地址，也找不到这个名字的地址）");
    case ConnectProblem::unreachable:
        return uiText("网络不可达（没有通往目标的路由）");
    case ConnectProblem::selfConnect:
        return uiText("连接到了自己（目标端口上没有程序在监听）");
    case ConnectProblem::tooManyOpen:
        return uiText("打开的连接太多（没有可用的描述符）");
    case ConnectProblem::badPort:
        return uiText("输出端口不在 1～65535 之内");
    // These two have no sentence of their own and leave the switch for the general one, which
    // gives the error number.
    case ConnectProblem::none:
    case ConnectProblem::other:
        break;
    }
    return uiText("连接失败（错误码 %1）").arg(failure.error);
}

QString peerText(const PeerKey& peer)
{
    GbkText text;
    formatClientText(peer, text);
    return toQString(text);
}

QString localTime(std::chrono::system_clock::time_point at)
{
    // Fractions of a second are cut off, not rounded: 12.9 s after the epoch counts as 12.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString listenAddressWords(const GbkText& inputAddress, const IpAddress& address)
{
    // The address itself is compared, not the text typed for it, so another spelling of the same
    // address gets the same words.
    if (address == kEveryIpv4Address)
        return uiText("本机所有地址");
    if (address == kEveryAddress)
        return uiText("本机所有地址（IPv6 和 IPv4）");
    return uiText("地址 %1").arg(toQString(inputAddress));
}

QString ownerWords(const std::optional<PortOwner>& owner)
{
    if (!owner)
        return uiText("看不到占用它的程序（它可能已经退出，或属于别的用户）");
    return uiText("占用它的程序：%1（进程号 %2）").arg(QString::fromStdString(owner->name)).arg(owner->pid);
}

} // namespace

QString connectFailureTip(const LastConnectFailure& last)
{
    QString target = toQString(last.outputAddress) + QLatin1Char(':') + QString::number(last.outputPort);
    // Empty when no address was tried, as when a name's lookup timed out; the target then stands
    // alone. It also stands alone when both texts are equal, since the brackets would only repeat
    // it.
    const QString tried = !last.failure.tried.empty() ? peerText(last.failure.tried) : QString();
    // A host name: the address it stood for too.
    if (!tried.isEmpty() && tried != target)
        target += uiText("（%1）").arg(tried);
    // One arg call with three texts fills them in a single pass, so a "%1" inside an address
    // (fe80::1%1) is not taken for a placeholder. In chained calls a later value could land there.
    return uiText("上次连接失败：%1\n目标：%2\n时间：%3")
        .arg(connectProblemWords(last.failure), target, localTime(last.at));
}

QString listenFailureTip(const ListenFailure& failure, const GbkText& inputAddress, const GbkText& inputPort,
    const std::optional<PortOwner>& owner, int unprivilegedStart)
{
    const QString port = QString::number(failure.port);
    QString why;
    switch (failure.problem) {
    case ListenProblem::portTaken:
        why = uiText("端口 %1 已被占用（%2）。\n%3")
                  .arg(port, listenAddressWords(inputAddress, failure.address), ownerWords(owner));
        break;
    case ListenProblem::portOutOfRange:
        // Quotes the mapping's own text rather than failure.port, so the user sees the entry as
        // the mapping holds it.
        why = uiText("输入端口“%1”不在 1～65535 之内。").arg(toQString(inputPort));
        break;
    case ListenProblem::portNeedsPrivilege:
        why = uiText("端口 %1 低于 %2，本程序没有监听它的权限。\n"
                     "可以用 setcap cap_net_bind_service 授予本程序这个权限，"
                     "或调低 net.ipv4.ip_unprivileged_port_start（见说明文件 README）。")
                  .arg(port)
                  .arg(unprivilegedStart);
        break;
    case ListenProblem::addressNotLocal:
        why = uiText("输入地址“%1”不是本机的地址。").arg(toQString(inputAddress));
        break;
    case ListenProblem::nameUnresolved:
        why = uiText("输入地址“%1”无法解析。").arg(toQString(inputAddress));
        break;
    case ListenProblem::none:
    case ListenProblem::other:
        why = uiText("无法在端口 %1 上监听（错误码 %2）。").arg(port).arg(failure.error);
        break;
    }
    // The finished sentence goes in as a value, and this single arg call does not search it for
    // placeholders again.
    return uiText("端口冲突：%1").arg(why);
}

QString localTimeText(std::chrono::system_clock::time_point at)
{
    return localTime(at);
}
