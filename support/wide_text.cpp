/*
 * Turns UTF-16LE or code point text into GBK, folding accents into their letters on the way. Bytes
 * become code points, composedForGbk joins marks to letters, and the result passes through UTF-8
 * into gbkFromUtf8, which makes the GBK bytes. Composition has to come before that last
 * conversion, because a mark still separate there is converted as a character of its own.
 */
#include "support/wide_text.h"

#include "support/gbk_composition_table.h"

#include <algorithm>
#include <optional>
#include <string>

namespace {

constexpr char32_t kReplacement = U'?';

bool isHighSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Picks the form by range and fills it from the top bits down: U+00E9 gives 0xC0 | 3 and 0x80 |
// 0x29, so C3 A9.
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

// Needs ranges sorted by first and not overlapping: then only the range before the first one
// starting past c can hold it. A character in no range gets 0, which composedForGbk takes as a
// starter.
std::uint8_t combiningClass(char32_t c)
{
    const auto ranges = combiningClassRanges();
    auto after = std::upper_bound(
        ranges.begin(), ranges.end(), c, [](char32_t value, const CombiningClassRange& r) { return value < r.first; });
    if (after == ranges.begin() || c > std::prev(after)->last)
        return 0;
    return std::prev(after)->combiningClass;
}

// Needs the table sorted by base, then mark. lower_bound may stop at a neighbouring pair, hence
// the equality check.
std::optional<char32_t> composition(char32_t base, char32_t mark)
{
    const auto pairs = gbkCompositions();
    auto at = std::lower_bound(pairs.begin(), pairs.end(), std::pair { base, mark },
        [](const GbkComposition& k, const std::pair<char32_t, char32_t>& key) {
            return std::pair { k.base, k.mark } < key;
        });
    if (at == pairs.end() || at->base != base || at->mark != mark)
        return std::nullopt;
    return at->composed;
}

// Code points of the text; an unpaired surrogate becomes "?" here already, so
// the code-page conversion only ever sees well-formed text.
std::u32string codePoints(const Bytes& data)
{
    const size_t units = data.size() / 2;
    std::u32string out;
    out.reserve(units);
    auto unitAt = [&](size_t k) { return static_cast<char16_t>(data[2 * k] | (data[2 * k + 1] << 8)); };
    for (size_t k = 0; k < units; ++k) {
        const char16_t unit = unitAt(k);
        if (isHighSurrogate(unit) && k + 1 < units && isLowSurrogate(unitAt(k + 1))) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra ++k skips the
            // low half, which would otherwise add a "?".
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

} // namespace

std::u32string composedForGbk(std::u32string_view text)
{
    // Canonical composition without the reordering step: a mark reaches the
    // last starter when every character kept between them has a lower,
    // non-zero combining class; a second starter composes only when adjacent.
    std::u32string out;
    out.reserve(text.size());
    size_t starter = std::u32string::npos;
    std::uint8_t highestBetween = 0;
    for (char32_t c : text) {
        const std::uint8_t cls = combiningClass(c);
        if (starter != std::u32string::npos) {
            const bool adjacent = starter + 1 == out.size();
            // Take e, U+0323 (class 220), U+0301 (class 230): if the first pair has no entry, the
            // dot is kept, and 220 < 230 still lets the acute reach the e.
            if (adjacent || (cls != 0 && highestBetween < cls)) {
                if (auto composed = composition(out[starter], c)) {
                    // The mark is dropped and highestBetween stays as it was, so the composed
                    // letter can take a further mark.
                    out[starter] = *composed;
                    continue;
                }
            }
        }
        if (cls == 0) {
            starter = out.size();
            highestBetween = 0;
        } else {
            highestBetween = std::max(highestBetween, cls);
        }
        out.push_back(c);
    }
    return out;
}

GbkText gbkFromCodePoints(std::u32string_view text)
{
    std::string utf8;
    for (char32_t c : composedForGbk(text))
        appendUtf8(utf8, c);
    return gbkFromUtf8(utf8);
}

GbkText gbkFromUtf16le(const Bytes& data)
{
    GbkText text = gbkFromCodePoints(codePoints(data));
    // GBK trail bytes are never zero, so the cut cannot split a character. Without a zero, find
    // gives end() and nothing is erased.
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
    return text;
}
