#include "net/probe_connect.h"
#include "net/socket_limits.h"
#include "support/gbk_text.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The program's own environment, on the offscreen platform.
void startsOffscreen(QProcess& process)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(environment);
}

// Writes `profile` as the PortMap.ini of `folder`; answers whether it could.
bool writeProfile(const QTemporaryDir& folder, const std::string& profile)
{
    QFile file(folder.filePath("PortMap.ini"));
    return file.open(QIODevice::WriteOnly) && file.write(profile.data(), static_cast<qint64>(profile.size())) >= 0;
}

// Writes a PortMap.ini of one mapping that starts automatically, listening on
// 127.0.0.1:`port` once start-up is through, its bytes into `profile`;
// answers whether the file could be written.
bool writeListeningProfile(const QTemporaryDir& folder, std::uint16_t port, std::string& profile)
{
    profile = gbk("[映射数量]\r\n映射总数=1\r\n[映射列表]\r\n输入地址1=127.0.0.1\r\n输入端口1=") + std::to_string(port)
        + gbk("\r\n输出地址1=127.0.0.1\r\n输出端口1=9\r\n映射备注1=自动\r\n自动启动1=真\r\n");
    return writeProfile(folder, profile);
}

// The built program itself, copied into a folder of its own so that it looks
// for PortMap.ini there, started on the offscreen platform and ended the way
// a desktop session ends it.
TEST(ProgramTest, startsInItsOwnFolderAndEndsWithExitCodeZero)
{
    const char* built = PORTMAP_BINARY;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString program = folder.filePath("portmap");
    ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(built), program));

    QProcess process;
    startsOffscreen(process);
    process.setWorkingDirectory(QDir::tempPath());
    process.start(program, {});
    ASSERT_TRUE(process.waitForStarted(10000));

    // Still running after the first timer ticks: the window is up and idle.
    EXPECT_FALSE(process.waitForFinished(2500));
    ASSERT_EQ(process.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();

    // Without a configuration file nothing is written: the folder holds only
    // the program.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList { "portmap" });
}

// What the command line answers before any window: the program's own
// options print and end it, anything else (Qt's options among them, which
// would otherwise act) is refused with exit code 2, and without a display it
// says so and ends with 1 instead of aborting. None of these writes a file.
TEST(ProgramTest, theCommandLineAndAMissingDisplayAreAnsweredWithoutAWindow)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString program = folder.filePath("portmap");
    ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(PORTMAP_BINARY), program));
    const struct {
        QStringList arguments;
        // Unset in the environment; QT_QPA_PLATFORM is offscreen unless set here.
        QStringList unset;
        QString platform;
        QString display;
        int code;
        const char* onOutput; // nullptr: nothing on standard output
        const char* onError; // nullptr: nothing on standard error
    } cases[] = {
        { { "--help" }, {}, {}, {}, 0, "--relay-threads N", nullptr },
        { { "-h" }, {}, {}, {}, 0, "--hidden", nullptr },
        { { "--version" }, {}, {}, {}, 0, "portmap 1.0", nullptr },
        { { "--bogus" }, {}, {}, {}, 2, nullptr, "unknown option \"--bogus\"" },
        { { "-stylesheet", "x.qss" }, {}, {}, {}, 2, nullptr, "-stylesheet" },
        { { "-platform", "xcb" }, {}, {}, {}, 2, nullptr, "-platform" },
        { { "--relay-threads", "0" }, {}, {}, {}, 2, nullptr, "--relay-threads" },
        { {}, { "QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY" }, {}, {}, 1, nullptr, "no display" },
        { { "--hidden" }, { "DISPLAY", "WAYLAND_DISPLAY" }, "xcb", {}, 1, nullptr, "DISPLAY is not set" },
        // A display named but not there: Qt's own failure, reported as ours.
        { {}, { "WAYLAND_DISPLAY" }, "xcb", ":9873", 1, nullptr, "no display" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.arguments.join(' ') + " without " + c.unset.join(',')).toStdString());
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", c.platform.isEmpty() ? QString("offscreen") : c.platform);
        for (const QString& variable : c.unset)
            environment.remove(variable);
        if (!c.display.isEmpty())
            environment.insert("DISPLAY", c.display);
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(folder.path());
        process.start(program, c.arguments);
        ASSERT_TRUE(process.waitForFinished(20000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), c.code);
        const QString output = QString::fromLocal8Bit(process.readAllStandardOutput());
        const QString error = QString::fromLocal8Bit(process.readAllStandardError());
        if (c.onOutput)
            EXPECT_TRUE(output.contains(QString::fromUtf8(c.onOutput))) << output.toStdString();
        else
            EXPECT_TRUE(output.isEmpty()) << output.toStdString();
        if (c.onError) {
            EXPECT_TRUE(error.contains(QString::fromUtf8(c.onError))) << error.toStdString();
            EXPECT_FALSE(error.contains("Reinstalling")) << error.toStdString();
        } else {
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        }
    }
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList { "portmap" });
}

// What a user sees: the mappings kept in PortMap.ini come back at the next
// start, and one marked to start automatically listens while the program
// runs, and no longer once it has ended.
TEST(ProgramTest, anAutoStartedMappingListensWhileTheProgramRuns)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString program = folder.filePath("portmap");
    ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(PORTMAP_BINARY), program));
    const std::uint16_t port = unusedLoopbackPort();
    std::string profile;
    ASSERT_TRUE(writeListeningProfile(folder, port, profile));

    QProcess process;
    startsOffscreen(process);
    process.start(program, {});
    ASSERT_TRUE(process.waitForStarted(10000));
    EXPECT_TRUE(
        QTest::qWaitFor([port] { return probeConnect("127.0.0.1", port, std::chrono::milliseconds(500)); }, 10000));
    ASSERT_EQ(process.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_FALSE(probeConnect("127.0.0.1", port, std::chrono::milliseconds(500)));
    // The file is read, never written, by a start without a command.
    QFile after(folder.filePath("PortMap.ini"));
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll().toStdString(), profile);
}

// As a user would run it with one relay thread and with eight: a mapping
// relays exchanges both ways, and SIGTERM with traffic on every loop ends the
// program at once and cleanly.
TEST(ProgramTest, relaysOnTheThreadsItIsGivenAndEndsWhileTheyAreBusy)
{
    for (const char* threads : { "1", "8" }) {
        SCOPED_TRACE(std::string("--relay-threads ") + threads);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString program = folder.filePath("portmap");
        ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(PORTMAP_BINARY), program));
        LoopbackListener target;
        ASSERT_TRUE(target.ok());
        const std::uint16_t port = unusedLoopbackPort();
        const std::string profile = gbk("[映射数量]\r\n映射总数=1\r\n[映射列表]\r\n输入地址1=127.0.0.1\r\n输入端口1=")
            + std::to_string(port) + gbk("\r\n输出地址1=127.0.0.1\r\n输出端口1=") + std::to_string(target.port())
            + gbk("\r\n映射备注1=网页\r\n自动启动1=真\r\n");
        ASSERT_TRUE(writeProfile(folder, profile));

        QProcess process;
        startsOffscreen(process);
        process.start(program, { "--relay-threads", threads });
        ASSERT_TRUE(process.waitForStarted(10000));
        ASSERT_TRUE(
            QTest::qWaitFor([port] { return probeConnect("127.0.0.1", port, std::chrono::milliseconds(500)); }, 10000));
        std::vector<int> clients;
        std::vector<int> targets;
        for (int n = 0; n < 16; ++n) {
            const int client = connectedLoopbackSocket(port);
            ASSERT_GE(client, 0);
            ASSERT_EQ(::send(client, "ping", 4, MSG_NOSIGNAL), 4);
            const timeval limit { 10, 0 };
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char got[4] = {};
            // The far end that hears the ping; the probe's, relayed too and
            // ended at once, may come first.
            int far = -1;
            while (far < 0) {
                ASSERT_TRUE(QTest::qWaitFor([&] { return (far = target.acceptNow()) >= 0; }, 10000));
                setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                if (::recv(far, got, 4, MSG_WAITALL) != 4) {
                    ::close(far);
                    far = -1;
                }
            }
            ASSERT_EQ(::send(far, "pong", 4, MSG_NOSIGNAL), 4);
            ASSERT_EQ(::recv(client, got, 4, MSG_WAITALL), 4);
            clients.push_back(client);
            targets.push_back(far);
        }
        // Megabytes both ways that nobody reads: every loop has its queues full.
        const std::vector<char> flood(std::size_t { 4 } << 20, 'x');
        for (std::size_t n = 0; n < clients.size(); ++n) {
            ::send(clients[n], flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::send(targets[n], flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        for (std::size_t n = 0; n < clients.size(); ++n) {
            EXPECT_TRUE(
                QTest::qWaitFor([&] { return connectionEnded(clients[n]) && connectionEnded(targets[n]); }, 5000));
            ::close(clients[n]);
            ::close(targets[n]);
        }
    }
}

TEST(ProgramTest, aBadRelayThreadCountEndsTheProgramWithTheReason)
{
    QProcess process;
    process.start(QString::fromLocal8Bit(PORTMAP_BINARY), { "--relay-threads", "none" });
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(process.readAllStandardError().contains("--relay-threads"));
}

// The built program in a folder of its own, with a PortMap.ini of one
// mapping started automatically from its input port to a target, on the
// offscreen platform. Signals go through a process descriptor, which can
// never reach another process that took the number after this one ended.
class RunningProgram {
public:
    // `ignoring`: a signal the program starts with ignored, as nohup does.
    RunningProgram(std::uint16_t inputPort, std::uint16_t targetPort, int ignoring = 0)
    {
        if (!m_folder.isValid())
            return;
        const QString program = m_folder.filePath("portmap");
        if (!QFile::copy(QString::fromLocal8Bit(PORTMAP_BINARY), program))
            return;
        const std::string profile = gbk("[映射数量]\r\n映射总数=1\r\n[映射列表]\r\n输入地址1=127.0.0.1\r\n输入端口1=")
            + std::to_string(inputPort) + gbk("\r\n输出地址1=127.0.0.1\r\n输出端口1=") + std::to_string(targetPort)
            + gbk("\r\n映射备注1=信号\r\n自动启动1=真\r\n同IP限制1=\r\n");
        if (!writeProfile(m_folder, profile))
            return;
        startsOffscreen(m_process);
        if (ignoring)
            m_process.setChildProcessModifier([ignoring] { std::signal(ignoring, SIG_IGN); });
        m_process.start(program, {});
        if (!m_process.waitForStarted(10000))
            return;
        m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(m_process.processId()), 0));
    }
    ~RunningProgram()
    {
        if (m_process.state() != QProcess::NotRunning) {
            send(SIGKILL);
            m_process.waitForFinished(10000);
        }
        if (m_pidfd >= 0)
            ::close(m_pidfd);
    }

    bool started() const { return m_pidfd >= 0; }
    // False once the process has ended.
    bool send(int signal) const { return ::syscall(SYS_pidfd_send_signal, m_pidfd, signal, nullptr, 0) == 0; }
    QProcess& process() { return m_process; }
    // Ends within 10 s, by itself, with exit code 0.
    ::testing::AssertionResult endsWithExitCodeZero()
    {
        if (!m_process.waitForFinished(10000))
            return ::testing::AssertionFailure() << "still running";
        if (m_process.exitStatus() != QProcess::NormalExit || m_process.exitCode() != 0)
            return ::testing::AssertionFailure() << "ended by a signal or with exit code " << m_process.exitCode()
                                                 << ": " << m_process.readAllStandardError().toStdString();
        return ::testing::AssertionSuccess();
    }

private:
    QTemporaryDir m_folder;
    QProcess m_process;
    int m_pidfd = -1;
};

// A target on 127.0.0.1 that accepts every connection and echoes what it
// reads, until it is destroyed.
class EchoTarget {
public:
    EchoTarget()
        : m_thread([this] { serve(); })
    {
    }
    ~EchoTarget()
    {
        m_stop = true;
        m_thread.join();
        for (const pollfd& entry : m_fds)
            ::close(entry.fd);
    }
    std::uint16_t port() const { return m_listener.port(); }
    int accepted() const { return m_accepted; }

private:
    void serve()
    {
        char buffer[65536];
        while (!m_stop) {
            for (int fd = m_listener.acceptNow(); fd >= 0; fd = m_listener.acceptNow()) {
                m_fds.push_back({ fd, POLLIN, 0 });
                ++m_accepted;
            }
            // A short wait, so that new connections are taken soon too.
            if (::poll(m_fds.data(), m_fds.size(), 5) <= 0)
                continue;
            for (pollfd& entry : m_fds) {
                if (!entry.revents)
                    continue;
                const ssize_t count = ::recv(entry.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (count > 0)
                    ::send(entry.fd, buffer, static_cast<std::size_t>(count), MSG_NOSIGNAL);
                else if (count == 0 || (errno != EAGAIN && errno != EINTR))
                    entry.events = 0; // ended: kept open until the target goes
            }
        }
    }

    LoopbackListener m_listener { "127.0.0.1", 0, 1024 };
    std::vector<pollfd> m_fds;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_accepted { 0 };
    std::thread m_thread;
};

// Connects to the program until it listens (it probes first) or 10 s pass.
int connectWhenListening(std::uint16_t port)
{
    int fd = -1;
    [[maybe_unused]] const bool listening = QTest::qWaitFor(
        [&] {
            fd = connectedLoopbackSocket(port);
            return fd >= 0;
        },
        10000);
    return fd;
}

// A round trip of `bytes` through the program, within 10 s.
bool echoes(int fd, const std::string& bytes)
{
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return false;
    std::string back;
    char buffer[4096];
    QElapsedTimer clock;
    clock.start();
    while (back.size() < bytes.size() && clock.elapsed() < 10000) {
        pollfd waiting { fd, POLLIN, 0 };
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0)
            return false;
        back.append(buffer, static_cast<std::size_t>(count));
    }
    return back == bytes;
}

// As a remote client could drive it: on four relay threads and an open-files
// limit of 256, exchanges through one mapping while 400 idle clients of a
// target that accepts and never answers take the program past its limit.
// The exchanges go on throughout, a new client is relayed once the idle ones
// are gone, and the program ends cleanly (under the sanitizers too: with no
// report).
TEST(ProgramTest, idleClientsPastItsOpenFilesLimitLeaveItRelayingAndEndingCleanly)
{
    raiseOpenFileLimit(); // the test's own 400 clients and more
    EchoTarget echoing;
    LoopbackListener mute("127.0.0.1", 0, 1024);
    ASSERT_TRUE(mute.ok());
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString program = folder.filePath("portmap");
    ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(PORTMAP_BINARY), program));
    const std::uint16_t busyPort = unusedLoopbackPort();
    std::uint16_t idlePort = unusedLoopbackPort();
    while (idlePort == busyPort)
        idlePort = unusedLoopbackPort();
    std::string profile = gbk("[映射数量]\r\n映射总数=2\r\n[映射列表]\r\n");
    const std::pair<std::uint16_t, std::uint16_t> mappings[]
        = { { busyPort, echoing.port() }, { idlePort, mute.port() } };
    int n = 0;
    for (const auto& [input, output] : mappings) {
        const std::string k = std::to_string(++n);
        profile += gbk("输入地址") + k + "=127.0.0.1\r\n" + gbk("输入端口") + k + "=" + std::to_string(input) + "\r\n"
            + gbk("输出地址") + k + "=127.0.0.1\r\n" + gbk("输出端口") + k + "=" + std::to_string(output) + "\r\n"
            + gbk("映射备注") + k + "=m" + k + "\r\n" + gbk("自动启动") + k + "=" + gbk("真") + "\r\n";
    }
    ASSERT_TRUE(writeProfile(folder, profile));

    QProcess process;
    startsOffscreen(process);
    process.setChildProcessModifier([] {
        const rlimit low { 256, 256 };
        ::setrlimit(RLIMIT_NOFILE, &low);
    });
    process.start(program, { "--relay-threads", "4" });
    ASSERT_TRUE(process.waitForStarted(10000));

    // Two exchanges on every loop: the connections are dealt out in turn.
    std::vector<int> busy;
    for (int k = 0; k < 8; ++k) {
        busy.push_back(connectWhenListening(busyPort));
        ASSERT_GE(busy.back(), 0);
    }
    const std::string chunk(64 * 1024, 'b');
    auto allEcho = [&] {
        for (const int client : busy)
            if (!echoes(client, chunk))
                return false;
        return true;
    };
    ASSERT_TRUE(allEcho());

    std::vector<int> idle;
    for (int k = 0; k < 400; ++k) {
        // The second mapping starts after the first: on a busy machine it may
        // not listen yet when the exchanges are already going.
        const int client = k == 0 ? connectWhenListening(idlePort) : connectedLoopbackSocket(idlePort);
        ASSERT_GE(client, 0);
        idle.push_back(client);
    }
    // Past the limit for a while, the exchanges going on.
    const QString descriptors = QString("/proc/%1/fd").arg(process.processId());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // The relay leaves the top of the limit to the rest of the program.
            return QDir(descriptors).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size()
                >= 256 - kReservedDescriptors;
        },
        10000))
        << "the limit never bit";
    for (int round = 0; round < 10; ++round)
        ASSERT_TRUE(allEcho()) << "round " << round;
    ASSERT_EQ(process.state(), QProcess::Running);

    for (const int client : idle) {
        const linger hard { 1, 0 };
        setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(client);
    }
    const int late = connectWhenListening(busyPort);
    ASSERT_GE(late, 0);
    EXPECT_TRUE(echoes(late, chunk));
    ::close(late);
    ASSERT_TRUE(allEcho());

    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    for (const int client : busy)
        ::close(client);
}

// The program relaying one mapping to an echoing target, and a client
// connected through it.
class ProgramSignalTest : public ::testing::Test {
protected:
    // `ignoring`: a signal the program starts with ignored.
    void start(int ignoring = 0)
    {
        m_port = unusedLoopbackPort();
        m_program = std::make_unique<RunningProgram>(m_port, m_target.port(), ignoring);
        ASSERT_TRUE(m_program->started());
        m_client = connectWhenListening(m_port);
        ASSERT_GE(m_client, 0);
    }
    void TearDown() override
    {
        if (m_client >= 0)
            ::close(m_client);
        m_program.reset();
    }

    EchoTarget m_target;
    std::uint16_t m_port = 0;
    std::unique_ptr<RunningProgram> m_program;
    int m_client = -1;
};

// A terminal that closes sends SIGHUP: the program ends by its one normal
// path, its listener and relayed connections closed, with exit code 0.
TEST_F(ProgramSignalTest, sigHupEndsTheProgramLikeSigTerm)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(echoes(m_client, "before the hang-up"));

    ASSERT_TRUE(m_program->send(SIGHUP));
    EXPECT_TRUE(m_program->endsWithExitCodeZero());
    EXPECT_TRUE(QTest::qWaitFor([this] { return connectionEnded(m_client); }, 5000));
    EXPECT_EQ(connectedLoopbackSocket(m_port), -1);
}

// Started under nohup, the program outlives the terminal's SIGHUP.
TEST_F(ProgramSignalTest, aSigHupIgnoredAtStartStaysIgnored)
{
    ASSERT_NO_FATAL_FAILURE(start(SIGHUP));
    ASSERT_TRUE(m_program->send(SIGHUP));
    EXPECT_TRUE(echoes(m_client, "after the hang-up"));
    EXPECT_EQ(m_program->process().state(), QProcess::Running);
    ASSERT_TRUE(m_program->send(SIGTERM));
    EXPECT_TRUE(m_program->endsWithExitCodeZero());
}

// Once the program has begun to end, further SIGTERM, SIGINT and SIGHUP
// (an impatient user, a session manager sending again) do not cut short the
// closing of its connections: the end is the normal one, exit code 0.
TEST_F(ProgramSignalTest, signalsWhileEndingDoNotKillTheProgramHalfWay)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Enough relayed pairs that closing them takes a while.
    std::vector<int> clients { m_client };
    m_client = -1;
    for (int i = 1; i < 200; ++i) {
        const int fd = connectedLoopbackSocket(m_port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_target.accepted() == 200; }, 10000)) << m_target.accepted();

    RunningProgram& program = *m_program;
    ASSERT_TRUE(program.send(SIGTERM));
    const int kEnding[] = { SIGTERM, SIGINT, SIGHUP };
    int sent = 0;
    QElapsedTimer clock;
    clock.start();
    while (sent < 200000 && clock.elapsed() < 10000 && program.send(kEnding[sent % 3]))
        ++sent;
    EXPECT_TRUE(program.endsWithExitCodeZero());
    EXPECT_GT(sent, 0);
    for (int fd : clients) {
        EXPECT_TRUE(connectionEnded(fd));
        ::close(fd);
    }
}

// SIGPIPE, even sent from outside while bytes are relayed, is no way for the
// program to die: traffic goes on, and it ends normally later.
TEST_F(ProgramSignalTest, sigPipeDuringTrafficIsIgnored)
{
    ASSERT_NO_FATAL_FAILURE(start());
    RunningProgram& program = *m_program;
    const int client = m_client;

    std::atomic<bool> stop { false };
    std::atomic<int> roundTrips { 0 };
    std::atomic<bool> broken { false };
    std::thread traffic([&] {
        const std::string chunk(16384, 'p');
        while (!stop && !broken) {
            if (echoes(client, chunk))
                ++roundTrips;
            else
                broken = true;
        }
    });
    for (int i = 0; i < 100 && !broken; ++i) {
        ASSERT_TRUE(program.send(SIGPIPE));
        const int before = roundTrips;
        EXPECT_TRUE(QTest::qWaitFor([&] { return roundTrips > before || broken; }, 5000));
    }
    stop = true;
    traffic.join();
    EXPECT_FALSE(broken);
    EXPECT_GE(roundTrips, 100);
    ASSERT_EQ(program.process().state(), QProcess::Running);

    ASSERT_TRUE(program.send(SIGTERM));
    EXPECT_TRUE(program.endsWithExitCodeZero());
}

} // namespace
