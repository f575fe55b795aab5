#include "net/connect_race.h"

#include "net/monotonic_clock.h"
#include "net/name_resolver.h"

#include <algorithm>

ConnectRace* ConnectRace::start(EventLoop::Impl& loop, ConnectorOwner& owner, const std::string& host,
    const std::optional<IpAddresses>& known, std::uint16_t port, std::int64_t deadline,
    const std::optional<IpAddress>& preferred)
{
    auto* race = new ConnectRace(loop, owner, port, deadline, preferred);
    if (known) {
        race->begin(*known);
        return race;
    }
    NameLookups* lookups = loop.lookups();
    if (lookups == nullptr) {
        race->begin({});
        return race;
    }
    // The lookup counts against the connect's deadline.
    loop.setDeadline(*race, EventLoop::Impl::Timeline::connect, deadline);
    race->m_lookup = lookups->start(host, deadline, *race);
    return race;
}

ConnectRace::ConnectRace(EventLoop::Impl& loop, ConnectorOwner& owner, std::uint16_t port, std::int64_t deadline,
    const std::optional<IpAddress>& preferred)
    : m_loop(loop)
    , m_owner(&owner)
    , m_deadline(deadline)
    , m_preferred(preferred)
    , m_port(port)
{
}

void ConnectRace::lookupDone(const IpAddresses& addresses)
{
    m_lookup = 0;
    m_loop.clearDeadline(*this);
    begin(addresses);
}

void ConnectRace::begin(const IpAddresses& addresses)
{
    m_addresses = interleaveFamilies(addresses);
    if (m_preferred) {
        const auto found = std::find(m_addresses.begin(), m_addresses.end(), *m_preferred);
        if (found != m_addresses.end())
            std::rotate(m_addresses.begin(), found, found + 1);
    }
    if (m_addresses.empty()) {
        // Reported from the loop like any other failure.
        m_attempts.push_back(Connector::failing(m_loop, *this, ConnectProblem::unresolved));
        return;
    }
    startNext();
}

void ConnectRace::startNext()
{
    if (m_next >= m_addresses.size())
        return;
    const PeerKey target { m_addresses[m_next++], m_port };
    m_attempts.push_back(Connector::start(m_loop, *this, target, m_deadline));
    const std::int64_t next = monotonicNanos() + nanosOf(kNextAttemptDelay);
    if (m_next < m_addresses.size() && next < m_deadline)
        m_loop.setDeadline(*this, EventLoop::Impl::Timeline::nextAttempt, next);
    else
        m_loop.clearDeadline(*this);
}

void ConnectRace::onDeadline()
{
    if (m_lookup != 0) {
        // The name did not resolve in time.
        finish(-1, PeerKey {}, ConnectFailure { ConnectProblem::timedOut, 0, PeerKey {} });
        return;
    }
    // Nobody has answered yet: the next address joins the race.
    startNext();
}

void ConnectRace::connectDone(int fd, PeerKey peer, const ConnectFailure& failure)
{
    // The attempt that ended retired itself before telling us.
    std::erase_if(m_attempts, [](const Connector* attempt) { return attempt->retired(); });
    if (fd >= 0) {
        // The others go before they are told anything: their sockets close,
        // connected or not, without a byte sent.
        stopAttempts();
        finish(fd, peer, ConnectFailure {});
        return;
    }
    m_failure = failure;
    if (m_next < m_addresses.size() && monotonicNanos() < m_deadline) {
        startNext();
        return;
    }
    if (m_attempts.empty())
        finish(-1, PeerKey {}, m_failure);
}

void ConnectRace::stopAttempts()
{
    for (Connector* attempt : m_attempts)
        attempt->cancel();
    m_attempts.clear();
}

void ConnectRace::cancel()
{
    m_owner = nullptr;
    stopAttempts();
    finish(-1, PeerKey {}, ConnectFailure {});
}

void ConnectRace::finish(int fd, PeerKey peer, const ConnectFailure& failure)
{
    if (retired())
        return;
    ConnectorOwner* owner = m_owner;
    m_owner = nullptr;
    m_loop.retire(*this);
    if (m_lookup != 0) {
        if (NameLookups* lookups = m_loop.lookups())
            lookups->cancel(m_lookup);
        m_lookup = 0;
    }
    if (owner != nullptr) {
        owner->connectDone(fd, peer, failure);
    } else if (fd >= 0) {
        m_loop.closeWatched(fd);
    }
}
