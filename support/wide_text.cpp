#include "support/wide_text.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

struct Composition {
    char16_t base;
    char16_t mark;
    char16_t composed;
};

// The accented letters GBK carries (the pinyin letters and a few more), with
// their upper-case forms so that a code page that has them would get them too.
// ü is listed as a base as well, for the tone-marked ǖ ǘ ǚ ǜ.
constexpr std::array<Composition, 72> kCompositions = { {
    { u'a', 0x300, 0xE0 },
    { u'a', 0x301, 0xE1 },
    { u'a', 0x302, 0xE2 },
    { u'a', 0x304, 0x101 },
    { u'a', 0x308, 0xE4 },
    { u'a', 0x30C, 0x1CE },
    { u'e', 0x300, 0xE8 },
    { u'e', 0x301, 0xE9 },
    { u'e', 0x302, 0xEA },
    { u'e', 0x304, 0x113 },
    { u'e', 0x308, 0xEB },
    { u'e', 0x30C, 0x11B },
    { u'i', 0x300, 0xEC },
    { u'i', 0x301, 0xED },
    { u'i', 0x302, 0xEE },
    { u'i', 0x304, 0x12B },
    { u'i', 0x308, 0xEF },
    { u'i', 0x30C, 0x1D0 },
    { u'o', 0x300, 0xF2 },
    { u'o', 0x301, 0xF3 },
    { u'o', 0x302, 0xF4 },
    { u'o', 0x304, 0x14D },
    { u'o', 0x308, 0xF6 },
    { u'o', 0x30C, 0x1D2 },
    { u'u', 0x300, 0xF9 },
    { u'u', 0x301, 0xFA },
    { u'u', 0x302, 0xFB },
    { u'u', 0x304, 0x16B },
    { u'u', 0x308, 0xFC },
    { u'u', 0x30C, 0x1D4 },
    { 0xFC, 0x300, 0x1DC },
    { 0xFC, 0x301, 0x1D8 },
    { 0xFC, 0x304, 0x1D6 },
    { 0xFC, 0x30C, 0x1DA },
    { u'A', 0x300, 0xC0 },
    { u'A', 0x301, 0xC1 },
    { u'A', 0x302, 0xC2 },
    { u'A', 0x304, 0x100 },
    { u'A', 0x308, 0xC4 },
    { u'A', 0x30C, 0x1CD },
    { u'E', 0x300, 0xC8 },
    { u'E', 0x301, 0xC9 },
    { u'E', 0x302, 0xCA },
    { u'E', 0x304, 0x112 },
    { u'E', 0x308, 0xCB },
    { u'E', 0x30C, 0x11A },
    { u'I', 0x300, 0xCC },
    { u'I', 0x301, 0xCD },
    { u'I', 0x302, 0xCE },
    { u'I', 0x304, 0x12A },
    { u'I', 0x308, 0xCF },
    { u'I', 0x30C, 0x1CF },
    { u'O', 0x300, 0xD2 },
    { u'O', 0x301, 0xD3 },
    { u'O', 0x302, 0xD4 },
    { u'O', 0x304, 0x14C },
    { u'O', 0x308, 0xD6 },
    { u'O', 0x30C, 0x1D1 },
    { u'U', 0x300, 0xD9 },
    { u'U', 0x301, 0xDA },
    { u'U', 0x302, 0xDB },
    { u'U', 0x304, 0x16A },
    { u'U', 0x308, 0xDC },
    { u'U', 0x30C, 0x1D3 },
    { u'n', 0x300, 0x1F9 },
    { u'n', 0x301, 0x144 },
    { u'n', 0x30C, 0x148 },
    { u'm', 0x301, 0x1E3F },
    { 0x435, 0x308, 0x451 },
    { 0x415, 0x308, 0x401 },
    { u'N', 0x301, 0x143 },
    { u'N', 0x30C, 0x147 },
} };

constexpr char32_t kReplacement = U'?';

bool isHighSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool gbkHas(char32_t c)
{
    std::string utf8;
    appendUtf8(utf8, c);
    return gbkFromUtf8(utf8) != "?";
}

// Code points of the text; an unpaired surrogate becomes "?" here already, so
// the code-page conversion only ever sees well-formed text.
std::vector<char32_t> codePoints(const Bytes& data)
{
    const size_t units = data.size() / 2;
    std::vector<char32_t> out;
    out.reserve(units);
    auto unitAt = [&](size_t k) { return static_cast<char16_t>(data[2 * k] | (data[2 * k + 1] << 8)); };
    for (size_t k = 0; k < units; ++k) {
        const char16_t unit = unitAt(k);
        if (isHighSurrogate(unit) && k + 1 < units && isLowSurrogate(unitAt(k + 1))) {
            out.push_back(0x10000 + ((char32_t { unit } - 0xD800) << 10) + (char32_t { unitAt(k + 1) } - 0xDC00));
            ++k;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            out.push_back(kReplacement);
        } else {
            out.push_back(unit);
        }
    }
    return out;
}

std::vector<char32_t> composed(const std::vector<char32_t>& text)
{
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (!out.empty()) {
            auto match = std::find_if(kCompositions.begin(), kCompositions.end(),
                [&](const Composition& k) { return k.base == out.back() && k.mark == c; });
            if (match != kCompositions.end() && gbkHas(match->composed)) {
                out.back() = match->composed;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

} // namespace

GbkText gbkFromUtf16le(const Bytes& data)
{
    std::string utf8;
    for (char32_t c : composed(codePoints(data)))
        appendUtf8(utf8, c);
    GbkText text = gbkFromUtf8(utf8);
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
    return text;
}
