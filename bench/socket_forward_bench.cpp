// How much the socket layer costs a relay: one ServerComponent whose accepted
// connections are each relayed to a local sink by the relay's own pair
// (net/relayed_pair.h), so what is measured is what the program runs.
//
// Run without arguments. It starts itself again in separate processes (the
// sink, the forwarder, the stream source, the holder of idle connections),
// all on 127.0.0.1, and prints, measured in this one run:
//   1. one stream's throughput through the forwarder, as a ratio to a direct
//      loopback stream from the same source to the same sink;
//   2. the forwarder's CPU seconds per GiB, as a ratio to the CPU seconds per
//      GiB of both ends of the direct stream (source + sink): relaying does
//      one receive and one send per byte, as the two ends together do;
//   3. the forwarder's resident memory per idle forwarded connection with
//      8000 of them open, against the 1 KiB target and against the sink's
//      own resident memory per connection;
//   4. the round-trip time of one active forwarded connection while 100
//      connects to a target that never answers are pending on the same
//      loop, as a ratio to the round trip with none pending.
// Every child dies with the parent (PR_SET_PDEATHSIG) and the whole run is
// cut off by an alarm after a minute and a half.

#include "net/relayed_pair.h"
#include "net/socket_components.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kStreamBytes = 4ull << 30;
constexpr int kStreamRounds = 2;
constexpr int kIdleConnections = 8000;
constexpr double kIdleTargetBytes = 1024;
constexpr int kPendingConnects = 100;
constexpr int kRoundTrips = 3000;
constexpr int kLatencyRounds = 3;
constexpr std::size_t kPingSize = 64;
constexpr unsigned kRunLimitSeconds = 90;
constexpr std::size_t kIoBuffer = std::size_t { 256 } * 1024;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "socket_forward_bench: %s (%s)\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

int connectBlocking(std::uint16_t port)
{
    const int fd = connectedLoopbackSocket(port);
    if (fd < 0) {
        fail("connect to port " + std::to_string(port));
    }
    return fd;
}

void say(const std::string& line)
{
    const std::string text = line + "\n";
    if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) {
        std::exit(3);
    }
}

// ---- the sink: a plain epoll server that reads and drops everything -------

int runSink()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, SOMAXCONN) != 0
        || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length)) {
        fail("sink listen");
    }
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    say("port " + std::to_string(ntohs(address.sin_port)));

    struct Stream {
        std::uint64_t bytes = 0;
        Clock::time_point start;
    };
    std::unordered_map<int, Stream> streams;
    std::vector<std::uint8_t> buffer(kIoBuffer);
    std::size_t open = 0;
    epoll_event events[256];
    for (;;) {
        const int count = epoll_wait(epoll, events, 256, -1);
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (accepted < 0) {
                        break;
                    }
                    event.data.fd = accepted;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, accepted, &event);
                    streams[accepted].start = Clock::now();
                    if (++open % 1000 == 0) {
                        say("open " + std::to_string(open));
                    }
                }
                continue;
            }
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got > 0) {
                streams[fd].bytes += static_cast<std::uint64_t>(got);
                continue;
            }
            if (got < 0 && errno == EAGAIN) {
                continue;
            }
            const Stream stream = streams[fd];
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - stream.start);
            streams.erase(fd);
            ::close(fd);
            --open;
            say("done " + std::to_string(stream.bytes) + " " + std::to_string(elapsed.count()));
        }
    }
}

// ---- the forwarder: the socket layer under test ---------------------------

// Relays every connection its server accepts to one target with the pair
// the relay itself uses, forwarding the way the program does.
class Forwarder final : public RelayedPairObserver {
public:
    Forwarder(EventLoop& loop, std::uint16_t targetPort)
        : m_targetPort(targetPort)
        , m_server(loop, RelayedPair::serverHandlers([this](ServerComponent& s) { entered(s); }))
        , m_outboundTemplate(loop, RelayedPair::clientHandlers())
    {
        m_server.setHalfClose(true);
        m_outboundTemplate.setHalfClose(true);
    }

    ServerComponent& server() { return m_server; }

private:
    void entered(ServerComponent& s)
    {
        RelayedPair* pair = nullptr;
        if (!m_free.empty()) {
            pair = m_free.back();
            m_free.pop_back();
        } else {
            m_pairs.push_back(std::make_unique<RelayedPair>(
                copyComponent(m_outboundTemplate), *this, RelayedPair::Forwarding::splice));
            pair = m_pairs.back().get();
        }
        pair->start(s, s.currentPeer(), "127.0.0.1", m_targetPort);
        // The orchestrator waits for a round number of connects under way.
        if (++m_connecting % 100 == 0) {
            say("pending " + std::to_string(m_connecting));
        }
    }

    void pairConnected(RelayedPair&) override { --m_connecting; }
    void pairBytes(RelayedPair&, Side, std::size_t) override { }
    void pairEnded(RelayedPair& pair, End why) override
    {
        if (pair.connecting() || why == End::connectFailed) {
            --m_connecting;
        }
        m_free.push_back(&pair);
    }

    std::uint16_t m_targetPort;
    ServerComponent m_server;
    ClientComponent m_outboundTemplate;
    std::vector<std::unique_ptr<RelayedPair>> m_pairs;
    std::vector<RelayedPair*> m_free;
    int m_connecting = 0;
};

// One forwarder per target port, all on one loop; prints their ports in order.
int runForwarder(const std::vector<std::uint16_t>& targetPorts)
{
    EventLoop loop;
    std::vector<std::unique_ptr<Forwarder>> forwarders;
    for (const std::uint16_t target : targetPorts) {
        forwarders.push_back(std::make_unique<Forwarder>(loop, target));
        ServerComponent& server = forwarders.back()->server();
        for (int attempt = 0; attempt < 20 && !server.listening(); ++attempt) {
            server.setPort(unusedLoopbackPort());
        }
        if (!server.listening()) {
            fail("forwarder listen");
        }
        say("port " + std::to_string(server.port()));
    }
    for (;;) {
        loop.runUntil([] { return false; }, 1h);
    }
}

// ---- the source of one stream, and the holder of idle connections ---------

int runSource(std::uint16_t port, std::uint64_t bytes)
{
    const int fd = connectBlocking(port);
    std::vector<std::uint8_t> buffer(kIoBuffer, 0x5A);
    std::uint64_t sent = 0;
    while (sent < bytes) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - sent));
        const ssize_t done = ::send(fd, buffer.data(), piece, MSG_NOSIGNAL);
        if (done <= 0) {
            fail("source send");
        }
        sent += static_cast<std::uint64_t>(done);
    }
    ::shutdown(fd, SHUT_WR);
    // Wait for the far end to close, so the stream is over when we exit.
    while (::read(fd, buffer.data(), buffer.size()) > 0) { }
    return 0;
}

int runIdleClients(std::uint16_t port, int count)
{
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        fds.push_back(connectBlocking(port));
        // When this process is killed its connections are reset, so the
        // forwarder lets go of them (and of their connects) at once.
        linger hard { 1, 0 };
        setsockopt(fds.back(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    say("connected " + std::to_string(count));
    for (;;) {
        pause();
    }
}

// ---- the echo target of the round trips -----------------------------------

int runEcho()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, SOMAXCONN) != 0
        || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length)) {
        fail("echo listen");
    }
    say("port " + std::to_string(ntohs(address.sin_port)));
    // One connection at a time is all the round trips need.
    std::vector<std::uint8_t> buffer(kIoBuffer);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ssize_t got = 0;
        while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
            if (::send(fd, buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
                break;
            }
        }
        ::close(fd);
    }
}

// ---- the orchestrator -----------------------------------------------------

// Round trips of a small message on a connected socket, each in nanoseconds.
void roundTrips(int fd, int count, std::vector<double>& out)
{
    std::uint8_t ping[kPingSize] = {};
    std::uint8_t pong[kPingSize];
    for (int i = 0; i < count; ++i) {
        ping[0] = static_cast<std::uint8_t>(i);
        const auto start = Clock::now();
        if (::send(fd, ping, sizeof ping, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ping)) {
            fail("ping");
        }
        std::size_t got = 0;
        while (got < sizeof pong) {
            const ssize_t piece = ::read(fd, pong + got, sizeof pong - got);
            if (piece <= 0) {
                fail("pong");
            }
            got += static_cast<std::size_t>(piece);
        }
        out.push_back(
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
    }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile99(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() * 99 / 100];
}

// Each process of a stream on a CPU of its own, when there are enough: the
// scheduler moving them around is the largest source of noise here.
enum class Cpu : int { any = -1, source = 1, forwarder = 3, sink = 5 };

// A child process started from this same program, its stdout on a pipe.
class Child {
public:
    explicit Child(const std::vector<std::string>& args, Cpu cpu = Cpu::any)
    {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            fail("pipe");
        }
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid < 0) {
            fail("fork");
        }
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(1);
            }
            dup2(pipeFds[1], STDOUT_FILENO);
            std::vector<char*> argv;
            static char self[] = "socket_forward_bench";
            argv.push_back(self);
            for (const std::string& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            execv("/proc/self/exe", argv.data());
            _exit(127);
        }
        ::close(pipeFds[1]);
        m_out = pipeFds[0];
        if (cpu != Cpu::any && static_cast<int>(cpu) < sysconf(_SC_NPROCESSORS_ONLN)) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(static_cast<int>(cpu), &set);
            sched_setaffinity(m_pid, sizeof set, &set);
        }
    }

    ~Child()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }

    // The next line the child printed, waiting at most `timeout`.
    std::string readLine(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const auto newline = m_pending.find('\n');
            if (newline != std::string::npos) {
                std::string line = m_pending.substr(0, newline);
                m_pending.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready { m_out, POLLIN, 0 };
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                fail("child " + std::to_string(m_pid) + " said nothing in time");
            }
            char buffer[512];
            const ssize_t got = ::read(m_out, buffer, sizeof buffer);
            if (got <= 0) {
                fail("child " + std::to_string(m_pid) + " ended");
            }
            m_pending.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Expects "<word> <number> ..." and answers the numbers.
    std::vector<std::uint64_t> expect(const std::string& word, std::chrono::milliseconds timeout)
    {
        std::istringstream line(readLine(timeout));
        std::string first;
        line >> first;
        if (first != word) {
            fail("expected '" + word + "' from child " + std::to_string(m_pid));
        }
        std::vector<std::uint64_t> numbers;
        std::uint64_t value = 0;
        while (line >> value) {
            numbers.push_back(value);
        }
        return numbers;
    }

    // Waits for the child to end; answers its CPU seconds.
    double reap()
    {
        int status = 0;
        rusage usage {};
        if (wait4(m_pid, &status, 0, &usage) != m_pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fail("child " + std::to_string(m_pid) + " failed");
        }
        m_pid = -1;
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_pending;
};

// User plus system CPU seconds of a running process.
double cpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // After the command name: state is field 3; utime and stime are 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double residentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) * 1024.0;
        }
    }
    fail("no VmRSS");
}

std::uint16_t portOf(Child& child)
{
    return static_cast<std::uint16_t>(child.expect("port", 10s).at(0));
}

struct StreamResult {
    double seconds = 0;
    double cpu = 0; // of the processes counted for this path
};

// One stream of kStreamBytes from a fresh source into `port`, read by `sink`.
// Counts the CPU of the process `counted` over the stream, and with
// `countSource` the source's as well.
StreamResult stream(std::uint16_t port, Child& sink, pid_t counted, bool countSource)
{
    const double before = cpuSeconds(counted);
    Child source({ "source", std::to_string(port), std::to_string(kStreamBytes) }, Cpu::source);
    const auto done = sink.expect("done", 40s);
    const double after = cpuSeconds(counted);
    const double sourceCpu = source.reap();
    if (done.at(0) != kStreamBytes) {
        fail("the sink got " + std::to_string(done.at(0)) + " bytes");
    }
    StreamResult result;
    result.seconds = static_cast<double>(done.at(1)) / 1e9;
    result.cpu = (after - before) + (countSource ? sourceCpu : 0.0);
    return result;
}

int runBench()
{
    alarm(kRunLimitSeconds);
    raiseOpenFileLimit();
    const double gib = static_cast<double>(kStreamBytes) / static_cast<double>(1ull << 30);

    // 1 and 2: one stream, direct and through the forwarder, alternating.
    Child sink({ "sink" }, Cpu::sink);
    const std::uint16_t sinkPort = portOf(sink);
    Child forwarder({ "forwarder", std::to_string(sinkPort) }, Cpu::forwarder);
    const std::uint16_t forwarderPort = portOf(forwarder);
    double bestDirect = 1e9;
    double bestForwarded = 1e9;
    double directCpu = 0;
    double forwardedCpu = 0;
    for (int round = 0; round < kStreamRounds; ++round) {
        const StreamResult direct = stream(sinkPort, sink, sink.pid(), true);
        const StreamResult forwarded = stream(forwarderPort, sink, forwarder.pid(), false);
        bestDirect = std::min(bestDirect, direct.seconds);
        bestForwarded = std::min(bestForwarded, forwarded.seconds);
        directCpu += direct.cpu;
        forwardedCpu += forwarded.cpu;
    }
    const double directRate = gib / bestDirect;
    const double forwardedRate = gib / bestForwarded;
    const double directCpuPerGib = directCpu / (gib * kStreamRounds);
    const double forwardedCpuPerGib = forwardedCpu / (gib * kStreamRounds);

    // 3: idle connections, on a fresh sink and forwarder.
    Child idleSink({ "sink" });
    const std::uint16_t idleSinkPort = portOf(idleSink);
    Child idleForwarder({ "forwarder", std::to_string(idleSinkPort) });
    const std::uint16_t idleForwarderPort = portOf(idleForwarder);
    usleep(100000);
    const double forwarderBefore = residentBytes(idleForwarder.pid());
    const double sinkBefore = residentBytes(idleSink.pid());
    Child clients({ "clients", std::to_string(idleForwarderPort), std::to_string(kIdleConnections) });
    clients.expect("connected", 40s);
    while (idleSink.expect("open", 40s).at(0) < static_cast<std::uint64_t>(kIdleConnections)) { }
    usleep(300000);
    const double perForwarded = (residentBytes(idleForwarder.pid()) - forwarderBefore) / kIdleConnections;
    const double perSink = (residentBytes(idleSink.pid()) - sinkBefore) / kIdleConnections;

    // 4: round trips of one active connection, with and without connects
    // to a target that never answers pending on the same loop.
    Child echo({ "echo" }, Cpu::sink);
    const std::uint16_t echoPort = portOf(echo);
    DeadTarget dead;
    Child latencyForwarder({ "forwarder", std::to_string(echoPort), std::to_string(dead.port()) }, Cpu::forwarder);
    const std::uint16_t activePort = portOf(latencyForwarder);
    const std::uint16_t stuckPort = portOf(latencyForwarder);
    const int active = connectBlocking(activePort);
    const int on = 1;
    setsockopt(active, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<double> quiet;
    std::vector<double> pending;
    std::vector<double> warmUp;
    roundTrips(active, kRoundTrips / 3, warmUp);
    for (int round = 0; round < kLatencyRounds; ++round) {
        roundTrips(active, kRoundTrips, quiet);
        // Each holder connection makes the forwarder start a connect that
        // waits; killing the holders afterwards cancels them all.
        Child holders({ "clients", std::to_string(stuckPort), std::to_string(kPendingConnects) });
        holders.expect("connected", 10s);
        latencyForwarder.expect("pending", 10s);
        roundTrips(active, kRoundTrips, pending);
    }
    ::close(active);

    std::printf(
        "one stream of %.0f GiB on 127.0.0.1, best of %d rounds, source, forwarder and sink on CPUs %d, %d, %d\n", gib,
        kStreamRounds, static_cast<int>(Cpu::source), static_cast<int>(Cpu::forwarder), static_cast<int>(Cpu::sink));
    std::printf("  direct:      %6.2f GiB/s\n", directRate);
    std::printf("  forwarded:   %6.2f GiB/s\n", forwardedRate);
    std::printf("  throughput ratio forwarded / direct: %.2f\n", forwardedRate / directRate);
    std::printf("CPU seconds per GiB (direct: source + sink; forwarded: the forwarder process alone)\n");
    std::printf("  direct:      %6.3f\n", directCpuPerGib);
    std::printf("  forwarder:   %6.3f\n", forwardedCpuPerGib);
    std::printf("  CPU ratio forwarder / direct: %.2f\n", forwardedCpuPerGib / directCpuPerGib);
    std::printf("resident memory per idle forwarded connection, %d open (two sockets each in the forwarder)\n",
        kIdleConnections);
    std::printf("  forwarder:   %6.0f bytes\n", perForwarded);
    std::printf("  sink:        %6.0f bytes (one socket each, plain epoll and a hash map)\n", perSink);
    std::printf("  ratio to the 1 KiB target: %.2f\n", perForwarded / kIdleTargetBytes);
    std::printf("  ratio to the sink's:       %.2f\n", perSink > 0 ? perForwarded / perSink : 0.0);
    std::printf(
        "round trip of %zu bytes on one forwarded connection, %d x %d trips\n", kPingSize, kLatencyRounds, kRoundTrips);
    std::printf("  none pending:               median %6.1f us, p99 %6.1f us\n", median(quiet) / 1e3,
        percentile99(quiet) / 1e3);
    std::printf("  %d connects pending:       median %6.1f us, p99 %6.1f us\n", kPendingConnects, median(pending) / 1e3,
        percentile99(pending) / 1e3);
    std::printf("  ratio pending / none (median): %.2f\n", median(pending) / median(quiet));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode.empty()) {
        return runBench();
    }
    raiseOpenFileLimit();
    if (mode == "sink") {
        return runSink();
    }
    if (mode == "forwarder" && argc >= 3) {
        std::vector<std::uint16_t> targets;
        for (int i = 2; i < argc; ++i) {
            targets.push_back(static_cast<std::uint16_t>(std::stoi(argv[i])));
        }
        return runForwarder(targets);
    }
    if (mode == "echo") {
        return runEcho();
    }
    if (mode == "source" && argc == 4) {
        return runSource(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoull(argv[3]));
    }
    if (mode == "clients" && argc == 4) {
        return runIdleClients(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoi(argv[3]));
    }
    std::fprintf(stderr, "usage: socket_forward_bench\n");
    return 1;
}
