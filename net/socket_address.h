#pragma once

#include "support/gbk_text.h"

#include <cstdint>
#include <optional>
#include <string_view>

struct sockaddr_in;

// A peer's IPv4 address and port packed into one number: the key under which
// a server finds a connection by its client text, without keeping the text.
using PeerKey = std::uint64_t;

PeerKey peerKeyOf(const sockaddr_in& address);

// An IPv4 address in host byte order; 0 (INADDR_ANY) is every local address.
using Ipv4Address = std::uint32_t;
inline constexpr Ipv4Address kEveryLocalAddress = 0;

// The address part of a peer key.
inline Ipv4Address addressOfPeer(PeerKey peer)
{
    return static_cast<Ipv4Address>(peer >> 16);
}

// "a.b.c.d:port", the client text a server hands to its handlers.
void formatClientText(PeerKey peer, GbkText& out);

// Reads back exactly what formatClientText writes (no leading zeros, no
// blanks, octets to 255, port to 65535); anything else names no connection.
std::optional<PeerKey> parseClientText(std::string_view text);
