/*
 * Checks how mapping settings travel between records and the text of a profile file, mostly in
 * memory. Small builders make the settings and the exact bytes expected for them; tests parse such
 * text and compare the mappings read, or write mappings and compare the serialized bytes. The
 * count and the numbered keys sit in separate sections, and the count alone decides how many
 * mappings are read. Many tests therefore set the two against each other: too few keys, too many,
 * or stale ones.
 */
#include "store/config_file.h"
#include "store/mapping_table.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace std::string_literals;

MappingSettings settings(const std::string& n)
{
    return MappingSettings { "10.0.0." + n, "80" + n, "192.168.0." + n, "90" + n, gbk("备注") + n, gbk("真"), n };
}

// What a counted mapping reads as when none of its keys exist. An absent key gives this text,
// while a key present with no value gives an empty string.
MappingSettings allFailed()
{
    const GbkText f = gbk("读取失败");
    return MappingSettings { f, f, f, f, f, f, f };
}

// The seven lines of mapping n as the layout writes them.
std::string keyLines(int number, const MappingSettings& s)
{
    const std::string n = std::to_string(number);
    // The limit line comes before the auto-start line here, although the struct's initializers
    // hold them the other way round.
    return gbk("输入地址") + n + "=" + s.inputAddress + "\r\n" + gbk("输入端口") + n + "=" + s.inputPort + "\r\n"
        + gbk("输出地址") + n + "=" + s.outputAddress + "\r\n" + gbk("输出端口") + n + "=" + s.outputPort + "\r\n"
        + gbk("映射备注") + n + "=" + s.remark + "\r\n" + gbk("同IP限制") + n + "=" + s.sameIpLimit + "\r\n"
        + gbk("自动启动") + n + "=" + s.autoStart + "\r\n";
}

// The count is taken as text so that malformed ones such as "abc" or "2.9" can be written too.
std::string countLines(const std::string& count)
{
    return gbk("[映射数量]\r\n映射总数=") + count + "\r\n";
}

const std::string kList = gbk("[映射列表]\r\n");

// Changes only the first match, so it suits the lines of a single mapping; without a match,
// replace would throw on npos.
std::string lowerIp(std::string lines)
{
    const std::string upper = gbk("同IP限制"), lower = gbk("同ip限制");
    lines.replace(lines.find(upper), upper.size(), lower);
    return lines;
}

void expectSame(
    const std::vector<MappingSettings>& actual, const std::vector<MappingSettings>& expected, const char* name)
{
    // A fatal assertion leaves only this helper, which keeps the loop from indexing past the
    // shorter vector; the calling test goes on with its next case.
    ASSERT_EQ(actual.size(), expected.size()) << name;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const MappingSettings& a = actual[i];
        const MappingSettings& e = expected[i];
        EXPECT_EQ(a.inputAddress, e.inputAddress) << name << " #" << i + 1;
        EXPECT_EQ(a.inputPort, e.inputPort) << name << " #" << i + 1;
        EXPECT_EQ(a.outputAddress, e.outputAddress) << name << " #" << i + 1;
        EXPECT_EQ(a.outputPort, e.outputPort) << name << " #" << i + 1;
        // Compared as a bool so that a mismatch prints the size instead of a remark of ten
        // thousand bytes.
        EXPECT_TRUE(a.remark == e.remark) << name << " #" << i + 1 << ": " << a.remark.size() << " bytes";
        EXPECT_EQ(a.autoStart, e.autoStart) << name << " #" << i + 1;
        EXPECT_EQ(a.sameIpLimit, e.sameIpLimit) << name << " #" << i + 1;
    }
}

TEST(ConfigFileTest, loadScenariosReadTheMappingsTheCountNames)
{
    const MappingSettings one = settings("1"), two = settings("2"), three = settings("3");
    const std::string threeMappings = kList + keyLines(1, one) + keyLines(2, two) + keyLines(3, three);
    MappingSettings withoutPort = two;
    withoutPort.outputPort = gbk("读取失败");
    std::string keysWithoutPort = keyLines(2, two);
    // Erases the whole line with its CRLF. In GBK that is 8 bytes of key name, 2 for "2=", 3 for
    // "902" and 2 for the line end, 15 in all.
    keysWithoutPort.erase(keysWithoutPort.find(gbk("输出端口2")), (gbk("输出端口2=") + two.outputPort + "\r\n").size());
    MappingSettings empty { "", "", "", "", "", "", "" };
    MappingSettings longRemark = one;
    longRemark.remark = std::string(10240 + 50, 'r');
    MappingSettings cutRemark = longRemark;
    // A value of 10290 bytes comes back as its first 10239, one byte below 10240.
    cutRemark.remark.resize(10239);
    MappingSettings oddBytes = one;
    oddBytes.remark = "\x81\x20\xFF\xFE\x80"; // not valid GBK, kept as bytes
    MappingSettings withNul = one;
    // The s suffix keeps all five bytes; a plain literal would end at the NUL and the case would
    // test nothing.
    withNul.remark = "ab\0cd"s;
    MappingSettings nulCut = one;
    nulCut.remark = "ab";

    struct Case {
        const char* name;
        std::string content;
        std::vector<MappingSettings> expected;
    };
    // Fractions are dropped, so 2.9 reads two mappings, and a negative, empty or non-numeric count
    // reads none. A count of 3 with keys for mapping 1 alone still gives three entries, the last
    // two filled with the failure text.
    const Case cases[] = {
        { "no file at all", "", {} },
        { "a count of 2 with keys for 1 to 3", countLines("2") + threeMappings, { one, two } },
        { "a count of 2.9", countLines("2.9") + threeMappings, { one, two } },
        { "a negative count", countLines("-1") + threeMappings, {} },
        { "a count without digits", countLines("abc") + threeMappings, {} },
        { "an empty count", countLines("") + threeMappings, {} },
        { "no count section", threeMappings, {} },
        { "a count above the mappings present", countLines("3") + kList + keyLines(1, one),
            { one, allFailed(), allFailed() } },
        { "a missing key", countLines("2") + kList + keyLines(1, one) + keysWithoutPort, { one, withoutPort } },
        { "empty values", countLines("1") + kList + keyLines(1, empty), { empty } },
        { "duplicated sections and keys: the first counts",
            countLines("1") + countLines("3") + kList + keyLines(1, one) + keyLines(1, two) + kList
                + keyLines(1, three),
            { one } },
        { "a key name in another ASCII case", countLines("1") + kList + lowerIp(keyLines(1, one)), { one } },
        { "a value over 10240 bytes", countLines("1") + kList + keyLines(1, longRemark), { cutRemark } },
        { "invalid GBK", countLines("1") + kList + keyLines(1, oddBytes), { oddBytes } },
        { "a NUL byte in a value", countLines("1") + kList + keyLines(1, withNul), { nulCut } },
        { "LF line ends", gbk("[映射数量]\n映射总数=1\n[映射列表]\n输入地址1=a\n"),
            { MappingSettings { "a", allFailed().inputPort, allFailed().outputAddress, allFailed().outputPort,
                allFailed().remark, allFailed().autoStart, allFailed().sameIpLimit } } },
    };
    for (const Case& c : cases)
        expectSame(readMappingSettings(ProfileFile::parse(c.content)), c.expected, c.name);
}

TEST(ConfigFileTest, aCorruptCountIsBoundedSoItCannotExhaustMemory)
{
    // All four must end at the same size, the largest allowed. "1e30" also shows that the exponent
    // is honoured, since stopping at the 1 would give a single mapping.
    const std::string counts[] = { "999999999999", "10001", "1e30", "10000" };
    for (const std::string& count : counts) {
        const auto mappings = readMappingSettings(ProfileFile::parse(countLines(count)));
        ASSERT_EQ(mappings.size(), static_cast<std::size_t>(kMaxMappingCount)) << count;
        EXPECT_EQ(mappings.back().inputAddress, gbk("读取失败")) << count;
    }
}

TEST(ConfigFileTest, theFirstAddWritesTheCountBeforeTheSevenKeysInTheirOrder)
{
    ProfileFile file;
    const MappingSettings one = settings("1");
    writeMappingCount(file, 1);
    writeMappingKeys(file, 1, one);
    EXPECT_EQ(file.serialize(), countLines("1") + kList + keyLines(1, one));
    expectSame(readMappingSettings(file), { one }, "after the first Add");
}

TEST(ConfigFileTest, rewriteAfterARemovalRenumbersAndLeavesHigherKeys)
{
    const MappingSettings one = settings("1"), two = settings("2"), three = settings("3");
    ProfileFile file = ProfileFile::parse(
        countLines("3") + kList + keyLines(1, one) + keyLines(2, two) + keyLines(3, three) + gbk("; 用户的注释\r\n"));

    // Mapping three moves to number 2, and its old keys under number 3 stay in the text. The new
    // count of 2 hides them from the reader.
    rewriteAllMappings(file, { one, three });

    EXPECT_EQ(file.serialize(),
        countLines("2") + kList + keyLines(1, one) + keyLines(2, three) + keyLines(3, three) + gbk("; 用户的注释\r\n"));
    expectSame(readMappingSettings(file), { one, three }, "after the rewrite");

    // A following Add writes number 3 again and so replaces the old keys.
    writeMappingCount(file, 3);
    // The old keys must be overwritten in place: with duplicates the first one counts, so appended
    // keys would lose to the stale ones.
    writeMappingKeys(file, 3, two);
    expectSame(readMappingSettings(file), { one, three, two }, "after the next Add");
}

TEST(ConfigFileTest, settingsAsTypedReadBackTheSameAfterASave)
{
    // Outer spaces and characters with a meaning in the format (=, [, ;) must survive as part of
    // the value.
    const MappingSettings typed { " 10.0.0.1 ", "=80", "[host]", ";90", gbk("中文 备注 "), gbk("假"), "" };
    MappingSettings withBreak = typed;
    withBreak.remark = "line\r\nbreak";
    ProfileFile file;
    writeMappingCount(file, 2);
    writeMappingKeys(file, 1, typed);
    writeMappingKeys(file, 2, withBreak);

    // CR and LF each become one space, hence two between the words; written raw, they would split
    // the value over two lines.
    MappingSettings stored = withBreak;
    stored.remark = "line  break";
    expectSame(readMappingSettings(ProfileFile::parse(file.serialize())), { typed, stored }, "reloaded");
}

TEST(ConfigFileTest, setSettingsReplacesTheTextsAndKeepsTheCounters)
{
    MappingRecord record;
    record.totalConnections = 7;
    // Too large for 32 bits, so a narrowed counter would show.
    record.bytesFromClients = 1234567890123;
    const MappingSettings s = settings("4");
    record.setSettings(s);
    EXPECT_EQ(record.totalConnections, 7);
    EXPECT_EQ(record.bytesFromClients, 1234567890123);
    expectSame(std::vector<MappingSettings> { record.settings() }, { s }, "round trip");
}

TEST(ConfigFileTest, theFileLivesBesideTheProgram)
{
    EXPECT_EQ(configFilePathFor("/opt/portmap"), "/opt/portmap/PortMap.ini");
    // Trailing slashes collapse into one separator, and the root folder alone must not yield a
    // double slash.
    EXPECT_EQ(configFilePathFor("/opt/portmap//"), "/opt/portmap/PortMap.ini");
    EXPECT_EQ(configFilePathFor("/"), "/PortMap.ini");
}

// The example a user copies beside the program is what the program itself
// would write: GBK, CRLF, the count first, seven keys per mapping in order.
TEST(ConfigFileTest, theExampleFileIsWhatTheProgramWrites)
{
    // Found from this source file's compiled-in path, so the source tree must still be in place
    // when the test runs.
    const std::string path = std::filesystem::path(__FILE__).parent_path() / "../../docs/example-PortMap.ini";
    const ProfileFile example = ProfileFile::load(path);
    EXPECT_EQ(example.encoding(), ProfileEncoding::Gbk);
    const std::vector<MappingSettings> mappings = readMappingSettings(example);
    ASSERT_EQ(mappings.size(), 5u);
    EXPECT_EQ(mappings[1].remark, gbk("远程桌面"));
    EXPECT_TRUE(mappings[0].startsAutomatically());

    // Starts from an empty profile, so anything in the example beyond the count and the mapping
    // keys, even a comment, makes the comparison fail.
    ProfileFile written;
    rewriteAllMappings(written, mappings);
    EXPECT_EQ(written.serialize(), example.serialize());
}

} // namespace
