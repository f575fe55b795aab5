// What the window feels while the relay is saturated: how far the
// statistics timer's ticks stray from their second, and how long a click on
// a row takes to repaint the list, with client threads relaying short
// exchanges through a mapping as fast as they can, as ratios to the same
// figures with the relay idle, measured in this one run.
//
//   window_latency_bench [relay threads] [seconds]
//
// Runs on Qt's offscreen platform. Targets: ticks within 50 ms of their
// second and a click repainted within 20 ms under load. (Qt's timer is a
// coarse one, allowed 5 % of its interval: even an idle window's ticks may
// stray by up to 50 ms.)

#include "bench_mappings.h"

#include "app/app_context.h"
#include "app/main_window.h"
#include "app/mapping_list_widget.h"
#include "app/program_relay.h"
#include "net/server_component.h"
#include "net/socket_limits.h"
#include "net/socket_loops.h"
#include "testing/loopback_address.h"

#include <QApplication>
#include <QEvent>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItem>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTickTargetMs = 50;
constexpr double kClickTargetMs = 20;
constexpr int kClientThreads = 32;

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Notes when the list's viewport next paints.
class PaintWatch final : public QObject {
public:
    Clock::time_point painted {};
    bool seen = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !seen) {
            painted = Clock::now();
            seen = true;
        }
        return QObject::eventFilter(watched, event);
    }
};

struct Figures {
    double worstTickMs = 0; // the largest distance of a tick from its second
    double worstClickMs = 0; // the longest click to repaint
    long exchanges = 0; // relayed during the measurement
};

// A target that answers every connection: reads the request to its end,
// replies, closes. Several threads accept from one listener.
class AnsweringTarget {
public:
    AnsweringTarget()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = loopbackAddress(0);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(m_fd, 1024) != 0) {
            std::perror("window_latency_bench: target");
            std::exit(1);
        }
        m_port = ntohs(localAddressOf(m_fd).sin_port);
        for (int t = 0; t < kClientThreads; ++t)
            m_threads.emplace_back([this] {
                while (!m_stop) {
                    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd < 0)
                        continue;
                    boundBlockingWaits(fd);
                    readToEnd(fd);
                    ::send(fd, "answer", 6, MSG_NOSIGNAL);
                    ::close(fd);
                }
            });
    }
    ~AnsweringTarget()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        for (std::thread& thread : m_threads)
            thread.join();
        ::close(m_fd);
    }
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop { false };
    std::vector<std::thread> m_threads;
};

// Clients relaying short exchanges through `port` as fast as they can.
class Load {
public:
    explicit Load(std::uint16_t port)
    {
        for (int t = 0; t < kClientThreads; ++t)
            m_threads.emplace_back([this, port] {
                while (!m_stop) {
                    const int fd = connectedLoopbackSocket(port);
                    if (fd < 0)
                        continue;
                    boundBlockingWaits(fd);
                    if (::send(fd, "request", 7, MSG_NOSIGNAL) == 7 && ::shutdown(fd, SHUT_WR) == 0
                        && readToEnd(fd) == "answer")
                        ++exchanges;
                    ::close(fd);
                }
            });
    }
    ~Load()
    {
        m_stop = true;
        for (std::thread& thread : m_threads)
            thread.join();
    }
    std::atomic<long> exchanges { 0 };

private:
    std::atomic<bool> m_stop { false };
    std::vector<std::thread> m_threads;
};

// The window's own timer and clicks on the list for `seconds`, with the
// window's events handled as its event loop would.
Figures measureWindow(MainWindow& window, int seconds, const std::atomic<long>* exchanges)
{
    Figures figures;
    std::vector<Clock::time_point> ticks;
    const QMetaObject::Connection tickWatch
        = QObject::connect(&window.refreshTimer(), &QTimer::timeout, [&] { ticks.push_back(Clock::now()); });
    MappingListWidget& list = window.mappingList();
    PaintWatch paints;
    list.viewport()->installEventFilter(&paints);
    const long before = exchanges ? exchanges->load() : 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto nextClick = Clock::now();
    int row = 0;
    while (Clock::now() < end) {
        if (Clock::now() >= nextClick && list.topLevelItemCount() > 0) {
            row = (row + 1) % list.topLevelItemCount();
            const QRect cell = list.visualItemRect(list.topLevelItem(row));
            paints.seen = false;
            const auto clicked = Clock::now();
            QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, cell.center());
            while (!paints.seen && millisecondsBetween(clicked, Clock::now()) < 1000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            figures.worstClickMs = std::max(figures.worstClickMs, millisecondsBetween(clicked, paints.painted));
            nextClick = Clock::now() + std::chrono::milliseconds(200);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    list.viewport()->removeEventFilter(&paints);
    QObject::disconnect(tickWatch);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        const double interval = millisecondsBetween(ticks[i - 1], ticks[i]);
        figures.worstTickMs = std::max(figures.worstTickMs, std::abs(interval - 1000.0));
    }
    figures.exchanges = exchanges ? exchanges->load() - before : 0;
    return figures;
}

void report(const char* what, double loaded, double idle, double target)
{
    std::printf("%-44s %8.2f ms  idle %6.2f ms  ratio %6.2f  target <= %g ms: %s\n", what, loaded, idle,
        idle > 0 ? loaded / idle : 0.0, target, loaded <= target ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const std::size_t threads = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : defaultRelayThreads();
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 6;
    char name[] = "window_latency_bench";
    int qtArgc = 1;
    char* qtArgv[] = { name, nullptr };
    QApplication application(qtArgc, qtArgv);
    raiseOpenFileLimit();

    AppContext context = initGlobals();
    Figures idle;
    Figures loaded;
    {
        AnsweringTarget target;
        ProgramRelay relay(context, threads);
        MainWindow window;
        relay.attach(window);
        window.setCommands(relay.withRefresh({}));
        // A list of some rows to click on; the first relays.
        ServerComponent* relayed = appendBenchMappings(context, window, 20, target.port(), "window_latency_bench");
        if (relayed == nullptr)
            return 1;
        ServerComponent& server = *relayed;
        window.show();
        QCoreApplication::processEvents();

        idle = measureWindow(window, seconds, nullptr);
        {
            Load load(static_cast<std::uint16_t>(server.port()));
            loaded = measureWindow(window, seconds, &load.exchanges);
        }
    }
    releaseGlobals(context);

    std::printf("the window with the relay on %zu socket loops, %d s idle and %d s under %d client threads "
                "(%.0f exchanges/s relayed); baseline: the same window idle, in this run.\n",
        threads, seconds, seconds, kClientThreads, static_cast<double>(loaded.exchanges) / seconds);
    report("a tick's distance from its second, worst", loaded.worstTickMs, idle.worstTickMs, kTickTargetMs);
    report("a click on a row to its repaint, worst", loaded.worstClickMs, idle.worstClickMs, kClickTargetMs);
    return 0;
}
