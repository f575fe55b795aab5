#pragma once

#include "support/gbk_text.h"

#include <memory>

// Placeholder: the digests and the banner cipher are still to come.
class DigestRoutines {
public:
    void release() const {}
    std::unique_ptr<DigestRoutines> copy() const { return std::make_unique<DigestRoutines>(); }
    Bytes decipherFromHex(const GbkText& hex, const GbkText& key) const
    {
        (void)hex;
        (void)key;
        return {};
    }
};
