/*
 * Supplies one table of typed text and expected GBK bytes, so that tests of different conversions
 * share the same composition rules. It covers marks that compose, marks that have no composition
 * and end as "?", and marks that are blocked by another one.
 */
#pragma once

#include "support/gbk_text.h"

#include <string>
#include <vector>

// Letters typed with separate combining marks, for every conversion of typed
// text to GBK: each must give the same bytes.
struct CompositionCase {
    // Stays within the BMP, since a test widens it unit by unit to code points.
    std::u16string typed;
    GbkText expected;
    const char* what;
};

inline std::vector<CompositionCase> compositionCases()
{
    // In e U+0323 U+0301 the acute (class 230) passes the dot below (class 220) and joins the e,
    // leaving the dot as "?".
    return {
        { u"\u0438\u0306", gbk("й"), "Cyrillic short i" },
        { u"\u0418\u0306", gbk("Й"), "its capital" },
        { u"\u304B\u3099", gbk("が"), "hiragana voiced mark" },
        { u"\u30CF\u309A", gbk("パ"), "katakana semi-voiced mark" },
        { u"e\u0301", gbk("é"), "Latin acute" },
        { u"u\u0308\u0304", gbk("ǖ"), "two marks, one after the other" },
        { u"=\u0338", gbk("≠"), "negated sign" },
        { u"ee\u0301x", gbk("eéx"), "only the letter before the mark" },
        { u"A\u0301", "A?", "GBK has no capital A acute" },
        { u"x\u0301", "x?", "no such composition" },
        { u"\u0301e", "?e", "mark with nothing before it" },
        { u"e\u0323\u0301", gbk("é") + "?", "past a mark of a lower class" },
        { u"e\u0301\u0301", gbk("é") + "?", "a mark of the same class blocks" },
        { u"\u304B\u0301\u3099", gbk("か") + "??", "a mark of a higher class blocks" },
        { u"\u00E9\u0101", gbk("éā"), "precomposed letters stay" },
        { u"\uF92C", "\xFD\x9C", "a compatibility ideograph keeps its own bytes" },
    };
}
