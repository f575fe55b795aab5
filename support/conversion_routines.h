#pragma once

#include <memory>

// Placeholder: the full table of conversions is still to come.
class ConversionRoutines {
public:
    void release() const {}
    std::unique_ptr<ConversionRoutines> copy() const { return std::make_unique<ConversionRoutines>(); }
};
