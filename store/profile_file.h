#pragma once

#include "store/atomic_file.h"
#include "store/profile_encoding.h"
#include "support/gbk_text.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// An INI (profile) file as the Windows profile functions read and write it:
// "[section]" lines and "key=value" lines, section and key names matched
// without regard to ASCII case, the first of duplicated sections or keys
// counting, a new key at the end of its section, a new section at the end of
// the file, every other line kept byte for byte. Values come back as a
// 10240-byte buffer would hold them: a longer value is cut to 10239 bytes.
// A value is everything after the first "=", blanks included, so what was
// typed with leading or trailing blanks reads back the same.
//
// The file is parsed once by load(); reads and writes then work on the
// document in memory, and save() replaces the file in one atomic step.
//
// The file keeps its encoding and its line ends. Names and values are GBK
// here whatever the file holds: a UTF-8 file (profile_encoding.h) is read
// through a GBK view of its lines, and the lines we write go back in UTF-8.
// A line we rewrite keeps its own line end, a new line takes the one most
// of the file's lines have (CRLF in a file that has none yet), and every
// line we do not change is written back byte for byte.
class ProfileFile {
public:
    // What a 10240-byte read buffer holds of a value, less its final zero.
    static constexpr std::size_t kMaxValueLength = 10239;

    // A missing file gives an empty document; so does one that cannot be
    // read, unless the caller asks why: `readError` is then 0 for a file read
    // or missing, else the errno that kept it from being read (EACCES, EIO,
    // EISDIR for a folder, kNotARegularFile for a device or a pipe).
    static ProfileFile load(const std::string& path);
    static ProfileFile load(const std::string& path, int& readError);
    static ProfileFile parse(std::string_view content);

    ProfileEncoding encoding() const { return m_encoding; }

    // The value, or `defaultValue` when the section or the key is missing.
    // Safe to call from several threads at once while no one writes.
    GbkText readKey(std::string_view section, std::string_view key, std::string_view defaultValue) const;
    // Creates the section and the key as needed, or replaces the key's value;
    // a key that already holds the value is left as it is, byte for byte.
    // A line break cannot be stored in a profile line: each CR and LF in the
    // names and the value is written as a blank, and a zero byte ends them.
    // A name that would read back as another one (a section name holding
    // "]", a key name holding "=" or starting with ";" or "[") is not written.
    void writeKey(std::string_view section, std::string_view key, std::string_view value);

    // The document as it would be written, in the file's encoding.
    std::string serialize() const;
    // Replaces the file with serialize() by replaceFileAtomically: the file
    // is always either the old or the new version, and a failed save
    // (answered with its errno) leaves the old file and no temporary file.
    SaveResult save(const std::string& path) const;

private:
    enum class LineEnd : std::uint8_t { None, Lf, CrLf };

    // The lines form a chain through `next`, so a key inserted in the middle
    // of the file never moves or renumbers the lines the index points at.
    struct Line {
        std::size_t begin = 0; // into m_source, while the line is as read
        std::size_t length = 0;
        std::size_t fileBegin = 0; // into m_fileText (UTF-8 files only)
        std::size_t fileLength = 0;
        std::size_t valueAt = 0; // of a key line: just past its first "="
        std::int32_t written = -1; // into m_written once we wrote the line
        std::int32_t next = -1;
        std::int32_t section = -1; // of a key line in a section that counts
        LineEnd end = LineEnd::None;
    };

    struct Section {
        std::int32_t lastLine = -1; // the header or the section's last key line
    };

    // Looked up by string_view, so a lookup needs no key string of its own.
    // Not noexcept on purpose: libstdc++ then keeps each node's hash, and a
    // lookup compares hashes instead of hashing every name in the bucket.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view> {}(name); }
    };

    // One open-addressing table for the keys of every section: a slot holds
    // a hash and a line, and the line's own text confirms the name, so the
    // tens of thousands of keys of a large file cost no allocation each.
    struct KeySlot {
        std::uint32_t hash = 0;
        std::int32_t line = -1;
    };

    std::string_view textOf(const Line& line) const;
    std::int32_t findSection(std::string_view folded) const;
    std::int32_t findKey(std::int32_t section, std::string_view folded, std::uint32_t hash) const;
    void indexKey(std::uint32_t hash, std::int32_t line);
    std::int32_t addLine(std::string text, std::int32_t after);
    void setLineText(std::int32_t index, std::string text);
    void splitLines(std::string_view content);
    void indexLines();
    void appendLineText(std::string& out, const Line& line) const;

    // The GBK text of the file's lines; for a UTF-8 file, their GBK view,
    // while m_fileText keeps the bytes as read (without the mark).
    std::string m_source;
    std::string m_fileText;
    ProfileEncoding m_encoding = ProfileEncoding::Gbk;
    LineEnd m_newLineEnd = LineEnd::CrLf;
    std::vector<std::string> m_written;
    std::vector<Line> m_lines;
    std::int32_t m_first = -1;
    std::int32_t m_last = -1;
    std::vector<Section> m_sections;
    std::unordered_map<std::string, std::int32_t, NameHash, std::equal_to<>> m_sectionIndex; // folded name -> first
    std::vector<KeySlot> m_keySlots; // a power of two long, at most three quarters full
    std::size_t m_keyCount = 0;
};
