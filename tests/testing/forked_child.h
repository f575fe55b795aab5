#pragma once

// Runs part of a test in a forked child, for what a test must not do to the
// test program itself: drop root (root reads and writes whatever it likes,
// so a test of a file it may not read or a folder it may not write runs that
// part as "nobody"), or carry a file-size limit that fails writes as a full
// disk does.

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace forked_child_detail {

inline int failedParts()
{
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

} // namespace forked_child_detail

// Runs `setUp` and then `body` in a child and fails the test when the body
// failed there (or `setUp` answered false); the child prints its own
// failures as they happen. Start no thread before calling this that could
// hold a lock at the fork.
inline void runInChild(const std::function<bool()>& setUp, const std::function<void()>& body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const int failedBefore = forked_child_detail::failedParts();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!setUp())
            ::_exit(2);
        body();
        std::fflush(stdout);
        ::_exit(forked_child_detail::failedParts() > failedBefore ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the part run in a child failed (its failures are printed above)";
}

// `body` as a user whom permission bits hold: "nobody" when the tests run as
// root, else the user running them. `giveAway` lists paths (a sandbox folder
// and what is in it) that this user is to own.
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
    runInChild(
        [&] { return !root || (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0); }, body);
}

// `body` with files limited to `bytes`: a longer write fails with EFBIG, as
// on a full disk, for root too.
inline void runWithFileSizeLimit(rlim_t bytes, const std::function<void()>& body)
{
    runInChild(
        [&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit { bytes, bytes };
            return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        },
        body);
}
