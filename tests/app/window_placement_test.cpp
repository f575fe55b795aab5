/*
 * Checks the frame position computed for one window size on screens of several sizes and origins.
 */
#include "app/window_placement.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowPlacementTest, centresTheFrameButNeverPutsItsTopLeftOffTheScreen)
{
    // Half the spare space goes before the window: (1920 - 885) / 2 = 517. With 800 wide the spare
    // is -85, so x stays at the screen's left edge. On the screen with negative origin, halves
    // round toward zero: -1082.5 gives -1082.
    const QSize window(885, 547);
    const struct {
        const char* screen;
        QRect available;
        QPoint topLeft;
    } cases[] = {
        { "large", { 0, 0, 1920, 1080 }, { 517, 266 } },
        { "800 x 600", { 0, 0, 800, 600 }, { 0, 26 } },
        { "smaller than the window both ways", { 0, 0, 640, 480 }, { 0, 0 } },
        { "a panel across the top", { 0, 32, 800, 568 }, { 0, 42 } },
        { "a second screen right of the first", { 1920, 0, 800, 600 }, { 1920, 26 } },
        { "a screen above and left of the first", { -1280, -1024, 1280, 1024 }, { -1082, -785 } },
        { "exactly the window's size", { 0, 0, 885, 547 }, { 0, 0 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(centredFrameTopLeft(window, c.available), c.topLeft) << c.screen;
}

} // namespace
