/*
 * Checks that the wrapper passes calls through in order on the creating thread, and that a call
 * from another thread ends the program with a message naming the method.
 */
#include "platform/thread_checked_web_shell.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/web_shell_testutil.h"

namespace bv::platform {
namespace {

TEST(ThreadCheckedWebShell, ForwardsCallsOnItsOwnThread) {
  auto inner = std::make_unique<testing::RecordingWebShell>();
  // Taken before the move: the recording shell keeps its address inside the wrapper, so its log
  // can still be read.
  auto* log = &inner->log;
  ThreadCheckedWebShell web(std::move(inner));
  ASSERT_TRUE(web.show_window("main"));
  ASSERT_TRUE(web.navigate("site", "http://127.0.0.1/"));
  EXPECT_EQ(*log, (std::vector<std::string>{"show main", "navigate site http://127.0.0.1/"}));
}

TEST(ThreadCheckedWebShellDeathTest, ACallFromAnotherThreadEndsTheProgram) {
  if (!kThreadChecks) GTEST_SKIP() << "thread checks are compiled out of this build";
  ThreadCheckedWebShell web(std::make_unique<testing::RecordingWebShell>());
  // The message is built from the macro's "WebShell::" plus the stringized method name.
  EXPECT_DEATH(std::thread([&] { (void)web.show_window("main"); }).join(),
               "WebShell::show_window was called on a thread other than the one that owns it");
}

}  // namespace
}  // namespace bv::platform
