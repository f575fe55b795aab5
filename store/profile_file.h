#pragma once

#include "support/gbk_text.h"

#include <string>
#include <string_view>

// An INI (profile) file as the Windows profile functions read and write it:
// "[section]" lines and "key=value" lines, section and key names matched
// without regard to ASCII case, the first of duplicated sections or keys
// counting, a new key at the end of its section, a new section at the end of
// the file, every other line kept byte for byte. Values come back as a
// 10240-byte buffer would hold them: a longer value is cut to 10239 bytes.
//
// The file is parsed once by load(); reads and writes then work on the
// document in memory, and save() replaces the file in one atomic step.
class ProfileFile {
public:
    // A missing or unreadable file gives an empty document.
    static ProfileFile load(const std::string& path);
    static ProfileFile parse(std::string_view content);

    // The value, or `defaultValue` when the section or the key is missing.
    GbkText readKey(std::string_view section, std::string_view key, std::string_view defaultValue) const;
    // Creates the section and the key as needed, or replaces the key's value.
    void writeKey(std::string_view section, std::string_view key, std::string_view value);

    // The document as it would be written: CRLF line ends.
    std::string serialize() const;
    // Writes a temporary file beside `path`, syncs it, renames it over
    // `path` and syncs the folder: the file is always either the old or the
    // new version. Answers false (the old file intact, no temporary file
    // left) when any step fails.
    bool save(const std::string& path) const;
};
