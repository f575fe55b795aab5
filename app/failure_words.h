#pragma once

#include "net/listen_failure.h"
#include "net/port_owner.h"
#include "relay/mapping_share.h"
#include "support/gbk_text.h"

#include <QString>

#include <chrono>
#include <optional>

// Every word the window uses to tell why a connect failed or why a mapping
// cannot listen; the socket layer only sorts the reasons.

// A moment as the window shows it: the local date and time, to the second.
QString localTimeText(std::chrono::system_clock::time_point at);

// The 失败次数 cell's tooltip: the reason, the target tried, the local time.
QString connectFailureTip(const LastConnectFailure& last);

// The status face's tooltip on a row that shows 端口冲突. `inputAddress` and
// `inputPort` as the mapping holds them; `owner` the program on the port,
// when one could be seen; `unprivilegedStart` the lowest port anyone may
// listen on.
QString listenFailureTip(const ListenFailure& failure, const GbkText& inputAddress, const GbkText& inputPort,
    const std::optional<PortOwner>& owner, int unprivilegedStart);
