#include "store/profile_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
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

// The lookup form of a name, into `out`: trimmed, A-Z folded to a-z. The
// second byte of a GBK pair may be an ASCII letter (0x40-0x7E) and is part of
// a Chinese character, so it is left alone: folding it would make different
// names match.
void foldInto(std::string& out, std::string_view name)
{
    out.assign(trimmed(name));
    for (std::size_t i = 0; i < out.size();) {
        const std::size_t n = charLength(out, i);
        if (n == 1 && out[i] >= 'A' && out[i] <= 'Z')
            out[i] = static_cast<char>(out[i] - 'A' + 'a');
        i += n;
    }
}

// `text` as one profile line stores it: itself when it holds no zero byte
// and no line break, else oneLine() of it, kept in `buffer`. A rewrite of
// every mapping writes tens of thousands of keys, mostly plain ones.
std::string_view asOneLine(std::string_view text, std::string& buffer)
{
    if (std::none_of(text.begin(), text.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; }))
        return text;
    buffer = oneLine(text);
    return buffer;
}

// The lookup form of a name given by the caller, which is stored as
// oneLine() makes it. Reuses the buffer, so that reading every mapping of a
// large file allocates nothing per key.
std::string_view lookupForm(std::string& buffer, std::string_view name)
{
    const bool fitsOneLine
        = std::none_of(name.begin(), name.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; });
    if (!fitsOneLine)
        foldInto(buffer, oneLine(name));
    else
        foldInto(buffer, name);
    return buffer;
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

// Whether `raw`, folded as foldInto() does, equals `folded`.
bool sameFolded(std::string_view raw, std::string_view folded)
{
    raw = trimmed(raw);
    if (raw.size() != folded.size())
        return false;
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t n = charLength(raw, i);
        char c = raw[i];
        if (n == 1 && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != folded[i] || (n == 2 && raw[i + 1] != folded[i + 1]))
            return false;
        i += n;
    }
    return true;
}

std::uint32_t keyHash(std::int32_t section, std::string_view folded)
{
    std::uint64_t h = std::hash<std::string_view> {}(folded);
    h ^= static_cast<std::uint64_t>(section + 1) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::size_t slotsFor(std::size_t keys)
{
    std::size_t slots = 16;
    while (slots / 4 * 3 < keys + 1)
        slots *= 2;
    return slots;
}

} // namespace

ProfileFile ProfileFile::load(const std::string& path)
{
    int ignored = 0;
    return load(path, ignored);
}

ProfileFile ProfileFile::load(const std::string& path, int& readError)
{
    readError = 0;
    // Non-blocking, so that a pipe in the file's place cannot hold us up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Missing, or a file where a folder of the path should be: nothing
        // is there to lose.
        if (errno != ENOENT && errno != ENOTDIR)
            readError = errno;
        return ProfileFile {};
    }
    std::string content;
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        readError = errno;
    else if (!S_ISREG(st.st_mode))
        readError = S_ISDIR(st.st_mode) ? EISDIR : kNotARegularFile;
    else
        content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    while (readError == 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            content.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
            break;
        else if (errno != EINTR)
            readError = errno;
    }
    ::close(fd);
    if (readError != 0)
        return ProfileFile {};
    return parse(content);
}

ProfileFile ProfileFile::parse(std::string_view content)
{
    ProfileFile file;
    file.m_encoding = detectProfileEncoding(content);
    if (file.m_encoding == ProfileEncoding::Utf8WithMark)
        content.remove_prefix(kUtf8Mark.size());
    file.splitLines(content);
    file.indexLines();
    return file;
}

void ProfileFile::splitLines(std::string_view content)
{
    const bool utf8 = m_encoding != ProfileEncoding::Gbk;
    if (utf8) {
        m_fileText.assign(content);
        m_source.reserve(content.size()); // GBK takes two bytes where UTF-8 takes three
    } else {
        m_source.assign(content);
    }
    const std::string_view text = utf8 ? std::string_view(m_fileText) : std::string_view(m_source);
    m_lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);

    std::size_t lfEnds = 0, crlfEnds = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        Line line;
        line.begin = pos;
        const std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) {
            line.length = text.size() - pos;
            pos = text.size();
        } else {
            const bool crlf = lf > pos && text[lf - 1] == '\r';
            line.length = lf - pos - (crlf ? 1 : 0);
            line.end = crlf ? LineEnd::CrLf : LineEnd::Lf;
            ++(crlf ? crlfEnds : lfEnds);
            pos = lf + 1;
        }
        if (utf8) {
            // Converted line by line, so that a broken sequence can never
            // take a line end with it.
            line.fileBegin = line.begin;
            line.fileLength = line.length;
            line.begin = m_source.size();
            m_source += gbkFromUtf8(text.substr(line.fileBegin, line.fileLength));
            line.length = m_source.size() - line.begin;
        }
        const auto index = static_cast<std::int32_t>(m_lines.size());
        if (index > 0)
            m_lines.back().next = index;
        m_lines.push_back(line);
    }
    if (!m_lines.empty()) {
        m_first = 0;
        m_last = static_cast<std::int32_t>(m_lines.size()) - 1;
    }
    m_newLineEnd = lfEnds > crlfEnds ? LineEnd::Lf : LineEnd::CrLf;
}

void ProfileFile::indexLines()
{
    m_keySlots.assign(slotsFor(m_lines.size()), KeySlot {});
    // Keys before any section, or in a repeated one, belong to none.
    std::int32_t current = -1;
    std::string folded;
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        Line& line = m_lines[i];
        const auto index = static_cast<std::int32_t>(i);
        const std::string_view text = std::string_view(m_source).substr(line.begin, line.length);

        std::string_view name;
        if (sectionName(text, name)) {
            foldInto(folded, name);
            auto [it, added] = m_sectionIndex.try_emplace(folded, static_cast<std::int32_t>(m_sections.size()));
            current = added ? it->second : -1;
            if (added)
                m_sections.push_back(Section { index });
            continue;
        }
        if (isComment(text))
            continue;
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos)
            continue;
        line.valueAt = eq + 1;
        if (current < 0)
            continue;
        line.section = current;
        m_sections[static_cast<std::size_t>(current)].lastLine = index;
        foldInto(folded, text.substr(0, eq));
        const std::uint32_t hash = keyHash(current, folded);
        // The first of duplicated keys counts.
        if (findKey(current, folded, hash) < 0)
            indexKey(hash, index);
    }
}

std::string_view ProfileFile::textOf(const Line& line) const
{
    if (line.written >= 0)
        return m_written[static_cast<std::size_t>(line.written)];
    return std::string_view(m_source).substr(line.begin, line.length);
}

std::int32_t ProfileFile::findSection(std::string_view folded) const
{
    const auto it = m_sectionIndex.find(folded);
    return it == m_sectionIndex.end() ? -1 : it->second;
}

std::int32_t ProfileFile::findKey(std::int32_t section, std::string_view folded, std::uint32_t hash) const
{
    if (m_keySlots.empty())
        return -1;
    const std::size_t mask = m_keySlots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const KeySlot& slot = m_keySlots[i];
        if (slot.line < 0)
            return -1;
        if (slot.hash != hash)
            continue;
        const Line& line = m_lines[static_cast<std::size_t>(slot.line)];
        if (line.section == section && sameFolded(textOf(line).substr(0, line.valueAt - 1), folded))
            return slot.line;
    }
}

void ProfileFile::indexKey(std::uint32_t hash, std::int32_t line)
{
    if (m_keySlots.size() / 4 * 3 < m_keyCount + 1) {
        std::vector<KeySlot> old(slotsFor(m_keyCount + 1));
        old.swap(m_keySlots);
        const std::size_t mask = m_keySlots.size() - 1;
        for (const KeySlot& slot : old) {
            if (slot.line < 0)
                continue;
            std::size_t i = slot.hash & mask;
            while (m_keySlots[i].line >= 0)
                i = (i + 1) & mask;
            m_keySlots[i] = slot;
        }
    }
    const std::size_t mask = m_keySlots.size() - 1;
    std::size_t i = hash & mask;
    while (m_keySlots[i].line >= 0)
        i = (i + 1) & mask;
    m_keySlots[i] = KeySlot { hash, line };
    ++m_keyCount;
}

GbkText ProfileFile::readKey(std::string_view section, std::string_view key, std::string_view defaultValue) const
{
    thread_local std::string buffer;
    const std::int32_t found = findSection(lookupForm(buffer, section));
    if (found < 0)
        return GbkText(defaultValue);
    const std::string_view folded = lookupForm(buffer, key);
    const std::int32_t index = findKey(found, folded, keyHash(found, folded));
    if (index < 0)
        return GbkText(defaultValue);
    const Line& line = m_lines[static_cast<std::size_t>(index)];
    std::string_view value = textOf(line).substr(line.valueAt);
    value = value.substr(0, std::min(value.find('\0'), kMaxValueLength));
    return GbkText(value);
}

std::int32_t ProfileFile::addLine(std::string text, std::int32_t after)
{
    const auto index = static_cast<std::int32_t>(m_lines.size());
    Line line;
    line.written = static_cast<std::int32_t>(m_written.size());
    line.end = m_newLineEnd;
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
            previous.end = m_newLineEnd;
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
    // The line keeps its own line end, so a file never gets a second kind.
}

void ProfileFile::writeKey(std::string_view section, std::string_view key, std::string_view value)
{
    thread_local std::string sectionBuffer, keyBuffer, valueBuffer, folded;
    const std::string_view sectionText = asOneLine(section, sectionBuffer);
    const std::string_view keyText = asOneLine(key, keyBuffer);
    const std::string_view valueText = asOneLine(value, valueBuffer);
    if (!isStorableSection(sectionText) || !isStorableKey(keyText))
        return;

    foldInto(folded, sectionText);
    std::int32_t target = findSection(folded);
    if (target < 0) {
        target = static_cast<std::int32_t>(m_sections.size());
        std::string header(1, '[');
        header.append(sectionText).push_back(']');
        m_sections.push_back(Section { addLine(std::move(header), m_last) });
        m_sectionIndex.emplace(folded, target);
    }

    foldInto(folded, keyText);
    const std::uint32_t hash = keyHash(target, folded);
    const std::int32_t existing = findKey(target, folded, hash);
    if (existing >= 0) {
        // Keep the line's own spelling of the key and whatever precedes the value.
        const Line& line = m_lines[static_cast<std::size_t>(existing)];
        if (textOf(line).substr(line.valueAt) == valueText)
            return;
        std::string text(textOf(line).substr(0, line.valueAt));
        text += valueText;
        setLineText(existing, std::move(text));
        return;
    }
    Section& owner = m_sections[static_cast<std::size_t>(target)];
    std::string text(keyText);
    text += '=';
    text += valueText;
    const std::int32_t added = addLine(std::move(text), owner.lastLine);
    Line& line = m_lines[static_cast<std::size_t>(added)];
    line.valueAt = keyText.size() + 1;
    line.section = target;
    owner.lastLine = added;
    indexKey(hash, added);
}

void ProfileFile::appendLineText(std::string& out, const Line& line) const
{
    if (m_encoding == ProfileEncoding::Gbk) {
        out += textOf(line);
    } else if (line.written >= 0) {
        out += utf8FromGbk(m_written[static_cast<std::size_t>(line.written)]);
    } else {
        out += std::string_view(m_fileText).substr(line.fileBegin, line.fileLength);
    }
}

std::string ProfileFile::serialize() const
{
    std::size_t size = kUtf8Mark.size();
    for (std::int32_t i = m_first; i >= 0; i = m_lines[static_cast<std::size_t>(i)].next)
        size += textOf(m_lines[static_cast<std::size_t>(i)]).size() + 2;
    std::string out;
    out.reserve(size); // exact for GBK; a UTF-8 file's view is a little shorter than the file
    if (m_encoding == ProfileEncoding::Utf8WithMark)
        out += kUtf8Mark;
    for (std::int32_t i = m_first; i >= 0; i = m_lines[static_cast<std::size_t>(i)].next) {
        const Line& line = m_lines[static_cast<std::size_t>(i)];
        appendLineText(out, line);
        if (line.end == LineEnd::CrLf)
            out += "\r\n";
        else if (line.end == LineEnd::Lf)
            out += '\n';
    }
    return out;
}

SaveResult ProfileFile::save(const std::string& path) const
{
    return replaceFileAtomically(path, serialize());
}
