// Writes the source of the tables declared in support/gbk_composition_table.h:
// every (base, combining mark) pair that Unicode composes canonically into a
// character of code page 936, and the canonical combining classes. The build
// runs it; the pairs come from Qt's character database and the system's iconv,
// so a character GBK gains or Unicode composes differently needs no edit here.
//
//     make_gbk_compositions OUTPUT.cpp

#include <QChar>
#include <QString>

#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct Pair {
    char32_t base;
    char32_t mark;
    char32_t composed;
    bool operator<(const Pair& other) const { return std::tie(base, mark) < std::tie(other.base, other.mark); }
};

// Every character the code page holds: the single bytes and the lead/trail
// pairs of GBK's double-byte area.
std::set<char32_t> gbkCharacters()
{
    iconv_t cd = iconv_open("UTF-32LE", "CP936");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        std::perror("make_gbk_compositions: iconv_open CP936");
        return {};
    }
    std::set<char32_t> characters;
    auto take = [&](std::string bytes) {
        char32_t out[2] = {};
        char* in = bytes.data();
        size_t inLeft = bytes.size();
        char* dst = reinterpret_cast<char*>(out);
        size_t dstLeft = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &in, &inLeft, &dst, &dstLeft) != static_cast<size_t>(-1) && inLeft == 0
            && dstLeft == sizeof out - sizeof(char32_t))
            characters.insert(out[0]);
    };
    for (int byte = 0x01; byte <= 0xFF; ++byte)
        take(std::string(1, static_cast<char>(byte)));
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail != 0x7F)
                take({ static_cast<char>(lead), static_cast<char>(trail) });
        }
    }
    iconv_close(cd);
    return characters;
}

// The pair a character decomposes into canonically, when that pair also
// composes back into it (singletons and the composition exclusions do not).
std::optional<Pair> canonicalPair(char32_t c)
{
    if (QChar::decompositionTag(c) != QChar::Canonical)
        return std::nullopt;
    const std::u32string parts = QChar::decomposition(c).toStdU32String();
    if (parts.size() != 2)
        return std::nullopt;
    const std::u32string recomposed
        = QString::fromStdU32String(parts).normalized(QString::NormalizationForm_C).toStdU32String();
    if (recomposed != std::u32string(1, c))
        return std::nullopt;
    return Pair { parts[0], parts[1], c };
}

std::string hex(char32_t c)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(c));
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_gbk_compositions OUTPUT.cpp\n");
        return 2;
    }
    const std::set<char32_t> gbk = gbkCharacters();
    std::vector<Pair> pairs;
    for (char32_t c : gbk) {
        if (auto pair = canonicalPair(c))
            pairs.push_back(*pair);
    }
    // The runtime composes one pair at a time; a chain through a character
    // GBK lacks would need undoing when the chain stops short.
    for (const Pair& pair : pairs) {
        if (canonicalPair(pair.base) && !gbk.contains(pair.base)) {
            std::fprintf(stderr, "make_gbk_compositions: U+%04X composes through U+%04X, which GBK lacks\n",
                static_cast<unsigned>(pair.composed), static_cast<unsigned>(pair.base));
            return 1;
        }
    }
    if (gbk.size() < 20000 || pairs.empty()) {
        std::fprintf(stderr, "make_gbk_compositions: code page 936 not available (%zu characters)\n", gbk.size());
        return 1;
    }
    std::sort(pairs.begin(), pairs.end());

    const std::string target = argv[1];
    const std::string temporary = target + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "// Made by tools/make_gbk_compositions at build time; do not edit.\n\n"
            << "#include \"support/gbk_composition_table.h\"\n\n"
            << "namespace {\n\n"
            << "constexpr GbkComposition kCompositions[] = {\n";
        for (const Pair& pair : pairs)
            out << "    { " << hex(pair.base) << ", " << hex(pair.mark) << ", " << hex(pair.composed) << " },\n";
        out << "};\n\n"
            << "constexpr CombiningClassRange kClasses[] = {\n";
        char32_t first = 0;
        int current = 0;
        for (char32_t c = 0; c <= 0x110000; ++c) {
            const int cls = c < 0x110000 ? QChar::combiningClass(c) : 0;
            if (cls == current)
                continue;
            if (current != 0)
                out << "    { " << hex(first) << ", " << hex(c - 1) << ", " << current << " },\n";
            first = c;
            current = cls;
        }
        out << "};\n\n"
            << "} // namespace\n\n"
            << "std::span<const GbkComposition> gbkCompositions()\n{\n    return kCompositions;\n}\n\n"
            << "std::span<const CombiningClassRange> combiningClassRanges()\n{\n    return kClasses;\n}\n";
        if (!out.flush()) {
            std::fprintf(stderr, "make_gbk_compositions: cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        std::perror("make_gbk_compositions: rename");
        return 1;
    }
    return 0;
}
