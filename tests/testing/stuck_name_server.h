#pragma once

// A name server on 127.0.0.x that takes every query and never answers, and a
// resolver that asks it, and only it, for every name: what a program meets
// when its name server hangs. The machine's own resolver is never asked.
#include "net/name_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class StuckNameServer {
public:
    // How long one lookup waits for the silent server: the system's lookup
    // waits about this long for one try of one server.
    static constexpr std::chrono::milliseconds kLookupWait { 5000 };

    explicit StuckNameServer(const char* address = "127.0.0.77")
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        m_address.sin_family = AF_INET;
        inet_pton(AF_INET, address, &m_address.sin_addr);
        socklen_t length = sizeof m_address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) != 0
            || getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_address), &length) != 0) {
            throw std::runtime_error("no UDP socket for the name server");
        }
    }
    ~StuckNameServer() { ::close(m_fd); }
    StuckNameServer(const StuckNameServer&) = delete;
    StuckNameServer& operator=(const StuckNameServer&) = delete;

    // Queries that arrived since the last call (read and dropped).
    int takeQueries()
    {
        int count = 0;
        char datagram[512];
        while (::recv(m_fd, datagram, sizeof datagram, 0) >= 0) {
            ++count;
        }
        return count;
    }

    // A lookup that sends an A query for the name to this server and waits
    // for the answer that never comes.
    NameLookup lookup() const
    {
        const sockaddr_in server = m_address;
        return [server](const std::string& host) -> IpAddresses {
            const std::vector<std::uint8_t> query = queryFor(host);
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                return {};
            }
            ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
            pollfd reply { fd, POLLIN, 0 };
            ::poll(&reply, 1, static_cast<int>(kLookupWait.count()));
            ::close(fd);
            return {};
        };
    }

    // A resolver on that lookup.
    NameResolver::Options resolverOptions(int threads = 4) const
    {
        return NameResolver::Options { .lookUp = lookup(), .threads = threads };
    }

private:
    // A standard query: header with recursion desired, one question, IN A.
    static std::vector<std::uint8_t> queryFor(std::string_view host)
    {
        std::vector<std::uint8_t> query { 0x4e, 0x53, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0 };
        while (!host.empty()) {
            const std::size_t dot = std::min(host.find('.'), host.size());
            query.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(dot, 63)));
            query.insert(
                query.end(), host.begin(), host.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(dot, 63)));
            host.remove_prefix(std::min(dot + 1, host.size()));
        }
        query.insert(query.end(), { 0, 0, 1, 0, 1 });
        return query;
    }

    int m_fd = -1;
    sockaddr_in m_address {};
};
