// The loop's debug check of its registrations.
#include "net/event_loop_impl.h"

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class Quiet final : public Pollable {
public:
    void onEvents(std::uint32_t) override { }
};

// An item deleted while its descriptor is still in the set (here: retired
// without being taken out), whose descriptor then turns readable: the next
// dispatch stops the program, naming the descriptor, instead of calling into
// freed memory.
TEST(EventLoopRegistryDeathTest, anEventForAnItemDeletedWhileRegisteredStopsTheProgram)
{
#ifdef NDEBUG
    GTEST_SKIP() << "the check is built into debug builds only";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            EventLoop loop;
            EventLoop::Impl& inside = loopInside(loop);
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
                return;
            }
            auto* item = new Quiet;
            inside.watch(ends[0], *item, EPOLLIN);
            inside.retire(*item);
            inside.dispatch(0); // deleted here, still registered
            const char byte = 1;
            if (::write(ends[1], &byte, 1) == 1) {
                inside.dispatch(0);
            }
        },
        "deleted while still registered \\(descriptor [0-9]+\\)");
}

} // namespace
