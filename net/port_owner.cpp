#include "net/port_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

constexpr int kListenState = 0x0A;
// Each socket looked for costs a walk over every process's descriptors.
constexpr std::size_t kSocketsLookedFor = 4;

// A socket of /proc/net/tcp or tcp6 that may hold the port.
struct HeldPort {
    bool everyAddress = false;
    Ipv4Address address = 0;
    std::uint16_t port = 0;
    int state = 0;
    unsigned long inode = 0;
};

// "0100007F:1F90": the address as the kernel stores it (network order,
// printed as a number of this machine), the port in host order.
bool parseV4(std::string_view text, HeldPort& held)
{
    if (text.size() != 13 || text[8] != ':')
        return false;
    const auto stored = static_cast<std::uint32_t>(std::strtoul(std::string(text.substr(0, 8)).c_str(), nullptr, 16));
    held.address = ntohl(stored);
    held.everyAddress = held.address == kEveryLocalAddress;
    held.port = static_cast<std::uint16_t>(std::strtoul(std::string(text.substr(9)).c_str(), nullptr, 16));
    return true;
}

// Of IPv6 sockets only two kinds collide with an IPv4 listen: one on every
// address ("::", both families unless v6only) and one on an IPv4 address
// written as ::ffff:a.b.c.d.
bool parseV6(std::string_view text, HeldPort& held)
{
    if (text.size() != 37 || text[32] != ':')
        return false;
    const std::string_view address = text.substr(0, 32);
    if (address == "00000000000000000000000000000000") {
        held.everyAddress = true;
    } else if (address.substr(0, 24) == "0000000000000000FFFF0000") {
        std::string v4(address.substr(24));
        v4 += text.substr(32);
        return parseV4(v4, held);
    } else {
        return false;
    }
    held.port = static_cast<std::uint16_t>(std::strtoul(std::string(text.substr(33)).c_str(), nullptr, 16));
    return true;
}

// The inodes of the sockets on `port` that a listen on `address` meets,
// listeners first.
std::vector<unsigned long> socketsOnPort(Ipv4Address address, std::uint16_t port)
{
    std::vector<unsigned long> listeners;
    std::vector<unsigned long> others;
    for (const char* path : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line); // the header
        const bool v6 = std::string_view(path).ends_with('6');
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            HeldPort held;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout
                    >> held.inode))
                continue;
            if (!(v6 ? parseV6(local, held) : parseV4(local, held)) || held.port != port || held.inode == 0)
                continue;
            if (address != kEveryLocalAddress && !held.everyAddress && held.address != address)
                continue;
            held.state = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
            (held.state == kListenState ? listeners : others).push_back(held.inode);
        }
    }
    listeners.insert(listeners.end(), others.begin(), others.end());
    if (listeners.size() > kSocketsLookedFor)
        listeners.resize(kSocketsLookedFor);
    return listeners;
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

std::optional<PortOwner> portOwner(Ipv4Address address, std::uint16_t port)
{
    for (const unsigned long inode : socketsOnPort(address, port))
        if (auto owner = ownerOfSocket(inode))
            return owner;
    return std::nullopt;
}
