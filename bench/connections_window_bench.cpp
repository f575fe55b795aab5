// What "查看连接" costs the window with ten thousand connections open on one
// mapping: the time from the menu item to the list on the screen, and the
// window thread's work for one refresh (the request, the loops' answers
// put together, the rows shown and painted), while a connection comes and
// goes between refreshes. Baseline: the main list's refresh of 10 000
// mappings, measured the same way in this run.
//
//   connections_window_bench [connections] [relay threads] [refreshes]
//
// Runs on Qt's offscreen platform. The clients and the targets live in a
// child process, so that this one holds only the relay's descriptors.
// Targets: the window open within 500 ms, a refresh within 20 ms of the
// window's thread.

#include "bench_mappings.h"

#include "app/app_context.h"
#include "app/connection_words.h"
#include "app/connections_model.h"
#include "app/connections_window.h"
#include "app/main_window.h"
#include "app/mapping_list_widget.h"
#include "app/program_relay.h"
#include "net/server_component.h"
#include "net/socket_loops.h"
#include "testing/loopback_address.h"

#include <QApplication>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTableView>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kOpenTargetMs = 500;
constexpr double kRefreshTargetMs = 20;
constexpr int kMappings = 10000;
// What the relay's process holds besides its connections: the loops' own
// descriptors, the reserve they leave to the toolkit, the toolkit's.
constexpr rlim_t kOtherDescriptors = 200;

double millisecondsSince(Clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// As many descriptors as the run needs, raising the hard limit where this
// user may; answers the soft limit now in force.
rlim_t raiseDescriptorLimit(rlim_t wanted)
{
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < wanted) {
        const rlimit raised { wanted, wanted };
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            return wanted;
    }
    limit.rlim_cur = std::min(std::max(limit.rlim_cur, wanted), limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// Every event the window's thread handles, timed: how long its handlers
// kept it from anything else.
class TimedApplication final : public QApplication {
public:
    using QApplication::QApplication;

    double busyMs = 0; // all outermost events together
    double worstMs = 0; // the longest one

    void resetMeter()
    {
        busyMs = 0;
        worstMs = 0;
    }
    void add(double ms)
    {
        busyMs += ms;
        worstMs = std::max(worstMs, ms);
    }

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (m_depth++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --m_depth;
            return handled;
        }
        const auto start = Clock::now();
        const bool handled = QApplication::notify(receiver, event);
        --m_depth;
        add(millisecondsSince(start));
        return handled;
    }

private:
    int m_depth = 0;
};

// The child's side: a target that accepts every connection and answers, and
// `count` clients of the mapping, each of which has sent a little. Told
// over `commands`: 'c' closes the oldest client and connects a new one.
[[noreturn]] void runPeers(int count, int toParent, int commands)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = loopbackAddress(unusedLoopbackPort());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 4096) != 0)
        std::_Exit(3);
    const std::uint16_t targetPort = ntohs(localAddressOf(listener).sin_port);
    if (::write(toParent, &targetPort, sizeof targetPort) != sizeof targetPort)
        std::_Exit(3);
    std::uint16_t mappingPort = 0;
    if (::read(commands, &mappingPort, sizeof mappingPort) != sizeof mappingPort)
        std::_Exit(3);

    std::atomic<int> accepted { 0 };
    std::mutex targetsLock;
    std::vector<int> targets;
    std::thread acceptor([&] {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ::send(fd, "from the target", 15, MSG_NOSIGNAL);
            const std::lock_guard<std::mutex> hold(targetsLock);
            targets.push_back(fd);
            ++accepted;
        }
    });
    int nextSource = 0;
    auto connectOne = [&] {
        // Spread over a few loopback sources: the ports of one would do, but
        // a busy machine's range is shared with others.
        const std::string source = "127.0.1." + std::to_string(1 + nextSource++ % 50);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in from = loopbackAddress(0, source.c_str());
        sockaddr_in to = loopbackAddress(mappingPort);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0
            || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            std::_Exit(4);
        ::send(fd, "from the client", 15, MSG_NOSIGNAL);
        return fd;
    };
    std::vector<int> clients;
    for (int n = 0; n < count; ++n)
        clients.push_back(connectOne());
    std::size_t oldest = 0;
    auto report = [&](int want) {
        while (accepted < want)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const char ready = 'r';
        if (::write(toParent, &ready, 1) != 1)
            std::_Exit(3);
    };
    report(count);
    char command = 0;
    while (::read(commands, &command, 1) == 1) {
        ::close(clients[oldest]);
        clients[oldest] = connectOne();
        oldest = (oldest + 1) % clients.size();
        report(accepted + 1);
    }
    std::_Exit(0);
}

struct Peers {
    pid_t pid = -1;
    int fromChild = -1;
    int toChild = -1;

    std::uint16_t targetPort = 0;

    bool waitReady() const
    {
        char ready = 0;
        return ::read(fromChild, &ready, 1) == 1 && ready == 'r';
    }
};

Peers startPeers(int count)
{
    int up[2];
    int down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0)
        std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(up[0]);
        ::close(down[1]);
        runPeers(count, up[1], down[0]);
    }
    ::close(up[1]);
    ::close(down[0]);
    Peers peers { pid, up[0], down[1] };
    if (::read(peers.fromChild, &peers.targetPort, sizeof peers.targetPort) != sizeof peers.targetPort)
        std::exit(1);
    return peers;
}

void processUntil(const std::function<bool()>& done, double timeoutMs)
{
    const auto start = Clock::now();
    while (!done() && millisecondsSince(start) < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void report(const char* what, double value, double baseline, double target)
{
    std::printf("%-52s %8.2f ms  ratio to the main list's refresh %7.2f  target <= %g ms: %s\n", what, value,
        baseline > 0 ? value / baseline : 0.0, target, value <= target ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    int connections = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::size_t threads = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : defaultRelayThreads();
    const int refreshes = argc > 3 ? std::atoi(argv[3]) : 15;

    // Two descriptors a connection here, and as many in the child; the
    // child is forked before any thread exists. A hard limit this user may
    // not raise caps the connections: the figures say how many there were.
    const int asked = connections;
    const rlim_t limit = raiseDescriptorLimit(static_cast<rlim_t>(connections) * 2 + kOtherDescriptors);
    connections = std::min<int>(connections, static_cast<int>((limit - kOtherDescriptors) / 2));
    if (connections < asked)
        std::printf("the open-files limit of %llu allows %d connections of the %d asked for\n",
            static_cast<unsigned long long>(limit), connections, asked);
    Peers peers = startPeers(connections);

    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char name[] = "connections_window_bench";
    int qtArgc = 1;
    char* qtArgv[] = { name, nullptr };
    TimedApplication application(qtArgc, qtArgv);

    AppContext context = initGlobals();
    double mainListMs = 0;
    double openMs = 0;
    std::vector<double> refreshBusy;
    std::vector<double> refreshWorst;
    {
        ProgramRelay relay(context, threads);
        MainWindow window;
        relay.attach(window);
        WindowCommands commands = relay.withRefresh({});
        window.refreshTimer().stop();
        ServerComponent* relayed
            = appendBenchMappings(context, window, kMappings, peers.targetPort, "connections_window_bench");
        if (relayed == nullptr)
            return 1;
        ServerComponent& server = *relayed;
        window.show();
        QCoreApplication::processEvents();

        const auto mappingPort = static_cast<std::uint16_t>(server.port());
        if (::write(peers.toChild, &mappingPort, sizeof mappingPort) != sizeof mappingPort || !peers.waitReady()) {
            std::fprintf(stderr, "connections_window_bench: the clients did not connect\n");
            return 1;
        }
        auto current = [&] {
            relay.loops()->updateCounters();
            return context.mappingTable->at(1).currentConnections;
        };
        processUntil([&] { return current() == connections; }, 60000);
        std::printf("%d connections relayed on %zu socket loops (open-files limit %llu)\n", current(), threads,
            static_cast<unsigned long long>(limit));

        // The baseline: the main list's refresh, the tick and its paint.
        std::vector<double> ticks;
        for (int n = 0; n < refreshes; ++n) {
            application.resetMeter();
            const auto start = Clock::now();
            commands.refreshStatistics();
            application.add(millisecondsSince(start));
            QCoreApplication::processEvents();
            ticks.push_back(application.busyMs);
        }
        mainListMs = median(ticks);

        // "查看连接" on the selected row, until the list is on the screen.
        window.mappingList().selectRow(0);
        const auto opening = Clock::now();
        relay.showConnections();
        ConnectionsWindow* shown = relay.connectionsWindow(1);
        bool answered = false;
        QObject::connect(shown, &ConnectionsWindow::refreshed, [&] { answered = true; });
        processUntil([&] { return answered; }, 10000);
        QCoreApplication::processEvents();
        openMs = millisecondsSince(opening);
        shown->refreshTimer().stop();
        if (shown->model().rowCount() != connections)
            std::fprintf(
                stderr, "connections_window_bench: the window shows %d connections\n", shown->model().rowCount());

        // Refreshes, a connection coming and going before each, with a
        // hundred rows selected.
        QTableView& view = shown->connectionList();
        view.selectionModel()->select(
            QItemSelection(shown->model().index(100, 0), shown->model().index(199, kConnectionColumnCount - 1)),
            QItemSelectionModel::ClearAndSelect);
        for (int n = 0; n < refreshes; ++n) {
            const char churn = 'c';
            const int total = context.mappingTable->at(1).totalConnections;
            if (::write(peers.toChild, &churn, 1) != 1 || !peers.waitReady())
                return 1;
            processUntil(
                [&] {
                    relay.loops()->updateCounters();
                    return context.mappingTable->at(1).totalConnections > total;
                },
                10000);
            answered = false;
            application.resetMeter();
            const auto start = Clock::now();
            shown->refresh();
            application.add(millisecondsSince(start));
            processUntil([&] { return answered; }, 10000);
            QCoreApplication::processEvents();
            refreshBusy.push_back(application.busyMs);
            refreshWorst.push_back(application.worstMs);
        }
        shown->close();
    }
    releaseGlobals(context);
    ::close(peers.toChild);
    ::waitpid(peers.pid, nullptr, 0);

    std::printf("the connections window of one mapping; baseline: the main list's refresh of %d mappings, "
                "%.2f ms of the window's thread, in this run.\n",
        kMappings, mainListMs);
    report("menu item to the list on the screen", openMs, mainListMs, kOpenTargetMs);
    report("a refresh, window thread's work, median", median(refreshBusy), mainListMs, kRefreshTargetMs);
    report("a refresh, window thread's work, worst", *std::max_element(refreshBusy.begin(), refreshBusy.end()),
        mainListMs, kRefreshTargetMs);
    report("a refresh, longest single event, worst", *std::max_element(refreshWorst.begin(), refreshWorst.end()),
        mainListMs, kRefreshTargetMs);
    return 0;
}
