#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace {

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

} // namespace
