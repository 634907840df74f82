/*
 * Checks home-folder lookup by numeric user ID against the system password database. A freshly
 * built SystemUserDatabase and the shared instance from systemUserDatabase() must both match
 * getpwnam for root and must return nullopt for an ID no system allots. Four threads then repeat
 * the lookups concurrently, and every one of them must get the correct answer each time.
 */
#include "dorvan/platform/user_database.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace dorvan::platform {
namespace {

TEST(UserDatabaseTest, RootHasItsHomeFolder) {
    const passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(SystemUserDatabase().homeFolder(0), std::string(root->pw_dir));
    EXPECT_EQ(systemUserDatabase().homeFolder(0), std::string(root->pw_dir));
}

TEST(UserDatabaseTest, UnknownUserHasNoHomeFolder) {
    // Highest ID below the "no user" value (uid_t)-1; no system allots it.
    EXPECT_EQ(SystemUserDatabase().homeFolder(4294967294u), std::nullopt);
}

TEST(UserDatabaseTest, ConcurrentLookupsEachGetTheirOwnAnswer) {
    const auto expected = SystemUserDatabase().homeFolder(0);
    ASSERT_TRUE(expected);
    std::vector<std::thread> threads;
    // Each thread counts failures in its own slot, so the counters need no locking and a failure
    // can be traced to the thread that saw it.
    std::vector<int> mismatches(4, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each pass asks for one user that exists and one that doesn't, so an answer
                // leaking between threads shows up as a wrong root folder or as a value for the
                // missing user.
                if (systemUserDatabase().homeFolder(0) != expected ||
                    systemUserDatabase().homeFolder(4294967294u)) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const int count : mismatches) {
        EXPECT_EQ(count, 0);
    }
}

}  // namespace
}  // namespace dorvan::platform
