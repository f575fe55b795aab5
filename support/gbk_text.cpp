#include "support/gbk_text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// iconv descriptors carry shift state, so each thread keeps its own pair.
class Converter {
public:
    Converter(const char* to, const char* from)
        : m_cd(iconv_open(to, from))
    {
    }
    ~Converter()
    {
        if (m_cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(m_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Converts as much as possible; at an input sequence it cannot take,
    // `onInvalid` decides how many input bytes to skip and what to emit.
    template <typename OnInvalid> std::string run(std::string_view in, OnInvalid onInvalid)
    {
        std::string out;
        if (!valid())
            return std::string(in);
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        char buffer[4096];
        while (srcLeft > 0) {
            char* dst = buffer;
            size_t dstLeft = sizeof buffer;
            size_t rc = iconv(m_cd, &src, &srcLeft, &dst, &dstLeft);
            out.append(buffer, static_cast<size_t>(dst - buffer));
            if (rc != static_cast<size_t>(-1))
                continue;
            if (errno == E2BIG)
                continue;
            // EILSEQ or EINVAL (truncated at the end): skip and substitute.
            size_t skip = std::min(srcLeft, onInvalid(std::string_view(src, srcLeft), out));
            src += skip;
            srcLeft -= skip;
            iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        }
        return out;
    }

private:
    iconv_t m_cd;
};

size_t utf8SequenceLength(unsigned char lead)
{
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

} // namespace

GbkText gbkFromUtf8(std::string_view utf8)
{
    thread_local Converter toGbk("CP936", "UTF-8");
    return toGbk.run(utf8, [](std::string_view rest, std::string& out) {
        out.push_back('?');
        return std::max<size_t>(1, std::min(rest.size(), utf8SequenceLength(static_cast<unsigned char>(rest[0]))));
    });
}

GbkText gbk(std::string_view utf8)
{
    return gbkFromUtf8(utf8);
}

std::string utf8FromGbk(std::string_view gbkText)
{
    // Counters, ports and addresses are plain ASCII, the same bytes in both
    // encodings: the list's refresh converts thousands of them a second.
    if (std::all_of(gbkText.begin(), gbkText.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(gbkText);
    thread_local Converter fromGbk("UTF-8", "CP936");
    return fromGbk.run(gbkText, [](std::string_view, std::string& out) {
        out.append("\xEF\xBF\xBD");
        return size_t { 1 };
    });
}

GbkText textFromBytes(const Bytes& bytes)
{
    auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t { 0 });
    return GbkText(bytes.begin(), end);
}

Bytes bytesFromText(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}
