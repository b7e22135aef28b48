#include "lumaret/locks.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/poll_testutil.h"
#include "process_testutil.h"

namespace lumaret {
namespace {

using namespace std::chrono_literals;

TEST(GameFolderKey, IgnoresSpellingOfSeparatorsButNotLetterCase) {
  EXPECT_EQ(game_folder_key("/games/bv"), game_folder_key("/games//bv/"));
  EXPECT_EQ(game_folder_key("/games/bv"), game_folder_key("/games/./bv/."));
  EXPECT_NE(game_folder_key("/games/bv"), game_folder_key("/games/BV"));
  EXPECT_NE(game_folder_key("/games/bv"), game_folder_key("games/bv"));
  EXPECT_NE(game_folder_key("/games/bv"), game_folder_key("/games/x/../bv"));  // not canonical
}

TEST(LockMod, SecondOperationOnTheSameModIsBusyAtOnce) {
  auto first = lock_mod("/games/bv", "mod-a");
  ASSERT_TRUE(first.has_value());
  // Same pair, spelled differently: Busy, also from the same thread (not re-entrant).
  auto again = lock_mod("/games//bv/", "mod-a");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), Error::busy());
  EXPECT_EQ(again.error().text(), "another operation for this mod is running");
  // From another thread it does not wait either.
  auto other = std::async(std::launch::async, [] { return lock_mod("/games/bv", "mod-a"); });
  ASSERT_EQ(other.wait_for(bv::testutil::scaled(60s)), std::future_status::ready);
  EXPECT_FALSE(other.get().has_value());

  first->release();
  EXPECT_FALSE(mod_locked("/games/bv", "mod-a"));
  EXPECT_TRUE(lock_mod("/games/bv", "mod-a").has_value()) << "free again at once";
}

TEST(LockMod, DifferentModsOrFoldersDoNotBlockEachOther) {
  auto a = lock_mod("/games/bv", "Mod_A");
  auto b = lock_mod("/games/bv", "mod_a");   // ids compare byte for byte
  auto c = lock_mod("/games/evo", "Mod_A");  // another game folder
  EXPECT_TRUE(a.has_value());
  EXPECT_TRUE(b.has_value());
  EXPECT_TRUE(c.has_value());
}

TEST(LockMod, ReleasedOnEveryWayOutIncludingMoves) {
  {
    auto lock = lock_mod("/games/bv", "moved");
    ASSERT_TRUE(lock.has_value());
    ModLock moved = std::move(*lock);
    EXPECT_TRUE(moved.held());
    EXPECT_TRUE(mod_locked("/games/bv", "moved"));
  }
  EXPECT_FALSE(mod_locked("/games/bv", "moved"));
  // An operation that fails while holding the lock (modelled by an early return) frees it.
  auto failing_operation = []() -> Result<void> {
    auto lock = lock_mod("/games/bv", "failing");
    if (!lock) return fail(lock.error());
    return fail(Error::corrupt("range failed twice"));
  };
  EXPECT_FALSE(failing_operation().has_value());
  EXPECT_TRUE(lock_mod("/games/bv", "failing").has_value());
}

TEST(LockMod, ManyThreadsRacingForOneModGetExactlyOneLock) {
  constexpr int kThreads = 16;
  std::atomic<int> go{0};
  std::atomic<int> winners{0};
  std::atomic<int> busy{0};
  std::vector<std::thread> threads;
  std::vector<std::optional<ModLock>> held(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (go.load() == 0) std::this_thread::yield();
      auto lock = lock_mod("/games/race", "same");
      if (lock) {
        ++winners;
        held[i].emplace(std::move(*lock));
      } else if (lock.error().kind() == ErrorKind::Busy) {
        ++busy;
      }
    });
  }
  go = 1;
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(busy.load(), kThreads - 1);
}

bool never_running(const GameProfile&) { return false; }
bool always_running(const GameProfile&) { return true; }

TEST(LockCommit, GameRunningGivesTheLockBackAtOnce) {
  auto refused = lock_commit(BV_PROFILE, &always_running);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::game_running());
  EXPECT_FALSE(commit_lock_held_by_this_thread());
  // The lock is free: another thread can take it without waiting.
  auto other = std::async(std::launch::async, [] {
    auto lock = lock_commit(BV_PROFILE, &never_running);
    return lock.has_value();
  });
  ASSERT_EQ(other.wait_for(bv::testutil::scaled(60s)), std::future_status::ready);
  EXPECT_TRUE(other.get());
}

// Two installs of different mods: each holds its own operation lock; the second one's commit
// step waits for the first one's, then makes its own game test under the lock.
TEST(LockCommit, CommitStepsOfTwoOperationsRunOneAfterTheOther) {
  static std::atomic<int> game_tests{0};
  auto counting_test = [](const GameProfile&) {
    ++game_tests;
    return false;
  };
  game_tests = 0;

  auto lock_a = lock_mod("/games/bv", "first");
  ASSERT_TRUE(lock_a.has_value());
  auto commit_a = lock_commit(BV_PROFILE, +counting_test);
  ASSERT_TRUE(commit_a.has_value());
  EXPECT_TRUE(commit_lock_held_by_this_thread());
  EXPECT_EQ(game_tests.load(), 1);

  std::atomic<bool> second_has_commit_lock{false};
  std::atomic<pid_t> second_asks{0};  // the thread id, once it asks for the commit lock
  std::thread second([&] {
    auto lock_b = lock_mod("/games/bv", "second");  // operation lock first, never blocked
    ASSERT_TRUE(lock_b.has_value());
    EXPECT_FALSE(commit_lock_held_by_this_thread());
    second_asks = ::gettid();
    auto commit_b = lock_commit(BV_PROFILE, +counting_test);
    ASSERT_TRUE(commit_b.has_value());
    second_has_commit_lock = true;
  });
  // Once the second thread asks, it either sleeps in the kernel on the held lock (right) or
  // gets it (wrong); either shows without a guess at how long a loaded machine takes.
  EXPECT_TRUE(bv::testutil::poll_until([&] {
    const pid_t tid = second_asks.load();
    return second_has_commit_lock.load() || (tid != 0 && test::thread_sleeps(tid));
  }));
  EXPECT_FALSE(second_has_commit_lock.load()) << "second commit must wait";
  EXPECT_EQ(game_tests.load(), 1) << "its game test is made only once it holds the lock";
  commit_a = fail(Error::cancelled());  // the first commit step ends
  second.join();
  EXPECT_TRUE(second_has_commit_lock.load());
  EXPECT_EQ(game_tests.load(), 2);
  EXPECT_FALSE(commit_lock_held_by_this_thread());
}

}  // namespace
}  // namespace lumaret
