/*
 * Gives a test its own temporary directory, plus helpers that read and write whole files. The
 * directory lives exactly as long as its TestFolder, so paths from path() go stale with the
 * object.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>

// A fresh folder per test, removed with everything in it afterwards.
class TestFolder {
public:
    TestFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "portmap-store-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, so pattern holds the real name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TestFolder()
    {
        std::error_code ignored;
        // Without owner access, remove_all could not empty a folder whose permissions a test took
        // away. The error_code overloads keep filesystem errors from throwing out of the
        // destructor.
        std::filesystem::permissions(
            m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would delete the same folder twice.
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    std::string path(const std::string& name = {}) const { return name.empty() ? m_path : m_path + "/" + name; }

    std::set<std::string> entries() const { return entriesOf(m_path); }

    static std::set<std::string> entriesOf(const std::string& folder)
    {
        std::set<std::string> names;
        // Lists one level only, and throws when the folder cannot be opened.
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

private:
    std::string m_path;
};

inline std::string readWholeFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeWholeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}
