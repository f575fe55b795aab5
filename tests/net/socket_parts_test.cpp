// The small pieces under the components: client texts, send queues and the
// pipes of the splice path.
#include "net/socket_address.h"
#include "net/socket_pipe_pool.h"
#include "net/socket_pollable.h"
#include "net/socket_send_queue.h"
#include "testing/component_waits.h"
#include "testing/condition_wait.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"
#include "testing/test_bytes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// An IPv4 client's text is its dotted address, a colon and its port. An
// IPv6 client's is the address in its shortest form (RFC 5952: lower case,
// the longest run of zero groups compressed, once, a single zero group not)
// in brackets; an IPv4 client of a dual-stack listener, ::ffff:a.b.c.d, is
// written as the IPv4 client it is.
TEST(ClientText, isWrittenAsAddressColonPortWithIpv6InBrackets)
{
    struct Case {
        const char* address;
        std::uint16_t port;
        const char* text;
    };
    const std::vector<Case> cases = {
        { "127.0.0.1", 80, "127.0.0.1:80" },
        { "0.0.0.0", 0, "0.0.0.0:0" },
        { "255.255.255.255", 65535, "255.255.255.255:65535" },
        { "10.0.0.12", 5000, "10.0.0.12:5000" },
        { "::1", 80, "[::1]:80" },
        { "::", 1, "[::]:1" },
        { "2001:0DB8:0000:0000:0000:0000:0000:0001", 65535, "[2001:db8::1]:65535" },
        { "2001:db8:0:0:1:0:0:1", 443, "[2001:db8::1:0:0:1]:443" },
        { "2001:db8:0:1:1:1:1:1", 443, "[2001:db8:0:1:1:1:1:1]:443" },
        { "fd00:0:0:0:0:0:0:2", 5000, "[fd00::2]:5000" },
        { "::ffff:127.0.0.1", 5000, "127.0.0.1:5000" },
        { "::ffff:10.0.0.12", 7, "10.0.0.12:7" },
    };
    for (const Case& c : cases) {
        // The socket address as the kernel hands it over, of its family.
        sockaddr_storage address {};
        if (std::string_view(c.address).find(':') == std::string_view::npos) {
            auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
            ipv4.sin_family = AF_INET;
            inet_pton(AF_INET, c.address, &ipv4.sin_addr);
            ipv4.sin_port = htons(c.port);
        } else {
            auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
            ipv6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.address, &ipv6.sin6_addr);
            ipv6.sin6_port = htons(c.port);
        }
        GbkText text;
        formatClientText(peerKeyOf(address), text);
        EXPECT_EQ(text, c.text) << c.address;
        const auto back = parseClientText(text);
        ASSERT_TRUE(back.has_value()) << c.text;
        EXPECT_EQ(*back, peerKeyOf(address)) << c.text;
    }
    // Of a mapped client and the same client over IPv4, one key.
    sockaddr_in6 mapped {};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    mapped.sin6_port = htons(5000);
    EXPECT_EQ(peerKeyOf(loopbackAddress(5000)), peerKeyOf(mapped));
}

TEST(ClientText, onlyTheWrittenFormIsRead)
{
    const std::vector<std::string> rejected = {
        "",
        "127.0.0.1",
        "127.0.0.1:",
        ":80",
        "127.0.0:80",
        "127.0.0.1.1:80",
        "256.0.0.1:80",
        "127.0.0.1:65536",
        "127.0.0.01:80",
        "127.0.0.1:080",
        " 127.0.0.1:80",
        "127.0.0.1:80 ",
        "127.0.0.1:+80",
        "127.0.0.1:-1",
        "localhost:80",
        "127.0.0.1:99999999999",
        "无",
        "::1:80",
        "[::1]",
        "[::1]:",
        "[::1]80",
        "[0::1]:80",
        "[::0001]:80",
        "[2001:DB8::1]:80",
        "[2001:db8:0:0:0:0:0:1]:80",
        "[::ffff:127.0.0.1]:80",
        "[127.0.0.1]:80",
        "[::1]:080",
        "[::1]:65536",
        "[[::1]]:80",
    };
    for (const std::string& text : rejected) {
        EXPECT_FALSE(parseClientText(text).has_value()) << text;
    }
}

// The smallest Pollable that can sit in a DeadlineList; its number tells the test which entry came
// out. No loop drives it, so events are ignored.
struct Marker final : Pollable {
    explicit Marker(int name)
        : name(name)
    {
    }
    void onEvents(std::uint32_t) override { }
    int name;
};

// A deadline belongs to the marker with its index. In the last row marker 2 comes out first with
// deadline 5, then 0, 1 and 3, which share 10, in the order they were inserted.
TEST(DeadlineList, answersEntriesEarliestFirstWhateverTheOrderOfInsertion)
{
    struct Case {
        const char* what;
        std::vector<std::int64_t> deadlines; // of markers 0, 1, 2 ...
        std::vector<int> order;
    };
    const std::vector<Case> cases = {
        { "in order", { 10, 20, 30 }, { 0, 1, 2 } },
        { "reversed", { 30, 20, 10 }, { 2, 1, 0 } },
        { "one in the middle", { 10, 30, 20 }, { 0, 2, 1 } },
        { "equal deadlines keep arrival order", { 10, 10, 5, 10 }, { 2, 0, 1, 3 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Held by pointer so that a marker keeps its address while the vector grows, since the
        // list hands back pointers to the markers themselves. Declared before the list, they also
        // outlive it.
        std::vector<std::unique_ptr<Marker>> markers;
        DeadlineList list;
        for (std::size_t i = 0; i < c.deadlines.size(); ++i) {
            markers.push_back(std::make_unique<Marker>(static_cast<int>(i)));
            list.insert(*markers.back(), c.deadlines[i]);
        }
        EXPECT_EQ(list.size(), c.deadlines.size());
        EXPECT_EQ(list.earliest(), *std::min_element(c.deadlines.begin(), c.deadlines.end()));
        // Every deadline in the cases lies after 0, so nothing is due yet; 1000 lies past them
        // all, so the loop below empties the list.
        EXPECT_EQ(list.popExpired(0), nullptr);
        std::vector<int> order;
        while (Pollable* item = list.popExpired(1000)) {
            order.push_back(static_cast<Marker*>(item)->name);
            EXPECT_EQ(item->deadlineList(), nullptr);
        }
        EXPECT_EQ(order, c.order);
        EXPECT_TRUE(list.empty());
    }
}

// An entry is in one list at a time, and inserting it anywhere first takes it out of where it was.
// Here the first list starts with deadlines 5 and 7; once a has moved to the second, 7 is the
// earliest left.
TEST(DeadlineList, anEntryMovesBetweenListsAndLeavesCleanly)
{
    Marker a(0);
    Marker b(1);
    DeadlineList first;
    DeadlineList second;
    first.insert(a, 5);
    first.insert(b, 7);
    second.insert(a, 1); // out of the first list
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(first.earliest(), 7);
    EXPECT_EQ(a.deadlineList(), &second);
    first.insert(b, 3); // again in the same list: a new deadline
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(first.earliest(), 3);
    second.remove(b); // not there: nothing
    EXPECT_EQ(first.size(), 1u);
    first.remove(b);
    second.remove(a);
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(second.empty());
    // An empty list answers -1 for its earliest deadline.
    EXPECT_EQ(first.earliest(), -1);
}

// Empties the queue in rounds of at most step bytes, fewer when four slices do not reach that far.
// A round may end inside a slice; consume() is told the exact count, so the next round starts at
// the following byte. The bytes are copied before consume() because the slices point into the
// queue's own storage.
std::vector<std::uint8_t> drain(SendQueue& queue, ChunkPool& pool, std::size_t step)
{
    std::vector<std::uint8_t> out;
    while (!queue.empty()) {
        iovec slices[4];
        const int count = queue.frontSlices(slices, 4);
        std::size_t taken = 0;
        for (int i = 0; i < count && taken < step; ++i) {
            const std::size_t piece = std::min(step - taken, slices[i].iov_len);
            const auto* bytes = static_cast<const std::uint8_t*>(slices[i].iov_base);
            out.insert(out.end(), bytes, bytes + piece);
            taken += piece;
        }
        queue.consume(taken, pool);
    }
    return out;
}

TEST(SendQueue, keepsOrderAcrossBlocksWhateverTheStepSizes)
{
    // Sizes just below, at and just above one block put the joins at awkward places. Together they
    // make 6 * kCapacity + 1018 bytes, so the largest drain step is longer than the whole queue.
    const std::vector<std::size_t> appendSizes = { 1, 1000, SendChunk::kCapacity - 1, SendChunk::kCapacity,
        SendChunk::kCapacity + 1, 3 * SendChunk::kCapacity + 17 };
    const std::vector<std::size_t> drainSteps = { 1, 4096, SendChunk::kCapacity, 10 * SendChunk::kCapacity };
    // The queues do not keep the pool; append(), consume() and clear() are each handed it. One
    // pool serves all the steps and outlives their queues.
    ChunkPool pool;
    for (const std::size_t step : drainSteps) {
        SendQueue queue;
        std::vector<std::uint8_t> all;
        std::size_t offset = 0;
        for (const std::size_t size : appendSizes) {
            // The pattern is made from its start each time and only the part past offset is
            // appended, so the pieces join into one unbroken pattern. The prefix check for step 1
            // relies on that.
            const std::vector<std::uint8_t> piece = patternBytes(offset + size, 9);
            queue.append(std::span(piece).subspan(offset), pool);
            all.insert(all.end(), piece.begin() + static_cast<std::ptrdiff_t>(offset), piece.end());
            offset += size;
        }
        EXPECT_EQ(queue.size(), all.size());
        if (step == 1) {
            // Byte by byte through the largest queue is slow; a prefix shows it.
            const std::vector<std::uint8_t> head = patternBytes(70000, 9);
            std::vector<std::uint8_t> out;
            for (std::size_t i = 0; i < head.size(); ++i) {
                iovec slice {};
                ASSERT_EQ(queue.frontSlices(&slice, 1), 1);
                out.push_back(*static_cast<const std::uint8_t*>(slice.iov_base));
                queue.consume(1, pool);
            }
            EXPECT_EQ(out, head);
            // Most of the queue is still unread here, so the rest goes back to the pool before the
            // queue ends.
            queue.clear(pool);
            EXPECT_TRUE(queue.empty());
            continue;
        }
        EXPECT_EQ(drain(queue, pool, step), all) << "step " << step;
        EXPECT_EQ(queue.size(), 0u);
    }
}

TEST(SendQueue, anEmptyQueueHoldsNoBlock)
{
    ChunkPool pool;
    SendQueue queue;
    iovec slice {};
    EXPECT_EQ(queue.frontSlices(&slice, 1), 0);
    const std::vector<std::uint8_t> bytes(10, 1);
    queue.append(bytes, pool);
    queue.consume(10, pool);
    EXPECT_TRUE(queue.empty());
    // A queue that has been used and emptied must answer like the fresh one above: no slices.
    EXPECT_EQ(queue.frontSlices(&slice, 1), 0);
    // Three pointers at most, which is 24 bytes where a pointer takes 8.
    EXPECT_LE(sizeof(SendQueue), 3 * sizeof(void*));
}

} // namespace

#include "net/socket_connection.h"

namespace {

// Pipes are handed out up to the limit, each sized to hold a destination's
// bytes in flight; an empty one given back is the next one taken, and one
// discarded with bytes in it is closed.
TEST(PipePool, handsOutSizedPipesUpToItsLimitAndReusesEmptyOnes)
{
    PipePool pool(2);
    const std::uint32_t first = pool.take();
    const std::uint32_t second = pool.take();
    // 0 is the answer for no pipe, so a valid handle is never 0. With a limit of 2, the third
    // take() below gets it.
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(pool.take(), 0u);
    EXPECT_EQ(pool.inUse(), 2u);
    // The kernel may round a pipe's size up, so the check is for at least the capacity.
    EXPECT_GE(fcntl(pool.pipe(first).writeEnd, F_GETPIPE_SZ), static_cast<int>(pool.capacity()));

    // Copied before the pipe is given back, to show later that the same descriptors come out again
    // and not a new pipe under the old handle.
    const SplicePipe firstPipe = pool.pipe(first);
    pool.give(first);
    EXPECT_EQ(pool.inUse(), 1u);
    const std::uint32_t again = pool.take();
    EXPECT_EQ(again, first);
    EXPECT_EQ(pool.pipe(again).readEnd, firstPipe.readEnd);
    EXPECT_EQ(pool.bytes(again), 0u);

    const SplicePipe secondPipe = pool.pipe(second);
    ASSERT_EQ(::write(secondPipe.writeEnd, "xyz", 3), 3);
    // The bytes were written straight into the pipe, so the pool has to be told of them. A pipe
    // that still holds bytes is discarded, because its next user would read them as its own.
    pool.setBytes(second, 3);
    pool.discard(second);
    EXPECT_EQ(pool.inUse(), 1u);
    // fcntl() fails on a closed descriptor. This has to come before the next take(), which may
    // open a pipe under the same descriptor number.
    EXPECT_EQ(fcntl(secondPipe.readEnd, F_GETFD), -1);
    // Discarding freed a place under the limit, so one more pipe can be handed out.
    EXPECT_NE(pool.take(), 0u);
}

TEST(PipePool, aLimitOfZeroHandsOutNone)
{
    PipePool pool(0);
    EXPECT_EQ(pool.take(), 0u);
    EXPECT_EQ(pool.inUse(), 0u);
}

TEST(Connection, anIdleConnectionIsASmallObject)
{
    // What every open connection costs in user space, before the hash-map
    // entry of its server: far below the 2 KiB per relayed pair we aim at.
    // Its peer's address takes 16 bytes, an IPv6 one's size, of it.
    EXPECT_LE(sizeof(Connection), 144u);
}

} // namespace

#include "net/event_loop.h"
#include "net/socket_listen.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(ListenSocket, acceptedSocketsSendSmallRepliesWithoutDelay)
{
    // A reply of a few bytes must not wait for the client's acknowledgement
    // of the previous one: the accepted socket has Nagle's delay off.
    struct Accepted final : ListenSocketOwner {
        std::vector<int> fds;
        void connectionAccepted(int fd, PeerKey) override { fds.push_back(fd); }
    } owner;
    EventLoop loop;
    ListenSocket* listener = nullptr;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && listener == nullptr; ++attempt) {
        port = unusedLoopbackPort();
        listener = ListenSocket::open(loopInside(loop), owner, kEveryIpv4Address, port);
    }
    ASSERT_NE(listener, nullptr);
    LoopbackPeer client = LoopbackPeer::connectTo(port);
    ASSERT_TRUE(loop.runUntil([&] { return !owner.fds.empty(); }, std::chrono::seconds(5)));
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(getsockopt(owner.fds.front(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
    for (int fd : owner.fds) {
        ::close(fd);
    }
    listener->close();
}

// For tests that only ask whether a listener opens or is reached: the accepted socket is closed at
// once.
struct Accepting final : ListenSocketOwner {
    void connectionAccepted(int fd, PeerKey) override { ::close(fd); }
};

// Listeners on the given addresses, all on one port that was free for the
// first; answers the port, or 0 when some other test kept taking it.
std::uint16_t listenOnOnePort(
    EventLoop& loop, Accepting& owner, const std::vector<IpAddress>& addresses, std::vector<ListenSocket*>& opened)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Below the ephemeral range: there, another program's connections may
        // hold the port on one of the addresses.
        const std::uint16_t port = unusedLoopbackPort();
        opened.clear();
        for (const IpAddress& address : addresses)
            opened.push_back(ListenSocket::open(loopInside(loop), owner, address, port));
        if (opened.front() != nullptr)
            return port;
    }
    return 0;
}

void closeAll(const std::vector<ListenSocket*>& listeners)
{
    // Addresses that were refused left a null in the list.
    for (ListenSocket* listener : listeners)
        if (listener != nullptr)
            listener->close();
}

TEST(ListenSocket, listensOnlyOnItsAddressOrOnEveryOne)
{
    struct Case {
        const char* listenAt;
        bool reachedAtFirst; // 127.0.0.1
        bool reachedAtSecond; // 127.0.0.2: loopback too, yet another address
    };
    const Case cases[] = {
        { "127.0.0.1", true, false },
        { "127.0.0.2", false, true },
        { "0.0.0.0", true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listenAt);
        EventLoop loop;
        Accepting owner;
        std::vector<ListenSocket*> listeners;
        const std::uint16_t port = listenOnOnePort(loop, owner, { ipAddressOf(c.listenAt) }, listeners);
        ASSERT_NE(port, 0);
        EXPECT_EQ(acceptsConnections("127.0.0.1", port), c.reachedAtFirst);
        EXPECT_EQ(acceptsConnections("127.0.0.2", port), c.reachedAtSecond);
        closeAll(listeners);
    }
}

TEST(ListenSocket, twoAddressesShareOnePortButEveryAddressTakesItFromBoth)
{
    EventLoop loop;
    Accepting owner;
    std::vector<ListenSocket*> shared;
    ASSERT_NE(listenOnOnePort(loop, owner, { ipAddressOf("127.0.0.1"), ipAddressOf("127.0.0.2") }, shared), 0);
    EXPECT_NE(shared[1], nullptr);
    closeAll(shared);

    std::vector<ListenSocket*> everyFirst;
    ASSERT_NE(listenOnOnePort(loop, owner, { kEveryIpv4Address, ipAddressOf("127.0.0.1") }, everyFirst), 0);
    EXPECT_EQ(everyFirst[1], nullptr);
    closeAll(everyFirst);

    std::vector<ListenSocket*> oneFirst;
    ASSERT_NE(listenOnOnePort(loop, owner, { ipAddressOf("127.0.0.1"), kEveryIpv4Address }, oneFirst), 0);
    EXPECT_EQ(oneFirst[1], nullptr);
    closeAll(oneFirst);
}

// A documentation address (TEST-NET-1) is no address of this machine: the
// bind fails at once and nothing is sent anywhere.
TEST(ListenSocket, anAddressOfNoLocalInterfaceIsRefused)
{
    int nonLocalBind = 0;
    if (FILE* setting = std::fopen("/proc/sys/net/ipv4/ip_nonlocal_bind", "r")) {
        if (std::fscanf(setting, "%d", &nonLocalBind) != 1)
            nonLocalBind = 0;
        std::fclose(setting);
    }
    if (nonLocalBind != 0)
        GTEST_SKIP() << "this machine lets sockets bind addresses it does not have";
    EventLoop loop;
    Accepting owner;
    EXPECT_EQ(ListenSocket::open(loopInside(loop), owner, ipAddressOf("192.0.2.1"), unusedLoopbackPort()), nullptr);
}

} // namespace
