#pragma once

#include <memory>

// Placeholder: the full table of thread operations is still to come.
class ThreadHelper {
public:
    void release() const {}
    std::unique_ptr<ThreadHelper> copy() const { return std::make_unique<ThreadHelper>(); }
};
