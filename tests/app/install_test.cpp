/*
 * Runs the real cmake, cpack, dpkg-deb and desktop-file-validate as child processes and checks
 * what they leave behind. The fixture installs from PORTMAP_BUILD_DIR into a temporary prefix for
 * each of its tests, and those tests then look only under that prefix. The package test skips the
 * fixture and packs the same build folder by itself. The build folder must therefore be built and
 * configured for packaging before any of this runs.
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

namespace {

struct Outcome {
    // Stays -1 unless the command ends normally, so a check for 0 also fails when the command
    // never ran.
    int code = -1;
    QString output;
};

// A command's exit code and what it wrote on either stream.
Outcome run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A program that can't be started, one still running after two minutes and one that crashed
    // all end here; whatever they had written is kept for the failure message.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return { -1, process.readAll() };
    return { process.exitCode(), QString::fromLocal8Bit(process.readAll()) };
}

// A folder anyone may enter and read, as one made for another user must be.
bool openToAll(const QString& path)
{
    // QTemporaryDir makes its folder for the owner alone, so without this another user could not
    // reach anything inside it.
    return ::chmod(QFile::encodeName(path).constData(), 0755) == 0;
}

class InstallTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on a finished
    // install.
    void SetUp() override
    {
        ASSERT_TRUE(m_prefix.isValid());
        ASSERT_TRUE(openToAll(m_prefix.path()));
        const Outcome installed = run("cmake", { "--install", PORTMAP_BUILD_DIR, "--prefix", m_prefix.path() });
        ASSERT_EQ(installed.code, 0) << installed.output.toStdString();
    }

    // Only builds the path; whether something exists there is for the caller to check.
    QString installed(const char* relative) const { return QDir(m_prefix.path()).filePath(relative); }

    // Built anew with the fixture for each test, and deleted with its contents afterwards, so no
    // test sees another's changes.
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
    // Silence is required as well as exit code 0, so a mere warning fails the test too.
    EXPECT_TRUE(validated.output.trimmed().isEmpty()) << validated.output.toStdString();

    // The entry starts the installed program by its name and shows its icon.
    QSettings desktop(entry, QSettings::IniFormat);
    desktop.beginGroup("Desktop Entry");
    // Both values are compared with bare names: bin/portmap gives "portmap", and portmap.svg
    // without its suffix gives "portmap". A full path or an added argument would fail.
    EXPECT_EQ(desktop.value("Exec").toString(), program.fileName());
    EXPECT_EQ(desktop.value("Icon").toString(), QFileInfo(icon).completeBaseName());
    for (const char* key : { "Name", "Name[zh_CN]", "Comment", "Comment[zh_CN]" })
        EXPECT_FALSE(desktop.value(key).toString().isEmpty()) << key;
    EXPECT_TRUE(desktop.value("Name[zh_CN]").toString().contains(QString::fromUtf8("端口映射"))) << "read as UTF-8";
    EXPECT_TRUE(desktop.value("Categories").toString().split(';').contains("Network"));

    QFile svg(icon);
    ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&svg);
    ASSERT_TRUE(xml.readNextStartElement()) << xml.errorString().toStdString();
    EXPECT_EQ(xml.name(), QStringLiteral("svg"));
    // Reading on to the end makes the parser see the whole file; a fault after the root tag would
    // otherwise go unnoticed. An error also ends the loop, as atEnd() is then true.
    while (!xml.atEnd())
        xml.readNext();
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
}

// Installed in a folder of the system, the program may not write beside
// itself: run as an ordinary user, it reads its mappings from the user's
// configuration folder and starts them, and leaves its own folder alone.
TEST_F(InstallTest, theInstalledProgramKeepsItsSettingsInTheUsersConfigurationFolder)
{
    QTemporaryDir configHome;
    ASSERT_TRUE(configHome.isValid());
    ASSERT_TRUE(openToAll(configHome.path()));
    ASSERT_TRUE(QDir(configHome.path()).mkdir("portmap"));
    const QString folder = QDir(configHome.path()).filePath("portmap");
    // The mode given by mkdir depends on the umask, so it is set outright.
    ASSERT_TRUE(openToAll(folder));
    const std::uint16_t port = unusedLoopbackPort();
    // The profile is written as GBK bytes with one mapping, whose automatic start is on: the port
    // must open without anyone pressing a button.
    const std::string profile = gbk("[映射数量]\r\n映射总数=1\r\n[映射列表]\r\n输入地址1=127.0.0.1\r\n输入端口1=")
        + std::to_string(port) + gbk("\r\n输出地址1=127.0.0.1\r\n输出端口1=9\r\n映射备注1=装好的\r\n自动启动1=真\r\n");
    QFile file(QDir(folder).filePath("PortMap.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(profile.data(), static_cast<qint64>(profile.size()));
    // Closing flushes the buffered bytes, so the program started below finds the complete profile.
    file.close();
    const QString bin = installed("bin");
    // Not writable for its user: read-only for an ordinary user, and for root
    // the program runs as nobody.
    ASSERT_EQ(::chmod(QFile::encodeName(bin).constData(), 0555), 0);

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // HOME is redirected along with XDG_CONFIG_HOME, which keeps the real user's settings out of
    // the test whichever of the two is consulted.
    environment.insert("XDG_CONFIG_HOME", configHome.path());
    environment.insert("HOME", configHome.path());
    process.setProcessEnvironment(environment);
    if (::geteuid() == 0) {
        // Runs in the child between fork and exec. The order matters: once setuid has given up
        // root, the groups could no longer be changed. On failure _exit leaves at once, without
        // running the exit handlers copied from the test process.
        process.setChildProcessModifier([] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(120);
        });
    }
    process.start(QDir(bin).filePath("portmap"), {});
    ASSERT_TRUE(process.waitForStarted(10000));
    const bool listening
        = QTest::qWaitFor([port] { return probeConnect("127.0.0.1", port, std::chrono::milliseconds(500)); }, 10000);
    EXPECT_TRUE(listening) << process.readAllStandardError().toStdString();
    if (process.state() == QProcess::Running)
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(10000));
    // An unhandled SIGTERM would count as a crash exit, so this requires the program to catch the
    // signal and shut down in order.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    // Any file the program had written beside itself would show up in this list. Write permission
    // is then restored so that an ordinary user's temporary folder can be deleted.
    EXPECT_EQ(QDir(bin).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList { "portmap" });
    ::chmod(QFile::encodeName(bin).constData(), 0755);
}

// The Debian package holds what the install puts in place, under /usr, and
// names the packages the program needs.
TEST(PackageTest, theDebianPackageHoldsTheInstalledFilesAndNamesItsDependencies)
{
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const Outcome packed = run(
        "cpack", { "-G", "DEB", "--config", QDir(PORTMAP_BUILD_DIR).filePath("CPackConfig.cmake"), "-B", out.path() });
    ASSERT_EQ(packed.code, 0) << packed.output.toStdString();
    const QStringList debs = QDir(out.path()).entryList({ "*.deb" }, QDir::Files);
    // The output folder started empty, so a single match must be the package just made.
    ASSERT_EQ(debs.size(), 1) << packed.output.toStdString();
    const QString deb = QDir(out.path()).filePath(debs.first());

    const Outcome contents = run("dpkg-deb", { "--contents", deb });
    ASSERT_EQ(contents.code, 0) << contents.output.toStdString();
    for (const char* path : { "./usr/bin/portmap", "./usr/share/applications/portmap.desktop",
             "./usr/share/icons/hicolor/scalable/apps/portmap.svg" })
        EXPECT_TRUE(contents.output.contains(QString::fromLatin1(path))) << path;

    const Outcome depends = run("dpkg-deb", { "--field", deb, "Depends" });
    ASSERT_EQ(depends.code, 0) << depends.output.toStdString();
    // Looks for each name as a substring, so a version condition or a suffix is accepted:
    // "libqt6core6t64 (>= 6.4)" still satisfies "libqt6core6".
    for (const char* package : { "libqt6widgets6", "libqt6gui6", "libqt6core6", "libnettle8", "fonts-wqy-microhei" })
        EXPECT_TRUE(depends.output.contains(QString::fromLatin1(package))) << package;
}

} // namespace
