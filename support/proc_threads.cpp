#include "support/proc_threads.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A /proc entry name that is a whole decimal id.
std::optional<std::uint32_t> idFromName(std::string_view name)
{
    std::uint32_t id = 0;
    auto result = std::from_chars(name.data(), name.data() + name.size(), id);
    if (result.ec != std::errc() || result.ptr != name.data() + name.size() || id == 0)
        return std::nullopt;
    return id;
}

std::vector<std::uint32_t> idsIn(const std::string& directory)
{
    std::vector<std::uint32_t> ids;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return ids;
    while (const dirent* entry = readdir(dir)) {
        if (auto id = idFromName(entry->d_name))
            ids.push_back(*id);
    }
    closedir(dir);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The nice value, field 19 of the stat line. The command name in field 2 may
// hold blanks and parentheses, so fields are counted from its closing one.
std::optional<int> niceOf(std::uint32_t processId, std::uint32_t threadId)
{
    std::ifstream stat("/proc/" + std::to_string(processId) + "/task/" + std::to_string(threadId) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int k = 3; k <= 19; ++k) {
        if (!(fields >> field))
            return std::nullopt;
    }
    int nice = 0;
    auto result = std::from_chars(field.data(), field.data() + field.size(), nice);
    if (result.ec != std::errc())
        return std::nullopt;
    return nice;
}

// Linux has no priority classes. A normal thread has base priority 8 in the
// record's 0..31 scale; nice -20..19 moves it within 1..15.
std::int32_t basePriorityFromNice(int nice)
{
    return std::clamp(8 - nice * 7 / 20, 1, 15);
}

} // namespace

std::uint32_t currentThreadId()
{
    return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

std::uint32_t currentProcessId()
{
    return static_cast<std::uint32_t>(getpid());
}

std::optional<std::uint32_t> owningProcessOf(std::uint32_t threadId)
{
    // /proc/<tid> exists for every thread, not only for first threads,
    // although a directory listing shows only the latter.
    if (threadId == 0 || threadId > static_cast<std::uint32_t>(INT_MAX))
        return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(threadId) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Tgid:", 0) == 0) {
            std::istringstream value(line.substr(5));
            std::uint32_t processId = 0;
            if (value >> processId && processId != 0)
                return processId;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::vector<ThreadEntry> listSystemThreads()
{
    std::vector<ThreadEntry> entries;
    for (std::uint32_t processId : idsIn("/proc")) {
        for (std::uint32_t threadId : idsIn("/proc/" + std::to_string(processId) + "/task")) {
            ThreadEntry entry {};
            entry.dwSize = sizeof(ThreadEntry);
            entry.th32ThreadID = threadId;
            entry.th32OwnerProcessID = processId;
            entry.tpBasePri = basePriorityFromNice(niceOf(processId, threadId).value_or(0));
            entries.push_back(entry);
        }
    }
    return entries;
}
