#include "net/probe_connect.h"
#include "support/gbk_text.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

namespace {

// Writes a PortMap.ini of one mapping that starts automatically, listening on
// 127.0.0.1:`port` once start-up is through, its bytes into `profile`;
// answers whether the file could be written.
bool writeListeningProfile(const QTemporaryDir& folder, std::uint16_t port, std::string& profile)
{
    profile = gbk("[映射数量]\r\n映射总数=1\r\n[映射列表]\r\n输入地址1=127.0.0.1\r\n输入端口1=") + std::to_string(port)
        + gbk("\r\n输出地址1=127.0.0.1\r\n输出端口1=9\r\n映射备注1=自动\r\n自动启动1=真\r\n");
    QFile file(folder.filePath("PortMap.ini"));
    return file.open(QIODevice::WriteOnly) && file.write(profile.data(), static_cast<qint64>(profile.size())) >= 0;
}

bool listensOn(std::uint16_t port)
{
    return probeConnect("127.0.0.1", port, std::chrono::milliseconds(500));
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
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(environment);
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

// The program takes no command line: options Qt would act on do nothing.
// Each of these would otherwise warn or end the program at start-up.
TEST(ProgramTest, qtCommandLineOptionsDoNothing)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString styleSheet = folder.filePath("broken.qss");
    QFile sheet(styleSheet);
    ASSERT_TRUE(sheet.open(QIODevice::WriteOnly));
    sheet.write("QWidget { color: ");
    sheet.close();

    const QStringList optionSets[] = {
        { "-stylesheet", styleSheet },
        { "-style", "no-such-style" },
        { "-platform", "no-such-platform" },
    };
    std::vector<std::unique_ptr<QTemporaryDir>> programFolders;
    std::vector<std::uint16_t> ports;
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const QStringList& options : optionSets) {
        // Each copy in a folder of its own, with a mapping of its own whose
        // listener shows that its start-up is through.
        const QTemporaryDir& programFolder = *programFolders.emplace_back(std::make_unique<QTemporaryDir>());
        ASSERT_TRUE(programFolder.isValid());
        const QString program = programFolder.filePath("portmap");
        ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(PORTMAP_BINARY), program));
        ports.push_back(unusedLoopbackPort());
        std::string profile;
        ASSERT_TRUE(writeListeningProfile(programFolder, ports.back(), profile));
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process->setProcessEnvironment(environment);
        process->start(program, options);
        ASSERT_TRUE(process->waitForStarted(10000));
        processes.push_back(std::move(process));
    }
    for (size_t i = 0; i < processes.size(); ++i) {
        QProcess& process = *processes[i];
        SCOPED_TRACE(optionSets[i].join(' ').toStdString());
        // Past the point where an option would have warned or ended it; the
        // state below tells whether it got there.
        static_cast<void>(
            QTest::qWaitFor([&] { return listensOn(ports[i]) || process.state() != QProcess::Running; }, 10000));
        // A process that has ended has no id: kill(0) would end this group.
        ASSERT_EQ(process.state(), QProcess::Running) << process.readAllStandardError().toStdString();
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        const QString said = QString::fromLocal8Bit(process.readAllStandardError());
        for (const char* word : { "stylesheet", "style override", "no-such" })
            EXPECT_FALSE(said.contains(word, Qt::CaseInsensitive)) << said.toStdString();
    }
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
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(environment);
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

} // namespace
