#include "net/port_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

namespace {

// Each socket looked for costs a walk over every process's descriptors.
constexpr std::size_t kSocketsLookedFor = 4;

// Whether a listener on `held` (network order, IPv4 or IPv6) meets a listen
// on `address`: on the same address, or either on every address. An IPv6
// listener on every address ("::") holds the IPv4 addresses too unless it
// is v6only, which the dump does not tell: it is taken to meet them, as it
// does by default. A listen on "::" meets every listener.
bool meets(const inet_diag_msg& held, const IpAddress& address)
{
    IpAddress local;
    if (held.idiag_family == AF_INET) {
        local = IpAddress::fromIpv4(ntohl(held.id.idiag_src[0]));
    } else {
        std::memcpy(local.bytes.data(), held.id.idiag_src, local.bytes.size());
    }
    if (address == kEveryAddress || local == kEveryAddress || local == address)
        return true;
    // Every IPv4 address meets each IPv4 one, and nothing of IPv6.
    if (address.isIpv4() && local.isIpv4())
        return address == kEveryIpv4Address || local == kEveryIpv4Address;
    return false;
}

// The inodes of the TCP listeners of `family` on `port` that a listen on
// `address` meets, asked of the kernel's socket diagnostics: only listeners
// are dumped, however many connections the machine carries.
void listenersOnPort(int family, const IpAddress& address, std::uint16_t port, std::vector<unsigned long>& inodes)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return;
    // Bounded: a kernel that does not answer must not hold the window.
    const timeval wait { 1, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask {};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = static_cast<std::uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1U << TCP_LISTEN;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return;
    }
    alignas(nlmsghdr) char buffer[16384];
    for (bool done = false; !done;) {
        const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
        if (length <= 0)
            break;
        const auto received = static_cast<std::size_t>(length);
        std::size_t offset = 0;
        while (!done && offset + sizeof(nlmsghdr) <= received) {
            const auto* message = reinterpret_cast<const nlmsghdr*>(buffer + offset);
            if (message->nlmsg_len < sizeof(nlmsghdr) || offset + message->nlmsg_len > received)
                break;
            offset += NLMSG_ALIGN(message->nlmsg_len);
            if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
                done = true;
            } else if (message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* held
                    = reinterpret_cast<const inet_diag_msg*>(reinterpret_cast<const char*>(message) + NLMSG_HDRLEN);
                if (ntohs(held->id.idiag_sport) == port && held->idiag_inode != 0 && meets(*held, address)
                    && inodes.size() < kSocketsLookedFor)
                    inodes.push_back(held->idiag_inode);
            }
        }
    }
    ::close(fd);
}

bool holdsSocket(const std::string& process, const std::string& link)
{
    const std::string folder = "/proc/" + process + "/fd";
    DIR* descriptors = ::opendir(folder.c_str());
    if (descriptors == nullptr)
        return false; // gone, or another user's
    bool found = false;
    char target[64];
    while (const dirent* entry = ::readdir(descriptors)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string path = folder + "/" + entry->d_name;
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == link) {
            found = true;
            break;
        }
    }
    ::closedir(descriptors);
    return found;
}

std::optional<PortOwner> ownerOfSocket(unsigned long inode)
{
    const std::string link = "socket:[" + std::to_string(inode) + "]";
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr)
        return std::nullopt;
    std::optional<PortOwner> owner;
    while (const dirent* entry = ::readdir(processes)) {
        const std::string process = entry->d_name;
        if (process.empty() || process.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (!holdsSocket(process, link))
            continue;
        PortOwner found;
        found.pid = std::atoi(process.c_str());
        std::ifstream comm("/proc/" + process + "/comm");
        std::getline(comm, found.name);
        owner = found;
        break;
    }
    ::closedir(processes);
    return owner;
}

} // namespace

std::optional<PortOwner> portOwner(const IpAddress& address, std::uint16_t port)
{
    std::vector<unsigned long> inodes;
    listenersOnPort(AF_INET, address, port, inodes);
    listenersOnPort(AF_INET6, address, port, inodes);
    for (const unsigned long inode : inodes)
        if (auto owner = ownerOfSocket(inode))
            return owner;
    return std::nullopt;
}
