#pragma once

// Runs part of a test as a user whom permission bits hold: root reads and
// writes whatever it likes, so a test of a file it may not read or a folder
// it may not write runs that part in a forked child that first becomes
// "nobody". As another user the child simply keeps its user.

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace unprivileged_detail {

inline int failedParts()
{
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

} // namespace unprivileged_detail

// Runs `body` in the child and fails the test when it failed there; the
// child prints its own failures as they happen. `giveAway` lists paths (a
// sandbox folder and what is in it) that the child's user is to own. Start
// no thread before calling this that could hold a lock at the fork.
inline void runAsUnprivilegedUser(const std::vector<std::string>& giveAway, const std::function<void()>& body)
{
    const bool root = ::geteuid() == 0;
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (root) {
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) {
            ADD_FAILURE() << "running as root, and there is no user \"nobody\" to drop to";
            return;
        }
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    }
    for (const std::string& path : giveAway)
        if (::lchown(path.c_str(), uid, gid) != 0) {
            ADD_FAILURE() << "cannot give " << path << " to the test's user";
            return;
        }
    std::fflush(stdout);
    std::fflush(stderr);
    const int failedBefore = unprivileged_detail::failedParts();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(2);
        body();
        std::fflush(stdout);
        ::_exit(unprivileged_detail::failedParts() > failedBefore ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the part run as an unprivileged user failed (its failures are printed above)";
}
