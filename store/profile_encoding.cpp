/*
 * Classifies a profile file's bytes by elimination, from the mark to strict UTF-8 to GBK pairs.
 * detectProfileEncoding leans on the two validators, which scan from the front, stop at the first
 * byte that breaks their rule and accept empty input. No state is kept, so the calls can come in
 * any order.
 */
#include "store/profile_encoding.h"

#include <algorithm>

namespace {

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

bool inGb2312Rows(unsigned char c)
{
    return c >= 0xA1 && c <= 0xFE;
}

} // namespace

bool isValidUtf8(std::string_view content)
{
    const auto* p = reinterpret_cast<const unsigned char*>(content.data());
    const auto* end = p + content.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        int length = 0;
        unsigned char low = 0x80, high = 0xBF; // the range of the second byte
        // C0 and C1 could only start overlong two-byte forms, so they fall through to the final
        // else with stray continuation bytes and F5-FF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0; // overlong below U+0800
            else if (lead == 0xED)
                high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90; // overlong below U+10000
            else if (lead == 0xF4)
                high = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        // The length test must come first: it keeps p[1] and the loop below inside the content
        // when a sequence is cut off at the end.
        if (end - p < length || p[1] < low || p[1] > high)
            return false;
        for (int i = 2; i < length; ++i)
            if (!isContinuation(p[i]))
                return false;
        p += length;
    }
    return true;
}

bool isPlausibleGbk(std::string_view content)
{
    for (std::size_t i = 0; i < content.size(); ++i) {
        const auto c = static_cast<unsigned char>(content[i]);
        if (c < 0x80)
            continue;
        if (!inGb2312Rows(c) || i + 1 == content.size() || !inGb2312Rows(static_cast<unsigned char>(content[i + 1])))
            return false;
        // Steps over the second byte, so pairs are counted from the first high byte and an odd run
        // of high bytes fails.
        ++i;
    }
    return true;
}

ProfileEncoding detectProfileEncoding(std::string_view content)
{
    if (content.starts_with(kUtf8Mark))
        return ProfileEncoding::Utf8WithMark;
    const bool ascii
        = std::all_of(content.begin(), content.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Bytes that pass both tests count as GBK: C3 A9 is one valid UTF-8 character and also one
    // pair in the rows.
    if (ascii || !isValidUtf8(content) || isPlausibleGbk(content))
        return ProfileEncoding::Gbk;
    return ProfileEncoding::Utf8;
}
