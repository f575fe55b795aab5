/*
 * Checks what ends up on a user's machine: one part installs the build tree under a temporary
 * prefix and inspects or runs the result, the other packs it as a Debian package and reads the
 * archive back. External tools such as cmake, cpack and dpkg-deb run through one blocking helper
 * that gives back exit code and output, while the installed program runs as a background process
 * that is probed over loopback ports. Those ports carry the proof of which list was read: every
 * profile written maps a port of its own, so a port that answers shows its profile was loaded. The
 * build tree must already be configured and built, since nothing here compiles it.
 */
#include "net/probe_connect.h"
#include "support/gbk_text.h"
#include "testing/loopback_address.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <vector>

namespace {

struct Outcome {
    // Stays -1 for a command that gave no exit code of its own, so comparing with 0 covers that
    // case too.
    int code = -1;
    QString output;
};

// A command's exit code and what it wrote on either stream.
Outcome run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    // Tools put their complaints on either stream; merged, they all reach the failure message in
    // the order written.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // The wait also fails when the program could not be started, so a missing tool, a crash and a
    // run beyond two minutes all come back as -1. A process still running then is killed as
    // `process` goes out of scope.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return { -1, process.readAll() };
    return { process.exitCode(), QString::fromLocal8Bit(process.readAll()) };
}

// A folder anyone may enter and read, as one made for another user must be.
bool openToAll(const QString& path)
{
    // QTemporaryDir makes its folder for the owner alone (0700), which would keep "nobody" from
    // reaching the program or its home. chmod, unlike mkdir, is not narrowed by the umask.
    return ::chmod(QFile::encodeName(path).constData(), 0755) == 0;
}

// Every test gets an install of its own, removed with the prefix, so files one test leaves in bin
// cannot reach another. A failed install ends the test before its body.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_prefix.isValid());
        ASSERT_TRUE(openToAll(m_prefix.path()));
        const Outcome installed = run("cmake", { "--install", PORTMAP_BUILD_DIR, "--prefix", m_prefix.path() });
        ASSERT_EQ(installed.code, 0) << installed.output.toStdString();
    }

    QString installed(const char* relative) const { return QDir(m_prefix.path()).filePath(relative); }

    QTemporaryDir m_prefix;
};

TEST_F(InstallTest, installPutsTheProgramItsDesktopEntryAndItsIconUnderThePrefix)
{
    const QFileInfo program(installed("bin/portmap"));
    EXPECT_TRUE(program.isFile() && program.isExecutable());
    const QString entry = installed("share/applications/portmap.desktop");
    ASSERT_TRUE(QFileInfo(entry).isFile());
    const QString icon = installed("share/icons/hicolor/scalable/apps/portmap.svg");
    ASSERT_TRUE(QFileInfo(icon).isFile());

    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    ASSERT_FALSE(validator.isEmpty()) << "desktop-file-utils is not installed (scripts/setup-deps.sh installs it)";
    const Outcome validated = run(validator, { entry });
    EXPECT_EQ(validated.code, 0) << validated.output.toStdString();
    // The validator can print warnings and still exit with 0, so silence is required as well.
    EXPECT_TRUE(validated.output.trimmed().isEmpty()) << validated.output.toStdString();

    // The entry starts the installed program by its name and shows its icon.
    QSettings desktop(entry, QSettings::IniFormat);
    desktop.beginGroup("Desktop Entry");
    EXPECT_EQ(desktop.value("Exec").toString(), program.fileName());
    // The icon is named without folder or extension: portmap.svg has to appear as "portmap".
    EXPECT_EQ(desktop.value("Icon").toString(), QFileInfo(icon).completeBaseName());
    for (const char* key : { "Name", "Name[zh_CN]", "Comment", "Comment[zh_CN]" })
        EXPECT_FALSE(desktop.value(key).toString().isEmpty()) << key;
    EXPECT_TRUE(desktop.value("Name[zh_CN]").toString().contains(QString::fromUtf8("端口映射"))) << "read as UTF-8";
    // Split first, so that "Network" has to be a whole category and not part of a longer word.
    EXPECT_TRUE(desktop.value("Categories").toString().split(';').contains("Network"));

    // Software centres read the metainfo; the manual page documents the options.
    const QString metainfo = installed("share/metainfo/com.example.portmap.metainfo.xml");
    const QString appstream = QStandardPaths::findExecutable("appstreamcli");
    ASSERT_FALSE(appstream.isEmpty()) << "appstream is not installed (scripts/setup-deps.sh installs it)";
    const Outcome checked = run(appstream, { "validate", "--no-net", metainfo });
    EXPECT_EQ(checked.code, 0) << checked.output.toStdString();
    // With `sh -c` the argument after the script becomes $0, so the path needs no quoting inside
    // the script.
    const Outcome manual = run("sh", { "-c", "gzip -dc \"$0\"", installed("share/man/man1/portmap.1.gz") });
    ASSERT_EQ(manual.code, 0) << manual.output.toStdString();
    for (const char* section : { ".SH OPTIONS", ".SH FILES", ".SH SIGNALS", ".SH \"EXIT STATUS\"", "relay\\-threads" })
        EXPECT_TRUE(manual.output.contains(QString::fromLatin1(section))) << section;

    QFile svg(icon);
    ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&svg);
    ASSERT_TRUE(xml.readNextStartElement()) << xml.errorString().toStdString();
    EXPECT_EQ(xml.name(), QStringLiteral("svg"));
    // The root element alone proves little: an error further down shows only once the reader gets
    // there. atEnd() is also true after an error, so the loop ends on a broken file.
    while (!xml.atEnd())
        xml.readNext();
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
}

// Writes a PortMap.ini of one mapping that starts automatically on
// 127.0.0.1:`port` into `folder`, made if missing and open to all.
bool writeProfile(const QString& folder, std::uint16_t port, const char* remark)
{
    if (!QDir().mkpath(folder) || !openToAll(folder))
        return false;
    // The keys and the remark are converted to GBK piece by piece; the port's digits are ASCII,
    // the same bytes in both encodings, and go in as they are.
    const std::string profile = gbk("[映射数量]\r\n映射总数=1\r\n[映射列表]\r\n输入地址1=127.0.0.1\r\n输入端口1=")
        + std::to_string(port) + gbk("\r\n输出地址1=127.0.0.1\r\n输出端口1=9\r\n映射备注1=") + gbk(remark)
        + gbk("\r\n自动启动1=真\r\n");
    QFile file(QDir(folder).filePath("PortMap.ini"));
    return file.open(QIODevice::WriteOnly) && file.write(profile.data(), static_cast<qint64>(profile.size())) > 0;
}

bool listensOn(std::uint16_t port)
{
    return probeConnect("127.0.0.1", port, std::chrono::milliseconds(500));
}

// The installed program, started with `home` as its user's home, as
// "nobody" when `asNobody`.
std::unique_ptr<QProcess> startInstalled(const QString& program, const QString& home, bool asNobody)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // If set, it would take the place of $HOME/.config and lead the program away from the profile
    // written under `home`.
    environment.remove("XDG_CONFIG_HOME");
    environment.insert("HOME", home);
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(home);
    if (asNobody) {
        // Runs in the child between fork and exec. Groups and gid go before uid, because after
        // setuid the process no longer has the right to change them. If a step fails the child
        // leaves with 120 instead of running on as root.
        process->setChildProcessModifier([] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(120);
        });
    }
    process->start(program, {});
    return process;
}

// An installed copy never reads or writes PortMap.ini beside itself, whoever
// runs it, even root, who may write there: each user's list lives in that
// user's configuration folder, and two users running it at once each see
// their own. A PortMap.ini put beside the installed program is left alone.
TEST_F(InstallTest, anInstalledCopyKeepsEachUsersListInThatUsersFolder)
{
    // Declared before `users`, so the processes are destroyed before the homes they use are
    // removed.
    QTemporaryDir homes;
    ASSERT_TRUE(homes.isValid());
    ASSERT_TRUE(openToAll(homes.path()));
    const QString bin = installed("bin");
    const std::uint16_t besidePort = unusedLoopbackPort();
    ASSERT_TRUE(writeProfile(bin, besidePort, "旁边的"));
    QFile beside(QDir(bin).filePath("PortMap.ini"));
    ASSERT_TRUE(beside.open(QIODevice::ReadOnly));
    const QByteArray besideBytes = beside.readAll();

    const bool root = ::geteuid() == 0;
    struct User {
        QString home;
        std::uint16_t port;
        bool asNobody;
        std::unique_ptr<QProcess> process;
    };
    std::vector<User> users;
    users.push_back({ QDir(homes.path()).filePath("first"), unusedLoopbackPort(), false, nullptr });
    if (root)
        users.push_back({ QDir(homes.path()).filePath("nobody"), unusedLoopbackPort(), true, nullptr });
    for (User& user : users) {
        ASSERT_TRUE(writeProfile(QDir(user.home).filePath(".config/portmap"), user.port, "自己的"));
        if (user.asNobody) {
            // The folders were made by root; the user needs to own each level to write there.
            // 65534 matches the ids the child switches to.
            for (const QString& path : { user.home, user.home + "/.config", user.home + "/.config/portmap" })
                ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        }
        user.process = startInstalled(QDir(bin).filePath("portmap"), user.home, user.asNobody);
        ASSERT_TRUE(user.process->waitForStarted(10000));
    }
    for (User& user : users) {
        SCOPED_TRACE(user.asNobody ? "nobody" : "the test's user");
        // A started process is not yet a listening one, hence the polling. All users' programs are
        // already running here, so they are tried side by side.
        EXPECT_TRUE(QTest::qWaitFor([&] { return listensOn(user.port); }, 10000))
            << user.process->readAllStandardError().toStdString();
    }
    // Asked only after the wait for the users' own ports; earlier, silence could just mean that no
    // list had been loaded yet.
    EXPECT_FALSE(listensOn(besidePort)) << "the list beside the installed program was read";
    for (User& user : users) {
        // processId() is 0 for a process that has ended, and kill(0, ...) would signal the test's
        // own process group.
        if (user.process->state() == QProcess::Running)
            ::kill(static_cast<pid_t>(user.process->processId()), SIGTERM);
        ASSERT_TRUE(user.process->waitForFinished(10000));
        // SIGTERM's default action would count as a crash, so a normal exit with 0 shows the
        // program handles the signal and shuts down by itself.
        EXPECT_EQ(user.process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(user.process->exitCode(), 0) << user.process->readAllStandardError().toStdString();
    }
    QStringList left = QDir(bin).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    // The comparison depends on order: capital "P" sorts before small "p".
    left.sort();
    EXPECT_EQ(left, (QStringList { "PortMap.ini", "portmap" }));
    beside.seek(0);
    EXPECT_EQ(beside.readAll(), besideBytes);
    // Comes last, so the checks for the first user have already run when the test is marked as
    // skipped.
    if (!root)
        GTEST_SKIP() << "not run as root: the second user (nobody) was not tried";
}

// The Debian package holds what the install puts in place, under /usr, and
// names the packages the program needs.
TEST(PackageTest, theDebianPackageHoldsTheInstalledFilesAndNamesItsDependencies)
{
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    // -B sends the package to the temporary folder, so the single .deb expected below can only
    // come from this run.
    const Outcome packed = run(
        "cpack", { "-G", "DEB", "--config", QDir(PORTMAP_BUILD_DIR).filePath("CPackConfig.cmake"), "-B", out.path() });
    ASSERT_EQ(packed.code, 0) << packed.output.toStdString();
    const QStringList debs = QDir(out.path()).entryList({ "*.deb" }, QDir::Files);
    ASSERT_EQ(debs.size(), 1) << packed.output.toStdString();
    const QString deb = QDir(out.path()).filePath(debs.first());

    const Outcome contents = run("dpkg-deb", { "--contents", deb });
    ASSERT_EQ(contents.code, 0) << contents.output.toStdString();
    for (const char* path : { "./usr/bin/portmap", "./usr/share/applications/portmap.desktop",
             "./usr/share/icons/hicolor/scalable/apps/portmap.svg", "./usr/share/doc/portmap/copyright",
             "./usr/share/doc/portmap/changelog.gz", "./usr/share/man/man1/portmap.1.gz",
             "./usr/share/metainfo/com.example.portmap.metainfo.xml", "./usr/share/portmap/installed-copy" })
        EXPECT_TRUE(contents.output.contains(QString::fromLatin1(path))) << path;

    const Outcome maintainer = run("dpkg-deb", { "--field", deb, "Maintainer" });
    EXPECT_FALSE(maintainer.output.contains("example.com")) << maintainer.output.toStdString();

    const Outcome depends = run("dpkg-deb", { "--field", deb, "Depends" });
    ASSERT_EQ(depends.code, 0) << depends.output.toStdString();
    // Matched as part of the field, so a version bound or a suffix, as in "libqt6core6t64", still
    // counts.
    for (const char* package : { "libqt6widgets6", "libqt6gui6", "libqt6core6", "libnettle8", "fonts-wqy-microhei" })
        EXPECT_TRUE(depends.output.contains(QString::fromLatin1(package))) << package;
}

} // namespace
