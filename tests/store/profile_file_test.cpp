/*
 * Pins down ProfileFile, which holds an INI text in memory: parse or load fills it, readKey and
 * writeKey work on it, serialize gives the bytes back and save puts them on disk. Whole documents
 * are compared first, since lines the program does not write must come back byte for byte. Tables
 * then fix how names match, where new lines go and which names are refused, and random documents
 * put the same rules under load. The last tests turn to the disk: links and permissions, paths
 * that cannot be written, a size limit and a kill during a save.
 */
#include "store/profile_file.h"
#include "testing/forked_child.h"
#include "testing/test_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::string_literals;

const std::string kFixtures = std::filesystem::path(__FILE__).parent_path() / "fixtures";

// Two GBK characters whose second bytes are the ASCII letters "A" and "a"
// (癆, 癮), and one whose second byte is "]" (癩).
const std::string kTrailUpperA = "\xB0\x41";
// B0 41 and B0 61 differ only in the bit that separates ASCII upper and lower case, so folding
// case byte by byte would merge two different characters into one name.
const std::string kTrailLowerA = "\xB0\x61";
// A search for "]" that does not skip whole characters would end the header "[" B0 5D "]" one byte
// early, after B0.
const std::string kTrailBracket = "\xB0\x5D";

TEST(ProfileFileTest, windowsLayoutFileLoadsUnchangedAndKeepsItsLayout)
{
    const std::string original = readWholeFile(kFixtures + "/windows_layout.ini");
    ASSERT_FALSE(original.empty());
    TestFolder folder;
    const std::string path = folder.path("PortMap.ini");
    // Works on a copy, because save below would otherwise change the fixture itself.
    writeWholeFile(path, original);

    ProfileFile file = ProfileFile::load(path);
    EXPECT_EQ(file.serialize(), original);
    EXPECT_EQ(file.readKey(gbk("映射数量"), gbk("映射总数"), "0"), "2");
    EXPECT_EQ(file.readKey(gbk("映射列表"), gbk("映射备注2"), ""), gbk("远程桌面"));
    // A key that is present with nothing after its "=" reads as empty; the default is only for
    // keys that are absent.
    EXPECT_EQ(file.readKey(gbk("映射列表"), gbk("同IP限制1"), "default"), "");

    // What an Add of a third mapping and an edit of the first one write.
    file.writeKey(gbk("映射数量"), gbk("映射总数"), "3");
    file.writeKey(gbk("映射列表"), gbk("映射备注1"), gbk("新备注"));
    file.writeKey(gbk("映射列表"), gbk("输入地址3"), "0.0.0.0");
    file.writeKey(gbk("映射列表"), gbk("自动启动3"), gbk("假"));
    ASSERT_TRUE(file.save(path));

    std::string expected = original;
    // Requires the old line to be found, so a changed fixture fails here instead of leaving the
    // expectation unedited. The ASSERT leaves only this lambda.
    auto replace = [&](const std::string& from, const std::string& to) {
        const auto at = expected.find(from);
        ASSERT_NE(at, std::string::npos);
        expected.replace(at, from.size(), to);
    };
    replace(gbk("映射总数=2\r\n"), gbk("映射总数=3\r\n"));
    replace(gbk("映射备注1=网站\r\n"), gbk("映射备注1=新备注\r\n"));
    // The section written to is the last one in the file, so its two new keys are simply the new
    // end of the file.
    expected += gbk("输入地址3=0.0.0.0\r\n自动启动3=假\r\n");
    EXPECT_EQ(readWholeFile(path), expected);
}

TEST(ProfileFileTest, fileOfAnotherProgramKeepsEveryLineWeDoNotOwn)
{
    const std::string original = readWholeFile(kFixtures + "/other_program.ini");
    ASSERT_FALSE(original.empty());
    ProfileFile file = ProfileFile::parse(original);
    EXPECT_EQ(file.serialize(), original);
    // Section and key match without regard to case and the blanks around the key are ignored, but
    // the value is everything after "=", blanks included.
    EXPECT_EQ(file.readKey("settings", "theme", "?"), " dark  ");
    EXPECT_EQ(file.readKey(gbk("映射数量"), gbk("映射总数"), "0"), "1");
    EXPECT_EQ(file.readKey("Recent", "File1", "?"), "a.txt");

    file.writeKey(gbk("映射数量"), gbk("映射总数"), "2"); // an LF line, rewritten keeping its LF
    file.writeKey(gbk("映射列表"), gbk("输入端口1"), "2121"); // replaced in place
    file.writeKey(gbk("映射列表"), gbk("输出地址1"), "10.0.0.1"); // after the last key, before the junk
    file.writeKey("Recent", "File2", "b.txt"); // after a last line that had no line end
    file.writeKey(gbk("新节"), "k", "v");

    // The junk line needs the "s" suffix: as a plain literal it would end at its zero byte. The LF
    // lines keep their LF among CRLF neighbours, and "File1=a.txt", which had no line end, gains
    // one so that "File2" starts on its own line.
    const std::string expected = gbk("; 由另一个程序写的文件\r\n")
        + "[Settings]\r\nWindow=10,20,300,400\r\n  Theme = dark  \r\n\r\n" + gbk("[映射数量]\n映射总数=2\n; 注释\n\n")
        + gbk("[映射列表]\r\n输入地址1=0.0.0.0\r\n输入端口1=2121\r\n输出地址1=10.0.0.1\r\n")
        + "junk line without equals\r\n\x00\x01\xff\xfe binary\r\n"s + gbk("; 末尾的注释\r\n\r\n")
        + "[Recent]\r\nFile1=a.txt\r\nFile2=b.txt\r\n" + gbk("[新节]\r\nk=v\r\n");
    EXPECT_EQ(file.serialize(), expected);
}

TEST(ProfileFileTest, missingFileReadsDefaultsAndTheFirstSaveCreatesIt)
{
    TestFolder folder;
    const std::string path = folder.path("PortMap.ini");
    // A missing file is no error: the document is simply empty, and readers get their defaults.
    ProfileFile file = ProfileFile::load(path);
    EXPECT_EQ(file.readKey(gbk("映射数量"), gbk("映射总数"), "0"), "0");
    EXPECT_EQ(file.serialize(), "");

    file.writeKey(gbk("映射数量"), gbk("映射总数"), "1");
    file.writeKey(gbk("映射列表"), gbk("输入地址1"), "0.0.0.0");
    ASSERT_TRUE(file.save(path));
    // Sections stand in the order of their first write, and with no line to copy from the line
    // ends are CRLF.
    EXPECT_EQ(readWholeFile(path), gbk("[映射数量]\r\n映射总数=1\r\n[映射列表]\r\n输入地址1=0.0.0.0\r\n"));
    EXPECT_EQ(folder.entries(), std::set<std::string> { "PortMap.ini" });

    // A folder where the file should be reads as missing too.
    EXPECT_EQ(ProfileFile::load(folder.path()).readKey("a", "b", "none"), "none");
}

TEST(ProfileFileTest, readsNamesAndValuesAsTheProfileFunctionsDo)
{
    const std::string longValue(12000, 'x');
    const std::string content = "top=before any section\r\n"
                                "[Alpha]\r\n"
                                "Key=upper\r\n"
                                "  spaced key  =  both sides  \r\n"
                                "empty=\r\n"
                                "dup=first\r\n"
                                "dup=second\r\n"
                                ";commented=no\r\n"
                                "no equals here\r\n"
                                "eq=a=b\r\n"
                                "[alpha]\r\n"
                                "later=in a repeated section\r\n"
                                "[ Beta ]trailing\n"
                                "lf=unix\n"
                                "[Gamma\n"
                                "g=1\n"
                                "["
        + kTrailUpperA + "]\r\nk=upper trail\r\n[" + kTrailLowerA + "]\r\nk=lower trail\r\n[" + kTrailBracket
        + "]\r\nk=bracket trail\r\n[N]\r\nk" + kTrailUpperA + "=key trail\r\nnul=ab\0cd\r\nlong="s + longValue
        + "\r\nexact=" + std::string(10239, 'y') + "\r\n[\xFF\x80]\r\nbad=gbk\r\n[last]\r\nend=no line end\r";

    const ProfileFile file = ProfileFile::parse(content);
    // The limits tested below belong to readKey alone: the document itself still holds all 12000
    // bytes of "long" and what follows the zero byte in "nul".
    ASSERT_EQ(file.serialize(), content);

    struct Case {
        std::string section;
        std::string key;
        std::string expected;
    };
    // Differs from every stored value, the empty one included, so an absent key cannot pass for an
    // empty one.
    const std::string missing = "(default)";
    // Only the first section of a name is searched, so "later", under the repeated "[alpha]", is
    // missing. "[ Beta ]trailing" names Beta, as blanks inside the brackets and text after them do
    // not count. "[Gamma" lacks its bracket and is an ordinary line, so "g" still belongs to Beta.
    // A value stops at a zero byte or after 10239 bytes: "long" loses 1761 of its 12000, "exact"
    // loses none. The final CR has no LF after it and therefore stays in the value.
    const Case cases[] = {
        { "Alpha", "Key", "upper" },
        { "ALPHA", "kEY", "upper" },
        { "Alpha", "spaced key", "  both sides  " }, // names trimmed, values kept as typed
        { " alpha\t", " spaced KEY ", "  both sides  " },
        { "Alpha", "empty", "" },
        { "Alpha", "dup", "first" },
        { "Alpha", "later", missing },
        { "Alpha", ";commented", missing },
        { "Alpha", "no equals here", missing },
        { "Alpha", "eq", "a=b" },
        { "", "top", missing },
        { "beta", "lf", "unix" },
        { "Beta", "g", "1" }, // "[Gamma" is no section line
        { "Gamma", "g", missing },
        { kTrailUpperA, "k", "upper trail" },
        { kTrailLowerA, "k", "lower trail" },
        { kTrailBracket, "k", "bracket trail" },
        { "n", "K" + kTrailUpperA, "key trail" },
        { "N", "k" + kTrailLowerA, missing },
        { "N", "nul", "ab" },
        { "N", "long", std::string(10239, 'x') },
        { "N", "exact", std::string(10239, 'y') },
        { "\xFF\x80", "bad", "gbk" },
        { "last", "end", "no line end\r" },
        { "Missing", "Key", missing },
    };
    for (const Case& c : cases) {
        const GbkText value = file.readKey(c.section, c.key, missing);
        // EXPECT_EQ would print both values, up to 10239 bytes each; this form reports the length
        // and the first 40 bytes.
        EXPECT_TRUE(value == c.expected) << c.section << " / " << c.key << ": " << value.size() << " bytes, "
                                         << value.substr(0, 40);
    }
}

TEST(ProfileFileTest, writesPlaceKeysAndSectionsAsTheProfileFunctionsDo)
{
    struct Write {
        std::string section;
        std::string key;
        std::string value;
    };
    struct Case {
        const char* name;
        // The line ends here decide those of new lines: two CRLF against one LF give CRLF, and a
        // single LF with an unfinished last line gives LF. A rewritten line keeps the end it had.
        std::string before;
        // Applied in order to one document, so a later write meets the earlier ones: "S"/"K" finds
        // the "k" just added and turns v into v3 instead of adding a third key.
        std::vector<Write> writes;
        // For a replaced key only what follows "=" changes: "K = old" becomes "K =new", because
        // the blank after "=" was part of the old value and the blank before it was not.
        std::string after;
    };
    // The refused names would each come back as something else. "[a]b]" reads as section "a", and
    // "a=b=v" as key "a" with the value "b=v". " ;k" is a comment once its blank is trimmed, and
    // "[t]=v" is a section header. In "[s" B0 "]" the lead byte B0 takes the bracket as its second
    // half, so the header never closes.
    const Case cases[] = {
        { "replacing keeps the key's spelling, what precedes the value and the line end", "[s]\nK = old\nz=1\n",
            { { "S", "k", "new" } }, "[s]\nK =new\nz=1\n" },
        { "new lines of an LF file end in LF", "[s]\na=1", { { "s", "b", "2" }, { "t", "k", "v" } },
            "[s]\na=1\nb=2\n[t]\nk=v\n" },
        { "new lines take the line end most lines have", "[s]\r\na=1\nb=1\r\n", { { "s", "c", "3" } },
            "[s]\r\na=1\nb=1\r\nc=3\r\n" },
        { "a key that holds the value already stays byte for byte", "[s]\r\nk=v\nz=1\r\n", { { "s", "K", "v" } },
            "[s]\r\nk=v\nz=1\r\n" },
        { "a new key follows the section's last key, not its comments", "[s]\r\na=1\r\n; c\r\n\r\n[t]\r\n",
            { { "s", "b", "2" } }, "[s]\r\na=1\r\nb=2\r\n; c\r\n\r\n[t]\r\n" },
        { "a section without keys gets its first key under its header", "[s]\r\n; c\r\n[t]\r\nx=1\r\n",
            { { "s", "k", "v" } }, "[s]\r\nk=v\r\n; c\r\n[t]\r\nx=1\r\n" },
        { "a new section goes at the end, after a last line without line end", "[s]\r\na=1", { { "t", "k", "v" } },
            "[s]\r\na=1\r\n[t]\r\nk=v\r\n" },
        { "an empty document", "", { { "s", "k", "v" }, { "s", "k2", "v2" }, { "S", "K", "v3" } },
            "[s]\r\nk=v3\r\nk2=v2\r\n" },
        { "the first of duplicated keys is written", "[s]\r\nk=1\r\nk=2\r\n", { { "s", "K", "3" } },
            "[s]\r\nk=3\r\nk=2\r\n" },
        { "the first of duplicated sections is written", "[s]\r\na=1\r\n[t]\r\n[S]\r\nb=1\r\n", { { "s", "b", "2" } },
            "[s]\r\na=1\r\nb=2\r\n[t]\r\n[S]\r\nb=1\r\n" },
        { "keys before any section belong to none", "k=top\r\n", { { "s", "k", "v" } }, "k=top\r\n[s]\r\nk=v\r\n" },
        { "line breaks in names and values become blanks", "", { { "s\r\n", "k\n", "a\r\nb" } },
            "[s  ]\r\nk =a  b\r\n" },
        { "a value ends at a zero byte", "", { { "s", "k", "a\0b"s } }, "[s]\r\nk=a\r\n" },
        { "names that would read back as others are not written", "[s]\r\n",
            { { "a]b", "k", "v" }, { "s\xB0", "k", "v" }, { "s", "a=b", "v" }, { "s", " ;k", "v" },
                { "s", "[t]", "v" } },
            "[s]\r\n" },
        { "GBK names that differ in a trail byte stay apart", "",
            { { kTrailUpperA, "k", "1" }, { kTrailLowerA, "k", "2" } },
            "[" + kTrailUpperA + "]\r\nk=1\r\n[" + kTrailLowerA + "]\r\nk=2\r\n" },
    };
    for (const Case& c : cases) {
        ProfileFile file = ProfileFile::parse(c.before);
        for (const Write& w : c.writes)
            file.writeKey(w.section, w.key, w.value);
        EXPECT_EQ(file.serialize(), c.after) << c.name;

        // What was written reads back the same, from memory and after a reload.
        const ProfileFile reloaded = ProfileFile::parse(file.serialize());
        // The reload is compared with memory, not with w.value, because the two may rightly
        // differ: a name may be refused, a value cut at a zero byte, or a key overwritten by a
        // later write of the same case.
        for (const Write& w : c.writes)
            EXPECT_EQ(reloaded.readKey(w.section, w.key, "?"), file.readKey(w.section, w.key, "?")) << c.name;
    }
}

TEST(ProfileFileTest, valuesAsTypedReadBackTheSameAfterAReload)
{
    // "[not a section]" and ";x" are harmless as values because they follow "k5=" and "k6=" and so
    // never start a line. 10239 bytes is the longest value that reads back whole.
    const std::string values[] = { "", " leading", "trailing ", "  both  ", "a=b=c", "[not a section]", ";x",
        gbk("中文 备注"), "\t", std::string(10239, 'v') };
    ProfileFile file;
    for (std::size_t i = 0; i < std::size(values); ++i)
        file.writeKey("s", "k" + std::to_string(i), values[i]);
    const ProfileFile reloaded = ProfileFile::parse(file.serialize());
    for (std::size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(reloaded.readKey("s", "k" + std::to_string(i), "?"), values[i]) << i;
}

// Documents of random bytes drawn from the ones that matter to the parser:
// nothing crashes, an untouched document comes back byte for byte, and a
// written key reads back, also after a reload.
TEST(ProfileFileTest, randomDocumentsSurviveParseAndWrite)
{
    // The "s" suffix keeps the zero byte and all that follows it. B0 and 81 can begin a GBK
    // character, so brackets, equals signs and line ends often land right behind half a character.
    const std::string alphabet = "[]=; \t\r\n\0aAkK\xB0\x41\x5D\x81\xFF"s;
    // The fixed seed brings a failing round back on the next run of the same build.
    std::mt19937 random(12345);
    // Both bounds are inclusive, hence size - 1 for the last index.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 120);
    // "a" and "A" name the same section or key, and the empty name counts as a name too: it can be
    // written and must read back.
    const std::string names[] = { "a", "A", "k", "", "\xB0\x41", "\xB0\x5D" };
    for (int round = 0; round < 400; ++round) {
        std::string content;
        for (int i = length(random); i > 0; --i)
            content += alphabet[pick(random)];
        ProfileFile file = ProfileFile::parse(content);
        ASSERT_EQ(file.serialize(), content) << round;

        const std::string& section = names[static_cast<std::size_t>(round) % std::size(names)];
        // The key moves on every 7 rounds while the section moves on each round, so 7 rounds with
        // one key pass through all 6 sections, and the first 42 rounds meet all 36 pairs. Round
        // 15, for example, writes key "k" in section "".
        const std::string& key = names[static_cast<std::size_t>(round / 7) % std::size(names)];
        file.writeKey(section, key, "value");
        EXPECT_EQ(file.readKey(section, key, "?"), "value") << round;
        const ProfileFile reloaded = ProfileFile::parse(file.serialize());
        // Reads all 36 pairs, not just the one written, so a write whose text parses differently
        // after the reload shows up even under another name.
        for (const std::string& s : names)
            for (const std::string& k : names)
                ASSERT_EQ(reloaded.readKey(s, k, "?"), file.readKey(s, k, "?")) << round;
    }
}

TEST(ProfileFileTest, saveReplacesTheFileKeepingItsPermissionsAndWritesThroughALink)
{
    TestFolder folder;
    const std::string real = folder.path("real.ini");
    writeWholeFile(real, "[s]\r\nk=old\r\n");
    // chmod is not subject to the umask, so the mode checked below is exactly 0640 wherever the
    // test runs.
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    // The target is relative and is resolved from the folder that holds the link, not from the
    // working directory.
    ASSERT_EQ(::symlink("real.ini", folder.path("PortMap.ini").c_str()), 0);

    ProfileFile file = ProfileFile::load(folder.path("PortMap.ini"));
    file.writeKey("s", "k", "new");
    ASSERT_TRUE(file.save(folder.path("PortMap.ini")));

    // Renaming a new file onto the link's own path would replace the link and leave real.ini with
    // the old text; this check and the next one rule that out.
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path("PortMap.ini")));
    EXPECT_EQ(readWholeFile(real), "[s]\r\nk=new\r\n");
    struct stat st { };
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(folder.entries(), (std::set<std::string> { "PortMap.ini", "real.ini" }));
}

// Root ignores permission bits, so the cases are failures root meets too.
TEST(ProfileFileTest, saveThatCannotWriteLeavesTheOldFileAndNoTemporary)
{
    TestFolder folder;
    writeWholeFile(folder.path("plain"), "not a folder");
    std::filesystem::create_directory(folder.path("taken"));
    std::filesystem::create_directory(folder.path("taken/PortMap.ini"));
    // With a file inside, the folder could not be removed as an empty one either, so nothing can
    // make room for the save.
    writeWholeFile(folder.path("taken/PortMap.ini/inside"), "x");

    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        { "the folder's folder does not exist", folder.path("missing/deeper/PortMap.ini") },
        { "the folder is a file", folder.path("plain/PortMap.ini") },
        { "the file's place holds a folder", folder.path("taken/PortMap.ini") },
    };
    ProfileFile file;
    file.writeKey("s", "k", "v");
    // Taken before the first attempt and compared after each: save must neither create the missing
    // folders nor leave anything behind.
    const auto before = folder.entries();
    for (const Case& c : cases) {
        EXPECT_FALSE(file.save(c.path)) << c.name;
        EXPECT_EQ(folder.entries(), before) << c.name;
    }
    EXPECT_EQ(readWholeFile(folder.path("plain")), "not a folder");
    // A temporary file made beside the target would turn up here, in the folder that holds it.
    EXPECT_EQ(TestFolder::entriesOf(folder.path("taken")), std::set<std::string> { "PortMap.ini" });
    EXPECT_TRUE(std::filesystem::is_directory(folder.path("taken/PortMap.ini")));

    if (::geteuid() != 0) {
        const std::string locked = folder.path("locked");
        std::filesystem::create_directory(locked);
        writeWholeFile(locked + "/PortMap.ini", "old");
        // 0500 lets the owner list and enter the folder but not create or rename anything in it.
        ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
        EXPECT_FALSE(file.save(locked + "/PortMap.ini"));
        EXPECT_EQ(readWholeFile(locked + "/PortMap.ini"), "old");
        EXPECT_EQ(TestFolder::entriesOf(locked), std::set<std::string> { "PortMap.ini" });
    }
}

// A file-size limit makes the writes fail the way a full disk does, and root
// is held to it as well. The child carries the limit, not the test program.
TEST(ProfileFileTest, saveOnAFullDiskLeavesTheOldFileAndNoTemporary)
{
    TestFolder folder;
    const std::string path = folder.path("PortMap.ini");
    const std::string old = "[s]\r\nk=old\r\n";
    writeWholeFile(path, old);

    // The old file has 12 bytes and the new one over 100000, so the limit of 4096 is met part way
    // through writing. The error of that write must reach the caller as EFBIG.
    runWithFileSizeLimit(4096, [&] {
        ProfileFile file = ProfileFile::load(path);
        file.writeKey("s", "k", std::string(100000, 'n'));
        EXPECT_EQ(file.save(path).error, EFBIG);
    });
    EXPECT_EQ(readWholeFile(path), old);
    EXPECT_EQ(folder.entries(), std::set<std::string> { "PortMap.ini" });
}

// Version n of the file, large enough that a kill often lands inside a save.
std::string version(int n)
{
    ProfileFile file;
    // The number is stored under a key of its own, so a reader can take n from the file and
    // rebuild the whole content it ought to have.
    file.writeKey("version", "n", std::to_string(n));
    // 200 values of 1000 bytes make about 200 kB. The letter depends on n + i, so k0 is all "a" in
    // version 0 and all "b" in version 1: every line changes from one version to the next, and a
    // mixture of two matches neither.
    for (int i = 0; i < 200; ++i)
        file.writeKey("fill", "k" + std::to_string(i), std::string(1000, static_cast<char>('a' + (n + i) % 26)));
    return file.serialize();
}

TEST(ProfileFileTest, killedWhileSavingLeavesTheOldOrTheNewVersion)
{
    TestFolder folder;
    const std::string path = folder.path("PortMap.ini");
    writeWholeFile(path, version(0));
    std::mt19937 random(777);
    // Up to 20 ms, so the kill may come before the first save, during one or between two.
    std::uniform_int_distribution<int> delayMicroseconds(0, 20000);

    int lastVersion = 0;
    for (int round = 0; round < 30; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child never leaves this loop except by the kill, so it cannot run on into the rest
        // of the test.
        if (child == 0) {
            // Each save turns version n into n+1, as a run of commands would.
            for (;;) {
                // Read from disk each time, so a new child carries on from whatever version the
                // killed one left.
                const int n = std::stoi(ProfileFile::load(path).readKey("version", "n", "0")) + 1;
                ProfileFile::parse(version(n)).save(path);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is really gone; before that it could still finish a save while the
        // file is being read below.
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        const std::string content = readWholeFile(path);
        // A file without the number reads as -1, which fails the next check because lastVersion
        // starts at 0.
        const int n = std::stoi(ProfileFile::parse(content).readKey("version", "n", "-1"));
        // Equal is allowed, as the child may die before it completes a single save. A smaller
        // number would mean that a finished save was lost.
        ASSERT_GE(n, lastVersion) << "round " << round;
        // The number alone could survive in a half-written file, so the whole content is compared
        // with what that version must be.
        ASSERT_EQ(content, version(n)) << "round " << round;
        lastVersion = n;
    }
    // A killed save may leave its temporary file; it never is the file.
    for (const std::string& name : folder.entries())
        EXPECT_TRUE(name == "PortMap.ini" || name.rfind(".PortMap.ini.tmp-", 0) == 0) << name;
}

} // namespace
