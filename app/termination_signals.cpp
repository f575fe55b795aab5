#include "app/termination_signals.h"

#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace {

constexpr int kEndingSignals[] = { SIGTERM, SIGINT, SIGHUP };

// A handler may only do async-signal-safe work: write a byte to the pipe
// that the event loop watches. It may run on any thread, also while the
// pipe is being closed, so it counts itself in and out: the closing side
// takes the descriptor away first and then waits for handlers under way.
std::atomic<int> g_writeEnd { -1 };
std::atomic<int> g_handlersRunning { 0 };
static_assert(std::atomic<int>::is_always_lock_free);

void onSignal(int)
{
    const int savedErrno = errno;
    ++g_handlersRunning;
    const int fd = g_writeEnd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
    }
    --g_handlersRunning;
    errno = savedErrno;
}

// A signal ignored when the program started stays ignored: "nohup" asks
// that a closing terminal's SIGHUP leave the program running, and a shell
// starts background jobs with SIGINT ignored.
void setHandling(void (*handler)(int), const struct sigaction* inherited)
{
    struct sigaction action { };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        if (handler != SIG_IGN && inherited[i].sa_handler == SIG_IGN)
            continue;
        ::sigaction(kEndingSignals[i], &action, nullptr);
    }
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent)
{
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        ::sigaction(kEndingSignals[i], nullptr, &m_previous[i]);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_pipe) != 0)
        return;
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        while (::read(m_pipe[0], buffer, sizeof buffer) > 0) { }
        emit received();
    });
    g_writeEnd = m_pipe[1];
    setHandling(onSignal, m_previous);
}

TerminationSignals::~TerminationSignals()
{
    if (!m_ignoring) {
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            ::sigaction(kEndingSignals[i], &m_previous[i], nullptr);
    }
    g_writeEnd = -1;
    while (g_handlersRunning.load() != 0)
        std::this_thread::yield();
    delete m_notifier;
    for (int& fd : m_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void TerminationSignals::ignoreFromNowOn()
{
    m_ignoring = true;
    setHandling(SIG_IGN, m_previous);
}

void ignoreBrokenPipes()
{
    std::signal(SIGPIPE, SIG_IGN);
}
