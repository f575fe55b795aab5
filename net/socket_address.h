#pragma once

#include "support/gbk_text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_in;
struct sockaddr_in6;
struct sockaddr_storage;

// An IP address of either family. An IPv4 address is held in its IPv4-mapped
// IPv6 form (::ffff:a.b.c.d): a client reaching an IPv4 socket and the same
// client reaching a dual-stack socket are one address, shown, counted and
// limited alike.
struct IpAddress {
    std::array<std::uint8_t, 16> bytes {};
    // The interface of a link-local IPv6 address (its zone), 0 for any other.
    std::uint32_t scope = 0;

    // From an IPv4 address in host byte order.
    static constexpr IpAddress fromIpv4(std::uint32_t hostOrder)
    {
        IpAddress address;
        address.bytes[10] = 0xFF;
        address.bytes[11] = 0xFF;
        for (int i = 0; i < 4; ++i)
            address.bytes[static_cast<std::size_t>(15 - i)] = static_cast<std::uint8_t>(hostOrder >> (8 * i));
        return address;
    }
    constexpr bool isIpv4() const
    {
        for (std::size_t i = 0; i < 10; ++i)
            if (bytes[i] != 0)
                return false;
        return bytes[10] == 0xFF && bytes[11] == 0xFF;
    }
    // The IPv4 address in host byte order; for an IPv4 address only.
    constexpr std::uint32_t ipv4() const
    {
        return (std::uint32_t { bytes[12] } << 24) | (std::uint32_t { bytes[13] } << 16)
            | (std::uint32_t { bytes[14] } << 8) | bytes[15];
    }
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Where a listen goes on every address: "::" is both families in one socket,
// "0.0.0.0" IPv4 alone.
inline constexpr IpAddress kEveryAddress {};
inline constexpr IpAddress kEveryIpv4Address = IpAddress::fromIpv4(0);
inline constexpr IpAddress kIpv6Loopback { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, 0 };
inline constexpr IpAddress kIpv4Loopback = IpAddress::fromIpv4(0x7F000001);

// An address as it is written: dotted IPv4, or IPv6 in its shortest form
// (RFC 5952) with "%zone" for a link-local one.
std::string addressText(const IpAddress& address);

// A numeric address as a user types it: dotted IPv4, or IPv6 with or without
// brackets, with a zone ("fe80::1%eth0") naming an interface of this machine.
// Anything else (a host name, a zone naming no interface) answers nothing.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// A peer's address and port: the key under which a server finds a connection
// by its client text, without keeping the text.
struct PeerKey {
    IpAddress address;
    std::uint16_t port = 0;
    // No peer: nothing was connected or tried.
    bool empty() const { return port == 0 && address == IpAddress {}; }
    friend bool operator==(const PeerKey&, const PeerKey&) = default;
};

PeerKey peerKeyOf(const sockaddr_in& address);
PeerKey peerKeyOf(const sockaddr_in6& address);
// Either family; an empty key for any other.
PeerKey peerKeyOf(const sockaddr_storage& address);

// The socket address of `peer` (an IPv4 one for an IPv4 address) and its
// length, for bind and connect.
std::size_t socketAddressOf(const PeerKey& peer, sockaddr_storage& out);
// AF_INET or AF_INET6: the family of socket that reaches `address`.
int familyOf(const IpAddress& address);

// The address part of a peer key.
inline const IpAddress& addressOfPeer(const PeerKey& peer)
{
    return peer.address;
}

// The client text a server hands to its handlers: "a.b.c.d:port" for IPv4,
// "[address]:port" for IPv6.
void formatClientText(const PeerKey& peer, GbkText& out);

// Reads back exactly what formatClientText writes (no leading zeros, no
// blanks, octets to 255, port to 65535, IPv6 in its shortest form); anything
// else names no connection.
std::optional<PeerKey> parseClientText(std::string_view text);

template <> struct std::hash<IpAddress> {
    std::size_t operator()(const IpAddress& address) const noexcept;
};

template <> struct std::hash<PeerKey> {
    std::size_t operator()(const PeerKey& peer) const noexcept;
};
