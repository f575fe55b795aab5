/*
 * Checks that a profile keeps its encoding and line ends through parse, writeKey and serialize.
 * Callers pass and receive GBK texts whatever the file holds; the file's own encoding matters only
 * when bytes are read in or given back. The tests compare whole serialized contents rather than
 * single keys, so a change to a line nobody wrote shows as well.
 */
#include "store/config_file.h"
#include "store/profile_encoding.h"
#include "store/profile_file.h"
#include "testing/test_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

using namespace std::string_literals;

// Fixtures are found through the path this source was compiled from, so the source tree must still
// be there when the tests run.
const std::string kFixtures = std::filesystem::path(__FILE__).parent_path() / "fixtures";

std::string withLf(std::string text)
{
    std::string out;
    // Drops a CR only when an LF follows at once; a lone CR stays, so "a\r\nb\r" becomes "a\nb\r".
    // It works on GBK bytes too, since no GBK trail byte is below 0x40.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

TEST(ProfileEncodingTest, encodingIsToldFromTheBytes)
{
    const std::string utf8Layout = "[映射数量]\n映射总数=1\n";
    struct Case {
        const char* name;
        std::string content;
        ProfileEncoding expected;
    };
    // One bad sequence anywhere turns the whole content into GBK, unless the mark stands in front.
    // Text that reads the same both ways, such as plain ASCII or no text, is GBK as well.
    const Case cases[] = {
        { "an empty file", "", ProfileEncoding::Gbk },
        { "ASCII only", "[a]\r\nk=v\r\n", ProfileEncoding::Gbk },
        { "GBK Chinese", gbk(utf8Layout), ProfileEncoding::Gbk },
        { "UTF-8 Chinese", utf8Layout, ProfileEncoding::Utf8 },
        { "UTF-8 with its mark", "\xEF\xBB\xBF" + utf8Layout, ProfileEncoding::Utf8WithMark },
        { "only the mark", "\xEF\xBB\xBF", ProfileEncoding::Utf8WithMark },
        { "the mark before ASCII", "\xEF\xBB\xBF[a]\r\n", ProfileEncoding::Utf8WithMark },
        // C2 A1 is GBK's 隆 and UTF-8's ¡: GBK wins where both read as text.
        { "GBK that happens to be valid UTF-8", "k=\xC2\xA1\r\n", ProfileEncoding::Gbk },
        { "UTF-8 broken at the end", utf8Layout + "\xE6\x98", ProfileEncoding::Gbk },
        { "an overlong UTF-8 form", "k=\xC0\xAF\n", ProfileEncoding::Gbk },
        { "a UTF-8 surrogate", "k=\xED\xA0\x80\n", ProfileEncoding::Gbk },
        { "UTF-8 beyond Chinese", utf8Layout + "k=😀Ωé\n", ProfileEncoding::Utf8 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(detectProfileEncoding(c.content), c.expected) << c.name;
    EXPECT_EQ(gbk("隆"), "\xC2\xA1");
}

// The same file saved as GBK, as UTF-8 with and without the mark, with CRLF
// and with LF: each reads the same texts, and the same writes leave each in
// its own encoding and line ends, every line not written byte for byte.
TEST(ProfileEncodingTest, aFileKeepsItsEncodingAndLineEnds)
{
    const std::string original = readWholeFile(kFixtures + "/windows_layout.ini");
    ASSERT_FALSE(original.empty());
    // The same GBK arguments go to every variant; converting them to the file's encoding is left
    // to ProfileFile.
    const auto write = [](ProfileFile& file) {
        writeMappingCount(file, 3);
        writeMappingKeys(
            file, 3, MappingSettings { "0.0.0.0", "21", "10.0.0.3", "21", gbk("文件传输"), gbk("真"), gbk("２") });
        file.writeKey(gbk("映射列表"), gbk("映射备注1"), gbk("新备注"));
        file.writeKey(gbk("另一节"), "k", gbk("值"));
    };
    ProfileFile expected = ProfileFile::parse(original);
    const std::vector<MappingSettings> texts = readMappingSettings(expected);
    ASSERT_EQ(texts.size(), 2u);
    write(expected);
    // The GBK CRLF run sets the reference. Each variant must end up as this result passed through
    // its own saveAs, as if converting before or after the writes made no difference.
    const std::string gbkAfter = expected.serialize();

    struct Variant {
        const char* name;
        std::function<std::string(const std::string&)> saveAs; // from the GBK CRLF file
        ProfileEncoding encoding;
    };
    const Variant variants[] = {
        { "GBK, CRLF", [](const std::string& s) { return s; }, ProfileEncoding::Gbk },
        { "GBK, LF", [](const std::string& s) { return withLf(s); }, ProfileEncoding::Gbk },
        { "UTF-8, CRLF", [](const std::string& s) { return utf8FromGbk(s); }, ProfileEncoding::Utf8 },
        { "UTF-8, LF", [](const std::string& s) { return withLf(utf8FromGbk(s)); }, ProfileEncoding::Utf8 },
        { "UTF-8 with its mark, CRLF", [](const std::string& s) { return "\xEF\xBB\xBF" + utf8FromGbk(s); },
            ProfileEncoding::Utf8WithMark },
        { "UTF-8 with its mark, LF", [](const std::string& s) { return "\xEF\xBB\xBF" + withLf(utf8FromGbk(s)); },
            ProfileEncoding::Utf8WithMark },
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        ProfileFile file = ProfileFile::parse(v.saveAs(original));
        EXPECT_EQ(file.encoding(), v.encoding);
        const std::vector<MappingSettings> read = readMappingSettings(file);
        ASSERT_EQ(read.size(), texts.size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i].remark, texts[i].remark);
            EXPECT_EQ(read[i].autoStart, texts[i].autoStart);
            EXPECT_EQ(read[i].outputAddress, texts[i].outputAddress);
        }
        // Must come before the writes, as it shows that parsing alone changes nothing.
        EXPECT_EQ(file.serialize(), v.saveAs(original)) << "nothing written: the same bytes";
        write(file);
        EXPECT_EQ(file.serialize(), v.saveAs(gbkAfter));
        // Detects again from the written bytes, so the next load would take the file for the same
        // encoding.
        EXPECT_EQ(ProfileFile::parse(file.serialize()).encoding(), v.encoding);
    }
}

// What GBK cannot hold reads as "?", and the lines holding it stay as they
// are unless the program writes them.
TEST(ProfileEncodingTest, utf8BeyondGbkIsKeptOnTheLinesWeDoNotWrite)
{
    const std::string original = "[映射数量]\n映射总数=1\n[映射列表]\n映射备注1=😀笑\n输入端口1=80\n"
                                 "[其他程序]\n名字=Ωé😀\n\xEF\xBB\xBF坏=\xE6\x98\n"s;
    ProfileFile file = ProfileFile::parse(original);
    ASSERT_EQ(file.encoding(), ProfileEncoding::Gbk) << "a broken sequence: not UTF-8 throughout";

    const std::string valid = "[映射数量]\n映射总数=1\n[映射列表]\n映射备注1=😀笑\n输入端口1=80\n[其他程序]\n名字=Ωé😀\n";
    file = ProfileFile::parse(valid);
    ASSERT_EQ(file.encoding(), ProfileEncoding::Utf8);
    // The emoji takes four bytes in UTF-8 but becomes a single "?", one for each character GBK
    // lacks.
    EXPECT_EQ(file.readKey(gbk("映射列表"), gbk("映射备注1"), ""), gbk("?笑"));
    // The comparison is made with the text as read, so this write leaves the line alone. Were the
    // line rewritten, the emoji would be lost for a real question mark.
    file.writeKey(gbk("映射列表"), gbk("映射备注1"), gbk("?笑")); // the value as read: nothing to write
    file.writeKey(gbk("映射列表"), gbk("输入端口1"), "8080");
    EXPECT_EQ(
        file.serialize(), "[映射数量]\n映射总数=1\n[映射列表]\n映射备注1=😀笑\n输入端口1=8080\n[其他程序]\n名字=Ωé😀\n");

    // With the mark, a line UTF-8 cannot read is kept byte for byte too.
    const std::string marked = "\xEF\xBB\xBF[s]\r\nbad=\xFF\xFE\r\nk=1\r\n"s;
    // The mark decides the encoding even though FF FE can never occur in UTF-8. Only the line of
    // "k" is converted on writing; the bad line goes back as its original bytes.
    file = ProfileFile::parse(marked);
    ASSERT_EQ(file.encoding(), ProfileEncoding::Utf8WithMark);
    file.writeKey("s", "k", gbk("二"));
    EXPECT_EQ(file.serialize(), "\xEF\xBB\xBF[s]\r\nbad=\xFF\xFE\r\nk=二\r\n"s);
}

TEST(ProfileEncodingTest, aNewFileIsGbkWithCrlf)
{
    // With no bytes to judge from and no line end to copy, the defaults apply: GBK and CRLF.
    ProfileFile file = ProfileFile::parse("");
    writeMappingCount(file, 1);
    EXPECT_EQ(file.serialize(), gbk("[映射数量]\r\n映射总数=1\r\n"));
    EXPECT_EQ(file.encoding(), ProfileEncoding::Gbk);
}

} // namespace
