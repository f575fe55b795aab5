#include "net/socket_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace {

bool isLinkLocal(const IpAddress& address)
{
    return address.bytes[0] == 0xFE && (address.bytes[1] & 0xC0) == 0x80;
}

// The zone as it is written after "%": the interface's name, or its number
// when it has none (any more).
std::string zoneText(std::uint32_t scope)
{
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(scope, name) != nullptr)
        return name;
    return std::to_string(scope);
}

// The interface a zone names: by name, or by number; 0 for none.
std::uint32_t scopeOfZone(std::string_view zone)
{
    if (zone.empty() || zone.size() >= IF_NAMESIZE)
        return 0;
    const std::string name(zone);
    if (const unsigned index = if_nametoindex(name.c_str()); index != 0)
        return index;
    if (name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9)
        return 0;
    const unsigned long number = std::stoul(name);
    char known[IF_NAMESIZE] = {};
    return if_indextoname(static_cast<unsigned>(number), known) != nullptr ? static_cast<std::uint32_t>(number) : 0;
}

// One decimal field at `pos`, at most `limit`, no leading zero; advances pos.
std::optional<std::uint32_t> readField(std::string_view text, std::size_t& pos, std::uint32_t limit)
{
    const std::size_t start = pos;
    std::uint32_t value = 0;
    // Five digits at most keep value within 99999, so it cannot overflow; a sixth stays unread and
    // fails the caller's separator or end check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 5) {
        value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
        ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || (digits > 1 && text[start] == '0') || value > limit) {
        return std::nullopt;
    }
    return value;
}

std::optional<PeerKey> parseIpv4ClientText(std::string_view text)
{
    std::size_t pos = 0;
    std::uint32_t ip = 0;
    for (int octet = 0; octet < 4; ++octet) {
        const auto value = readField(text, pos, 255);
        if (!value) {
            return std::nullopt;
        }
        ip = (ip << 8) | *value;
        const char separator = octet < 3 ? '.' : ':';
        if (pos >= text.size() || text[pos] != separator) {
            return std::nullopt;
        }
        ++pos;
    }
    const auto port = readField(text, pos, 65535);
    if (!port || pos != text.size()) {
        return std::nullopt;
    }
    return PeerKey { IpAddress::fromIpv4(ip), static_cast<std::uint16_t>(*port) };
}

std::uint64_t wordAt(const IpAddress& address, std::size_t offset)
{
    std::uint64_t word = 0;
    std::memcpy(&word, address.bytes.data() + offset, sizeof word);
    return word;
}

} // namespace

std::string addressText(const IpAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.isIpv4()) {
        inet_ntop(AF_INET, address.bytes.data() + 12, text, sizeof text);
        return text;
    }
    // inet_ntop writes the shortest form: zeros compressed once, the
    // longest run first, lower case.
    inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
    std::string written = text;
    if (address.scope != 0)
        written += "%" + zoneText(address.scope);
    return written;
}

std::optional<IpAddress> parseIpAddress(std::string_view text)
{
    IpAddress address;
    const std::string whole(text);
    in_addr ipv4 {};
    if (inet_pton(AF_INET, whole.c_str(), &ipv4) == 1)
        return IpAddress::fromIpv4(ntohl(ipv4.s_addr));
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    const std::size_t percent = text.find('%');
    const std::string bare(text.substr(0, percent));
    if (inet_pton(AF_INET6, bare.c_str(), address.bytes.data()) != 1)
        return std::nullopt;
    if (percent != std::string_view::npos) {
        address.scope = scopeOfZone(text.substr(percent + 1));
        if (address.scope == 0)
            return std::nullopt;
    }
    // A mapped IPv4 address is that IPv4 address; only a link-local address
    // keeps its zone.
    if (address.isIpv4() || !isLinkLocal(address))
        address.scope = 0;
    return address;
}

PeerKey peerKeyOf(const sockaddr_in& address)
{
    return PeerKey { IpAddress::fromIpv4(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port) };
}

PeerKey peerKeyOf(const sockaddr_in6& address)
{
    PeerKey peer;
    std::memcpy(peer.address.bytes.data(), &address.sin6_addr, sizeof address.sin6_addr);
    peer.address.scope = isLinkLocal(peer.address) ? address.sin6_scope_id : 0;
    peer.port = ntohs(address.sin6_port);
    return peer;
}

PeerKey peerKeyOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return peerKeyOf(reinterpret_cast<const sockaddr_in&>(address));
    if (address.ss_family == AF_INET6)
        return peerKeyOf(reinterpret_cast<const sockaddr_in6&>(address));
    return PeerKey {};
}

int familyOf(const IpAddress& address)
{
    return address.isIpv4() ? AF_INET : AF_INET6;
}

std::size_t socketAddressOf(const PeerKey& peer, sockaddr_storage& out)
{
    out = sockaddr_storage {};
    if (peer.address.isIpv4()) {
        auto& ipv4 = reinterpret_cast<sockaddr_in&>(out);
        ipv4.sin_family = AF_INET;
        ipv4.sin_addr.s_addr = htonl(peer.address.ipv4());
        ipv4.sin_port = htons(peer.port);
        return sizeof ipv4;
    }
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(out);
    ipv6.sin6_family = AF_INET6;
    std::memcpy(&ipv6.sin6_addr, peer.address.bytes.data(), sizeof ipv6.sin6_addr);
    ipv6.sin6_scope_id = peer.address.scope;
    ipv6.sin6_port = htons(peer.port);
    return sizeof ipv6;
}

void formatClientText(const PeerKey& peer, GbkText& out)
{
    char text[96];
    int length = 0;
    if (peer.address.isIpv4()) {
        const std::uint32_t ip = peer.address.ipv4();
        length = std::snprintf(text, sizeof text, "%u.%u.%u.%u:%d", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
            ip & 0xFF, static_cast<int>(peer.port));
    } else {
        length = std::snprintf(
            text, sizeof text, "[%s]:%d", addressText(peer.address).c_str(), static_cast<int>(peer.port));
    }
    out.assign(text, static_cast<std::size_t>(length));
}

std::optional<PeerKey> parseClientText(std::string_view text)
{
    if (text.empty() || text.front() != '[')
        return parseIpv4ClientText(text);
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos)
        return std::nullopt;
    const auto address = parseIpAddress(text.substr(1, close - 1));
    std::size_t pos = close + 2;
    const auto port = readField(text, pos, 65535);
    if (!address || address->isIpv4() || !port || pos != text.size())
        return std::nullopt;
    PeerKey peer { *address, static_cast<std::uint16_t>(*port) };
    // Only the form formatClientText writes names the connection.
    GbkText written;
    formatClientText(peer, written);
    if (std::string_view(written) != text)
        return std::nullopt;
    return peer;
}

std::size_t std::hash<IpAddress>::operator()(const IpAddress& address) const noexcept
{
    // Two multiplicative rounds: IPv4 clients differ only in the last word.
    std::uint64_t mixed = (wordAt(address, 0) * 0x9E3779B97F4A7C15ULL) ^ wordAt(address, 8) ^ address.scope;
    mixed *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(mixed ^ (mixed >> 31));
}

std::size_t std::hash<PeerKey>::operator()(const PeerKey& peer) const noexcept
{
    std::uint64_t mixed = (wordAt(peer.address, 0) * 0x9E3779B97F4A7C15ULL) ^ wordAt(peer.address, 8)
        ^ (std::uint64_t { peer.port } << 48) ^ peer.address.scope;
    mixed *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(mixed ^ (mixed >> 31));
}
