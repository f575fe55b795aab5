#pragma once

#include <cstdint>
#include <span>

// The tables behind composing combining marks for GBK. The build makes them
// (tools/make_gbk_compositions) from the character database of the Unicode
// library and the system's code page 936, so they follow Unicode's canonical
// compositions rather than a list kept by hand.

struct GbkComposition {
    char32_t base;
    char32_t mark;
    char32_t composed;
};

struct CombiningClassRange {
    char32_t first;
    char32_t last;
    std::uint8_t combiningClass;
};

// Every pair that composes canonically into a character GBK has, sorted by
// base, then mark. A composed character that is itself the base of a longer
// composition (ü for ǖ) is always one GBK has too: the generator checks it, so
// composing one pair at a time never passes through a character GBK lacks.
std::span<const GbkComposition> gbkCompositions();

// The canonical combining classes other than 0, as sorted, disjoint ranges.
std::span<const CombiningClassRange> combiningClassRanges();
