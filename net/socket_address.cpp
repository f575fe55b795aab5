/*
 * Converts a peer's address and port to a 64-bit key, and the key to text and back, with no state
 * between calls. Both directions rely on one layout: host-order address above the low 16 bits,
 * port in them.
 */
#include "net/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

PeerKey peerKeyOf(const sockaddr_in& address)
{
    return (static_cast<PeerKey>(ntohl(address.sin_addr.s_addr)) << 16) | ntohs(address.sin_port);
}

void formatClientText(PeerKey peer, GbkText& out)
{
    const auto ip = static_cast<std::uint32_t>(peer >> 16);
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%u.%u.%u.%u:%d", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
        ip & 0xFF, static_cast<int>(peer & 0xFFFF));
    out.assign(text, static_cast<std::size_t>(length));
}

namespace {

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

} // namespace

std::optional<PeerKey> parseClientText(std::string_view text)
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
    return (static_cast<PeerKey>(ip) << 16) | *port;
}
