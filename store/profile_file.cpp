#include "store/profile_file.h"

#include "store/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool isGbkLead(unsigned char c)
{
    return c >= 0x81 && c <= 0xFE;
}

bool isGbkTrail(unsigned char c)
{
    return c >= 0x40 && c <= 0xFE && c != 0x7F;
}

// Length of the character at `i`: two bytes for a GBK pair, else one.
std::size_t charLength(std::string_view text, std::size_t i)
{
    if (isGbkLead(static_cast<unsigned char>(text[i])) && i + 1 < text.size()
        && isGbkTrail(static_cast<unsigned char>(text[i + 1])))
        return 2;
    return 1;
}

std::string_view trimmed(std::string_view text)
{
    // Blanks are all below 0x40, so none of them is ever a GBK trail byte.
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The lookup form of a name: trimmed, A-Z folded to a-z. The second byte of
// a GBK pair may be an ASCII letter (0x40-0x7E) and is part of a Chinese
// character, so it is left alone: folding it would make different names
// match.
std::string foldedName(std::string_view name)
{
    name = trimmed(name);
    std::string out(name);
    for (std::size_t i = 0; i < out.size();) {
        const std::size_t n = charLength(out, i);
        if (n == 1 && out[i] >= 'A' && out[i] <= 'Z')
            out[i] = static_cast<char>(out[i] - 'A' + 'a');
        i += n;
    }
    return out;
}

// A profile line holds no line break, and the profile functions take their
// arguments as zero-terminated texts: a name or a value ends before its first
// zero byte, and each CR or LF becomes a blank so it cannot end the line
// early and turn the rest into a line of its own.
std::string oneLine(std::string_view text)
{
    text = text.substr(0, std::min(text.size(), text.find('\0')));
    std::string out(text);
    std::replace(out.begin(), out.end(), '\r', ' ');
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

// The name of a "[name]" line: from after the first "[" to the next "]" that
// is a character of its own, not the second byte of a GBK pair. False for
// any other line.
bool sectionName(std::string_view line, std::string_view& name)
{
    std::size_t i = 0;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    if (i == line.size() || line[i] != '[')
        return false;
    const std::size_t start = ++i;
    while (i < line.size()) {
        if (line[i] == ']') {
            name = line.substr(start, i - start);
            return true;
        }
        i += charLength(line, i);
    }
    return false;
}

bool isComment(std::string_view line)
{
    const std::size_t i = line.find_first_not_of(" \t\r\v\f");
    return i != std::string_view::npos && line[i] == ';';
}

// Names that a reload would read differently from how they were written,
// so the document in memory and the file would disagree: a "]" ends a
// section name, and a last byte that starts a GBK pair would swallow it.
bool isStorableSection(std::string_view name)
{
    for (std::size_t i = 0; i < name.size(); i += charLength(name, i))
        if (name[i] == ']' || (i + 1 == name.size() && isGbkLead(static_cast<unsigned char>(name[i]))))
            return false;
    return true;
}

// An "=" would end the key early; a line starting with ";" is a comment and
// one starting with "[" may be a section line.
bool isStorableKey(std::string_view name)
{
    const std::string_view key = trimmed(name);
    return key.find('=') == std::string_view::npos && (key.empty() || (key.front() != ';' && key.front() != '['));
}

} // namespace

ProfileFile ProfileFile::load(const std::string& path)
{
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ProfileFile {};
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            content.clear(); // a folder, a read error: as if missing
            break;
        }
    }
    ::close(fd);
    return parse(content);
}

ProfileFile ProfileFile::parse(std::string_view content)
{
    ProfileFile file;
    file.m_source.assign(content);
    const std::string_view source = file.m_source;
    const auto lineCount = static_cast<std::size_t>(std::count(source.begin(), source.end(), '\n')) + 1;
    file.m_lines.reserve(lineCount);

    // Keys before any section, or in a repeated one, belong to none.
    std::int32_t current = -1;
    std::size_t pos = 0;
    while (pos < source.size()) {
        Line line;
        line.begin = pos;
        const std::size_t lf = source.find('\n', pos);
        if (lf == std::string_view::npos) {
            line.length = source.size() - pos;
            pos = source.size();
        } else {
            const bool crlf = lf > pos && source[lf - 1] == '\r';
            line.length = lf - pos - (crlf ? 1 : 0);
            line.end = crlf ? LineEnd::CrLf : LineEnd::Lf;
            pos = lf + 1;
        }
        const auto index = static_cast<std::int32_t>(file.m_lines.size());
        const std::string_view text = source.substr(line.begin, line.length);

        std::string_view name;
        if (sectionName(text, name)) {
            auto [it, added]
                = file.m_sectionIndex.try_emplace(foldedName(name), static_cast<std::int32_t>(file.m_sections.size()));
            current = added ? it->second : -1;
            if (added)
                file.m_sections.push_back(Section { index, {} });
        } else if (!isComment(text)) {
            const std::size_t eq = text.find('=');
            if (eq != std::string_view::npos) {
                line.valueAt = eq + 1;
                if (current >= 0) {
                    Section& section = file.m_sections[static_cast<std::size_t>(current)];
                    section.keys.try_emplace(foldedName(text.substr(0, eq)), index);
                    section.lastLine = index;
                }
            }
        }
        if (index > 0)
            file.m_lines.back().next = index;
        file.m_lines.push_back(line);
    }
    if (!file.m_lines.empty()) {
        file.m_first = 0;
        file.m_last = static_cast<std::int32_t>(file.m_lines.size()) - 1;
    }
    return file;
}

std::string_view ProfileFile::textOf(const Line& line) const
{
    if (line.written >= 0)
        return m_written[static_cast<std::size_t>(line.written)];
    return std::string_view(m_source).substr(line.begin, line.length);
}

const ProfileFile::Section* ProfileFile::findSection(std::string_view name) const
{
    const auto it = m_sectionIndex.find(foldedName(oneLine(name)));
    return it == m_sectionIndex.end() ? nullptr : &m_sections[static_cast<std::size_t>(it->second)];
}

GbkText ProfileFile::readKey(std::string_view section, std::string_view key, std::string_view defaultValue) const
{
    const Section* found = findSection(section);
    if (!found)
        return GbkText(defaultValue);
    const auto it = found->keys.find(foldedName(oneLine(key)));
    if (it == found->keys.end())
        return GbkText(defaultValue);
    const Line& line = m_lines[static_cast<std::size_t>(it->second)];
    std::string_view value = textOf(line).substr(line.valueAt);
    value = value.substr(0, std::min(value.find('\0'), kMaxValueLength));
    return GbkText(value);
}

std::int32_t ProfileFile::addLine(std::string text, std::int32_t after)
{
    const auto index = static_cast<std::int32_t>(m_lines.size());
    Line line;
    line.written = static_cast<std::int32_t>(m_written.size());
    line.end = LineEnd::CrLf;
    m_written.push_back(std::move(text));
    if (after < 0) {
        line.next = m_first;
        m_first = index;
    } else {
        Line& previous = m_lines[static_cast<std::size_t>(after)];
        line.next = previous.next;
        previous.next = index;
        // A last line without a line end gets one, or the new line would
        // join it.
        if (previous.end == LineEnd::None)
            previous.end = LineEnd::CrLf;
    }
    if (after == m_last)
        m_last = index;
    m_lines.push_back(line);
    return index;
}

void ProfileFile::setLineText(std::int32_t index, std::string text)
{
    Line& line = m_lines[static_cast<std::size_t>(index)];
    if (line.written < 0) {
        line.written = static_cast<std::int32_t>(m_written.size());
        m_written.push_back(std::move(text));
    } else {
        m_written[static_cast<std::size_t>(line.written)] = std::move(text);
    }
    line.end = LineEnd::CrLf;
}

void ProfileFile::writeKey(std::string_view section, std::string_view key, std::string_view value)
{
    const std::string sectionText = oneLine(section);
    const std::string keyText = oneLine(key);
    const std::string valueText = oneLine(value);
    if (!isStorableSection(sectionText) || !isStorableKey(keyText))
        return;

    std::string sectionKey = foldedName(sectionText);
    auto found = m_sectionIndex.find(sectionKey);
    if (found == m_sectionIndex.end()) {
        const std::int32_t header = addLine("[" + sectionText + "]", m_last);
        found = m_sectionIndex.emplace(std::move(sectionKey), static_cast<std::int32_t>(m_sections.size())).first;
        m_sections.push_back(Section { header, {} });
    }
    Section& target = m_sections[static_cast<std::size_t>(found->second)];

    std::string foldedKey = foldedName(keyText);
    const auto existing = target.keys.find(foldedKey);
    if (existing != target.keys.end()) {
        // Keep the line's own spelling of the key and its blanks around "=".
        const Line& line = m_lines[static_cast<std::size_t>(existing->second)];
        std::string text(textOf(line).substr(0, line.valueAt));
        text += valueText;
        setLineText(existing->second, std::move(text));
        return;
    }
    const std::int32_t added = addLine(keyText + "=" + valueText, target.lastLine);
    m_lines[static_cast<std::size_t>(added)].valueAt = keyText.size() + 1;
    target.lastLine = added;
    target.keys.emplace(std::move(foldedKey), added);
}

std::string ProfileFile::serialize() const
{
    std::size_t size = 0;
    for (std::int32_t i = m_first; i >= 0; i = m_lines[static_cast<std::size_t>(i)].next)
        size += textOf(m_lines[static_cast<std::size_t>(i)]).size() + 2;
    std::string out;
    out.reserve(size);
    for (std::int32_t i = m_first; i >= 0; i = m_lines[static_cast<std::size_t>(i)].next) {
        const Line& line = m_lines[static_cast<std::size_t>(i)];
        out += textOf(line);
        if (line.end == LineEnd::CrLf)
            out += "\r\n";
        else if (line.end == LineEnd::Lf)
            out += '\n';
    }
    return out;
}

bool ProfileFile::save(const std::string& path) const
{
    return replaceFileAtomically(path, serialize());
}
