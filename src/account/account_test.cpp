/*
 * Tests the account's start-up and request limits. The background removal is checked for its names
 * and order, its output on failure, and not holding up create. Every test injects
 * delete_credential, so the platform store is never touched. The tests reset the account before
 * checking, because its own pool ends only after the removal has run. A one-shot loopback server
 * shows that a redirect is returned rather than followed.
 */
#include "account/account.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/unique_fd.h"

namespace bv::account {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(AccountCreate, DeletesTheThreeOldCredentialsQuietly) {
  std::vector<std::string> deleted;
  AccountOptions options;
  // Runs on the pool thread. deleted is read only after reset, once that thread has finished.
  options.delete_credential = [&](std::string_view target) -> Result<void> {
    deleted.emplace_back(target);
    return {};
  };
  CaptureStderr();
  auto account = Account::create("com.example.app", std::move(options));
  ASSERT_TRUE(account) << account.error().text;
  EXPECT_EQ((*account)->app_id(), "com.example.app");
  EXPECT_NE((*account)->http(), nullptr);
  EXPECT_EQ((*account)->sign_in_error(), std::nullopt);
  account->reset();  // its pool ends once the removal has run
  // A run with no failures writes nothing to the standard error stream.
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(deleted, (std::vector<std::string>{"com.example.app/lumaret-id/production",
                                               "com.example.app/lumaret-id/staging",
                                               "com.example.app/lumaret-id/local"}));
}

TEST(AccountCreate, AFailedDeletionIsOneLineAndTheNextNameFollows) {
  std::vector<std::string> deleted;
  AccountOptions options;
  options.delete_credential = [&](std::string_view target) -> Result<void> {
    deleted.emplace_back(target);
    // Only the middle name fails, so one line appears and the local name is still tried.
    if (target.ends_with("/staging")) {
      return fail("Could not remove the saved sign-in: The keyring is locked", ErrorCode::other);
    }
    return {};
  };
  CaptureStderr();
  auto account = Account::create("app", std::move(options));
  ASSERT_TRUE(account);
  account->reset();
  EXPECT_EQ(GetCapturedStderr(), "Could not remove the saved sign-in: The keyring is locked\n");
  EXPECT_EQ(deleted.size(), 3u);
}

TEST(AccountCreate, ReturnsWhileTheStoreHasNotAnswered) {
  // A store that answers only when the test lets it: the account is made and usable before.
  std::promise<void> answer;
  // The future is shared, so each removal call can wait on the same answer.
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<int> asked = 0;
  AccountOptions options;
  options.delete_credential = [&](std::string_view) -> Result<void> {
    ++asked;
    answered.wait();
    return {};
  };
  auto account = Account::create("app", std::move(options));
  ASSERT_TRUE(account);
  (*account)->set_sign_in_error("still starting");
  // At most one call can have started, because the first call blocks the pool thread until the
  // answer is set.
  EXPECT_LE(asked.load(), 1);
  answer.set_value();
  account->reset();
  // Once unblocked, all three names are asked before the pool ends.
  EXPECT_EQ(asked.load(), 3);
}

TEST(Account, SignInErrorSlot) {
  AccountOptions options;
  options.delete_credential = [](std::string_view) -> Result<void> { return {}; };
  auto account = Account::create("app", std::move(options)).value();
  account->set_sign_in_error("The sign-in was cancelled.");
  EXPECT_EQ(account->sign_in_error(), "The sign-in was cancelled.");
  // Clearing with nullopt brings back the "no error" state.
  account->set_sign_in_error(std::nullopt);
  EXPECT_EQ(account->sign_in_error(), std::nullopt);
}

// A one-shot loopback server that answers every request with a redirect to a port where
// nothing listens: following it would fail, returning it gives 302.
class RedirectServer {
 public:
  RedirectServer() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroing the address leaves port 0, so bind picks a free port and getsockname reads it back.
    // If any step fails, port_ stays 0 and the test's check fails.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_.get(), 4) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
      if (!c) return;
      std::string request;
      char buf[1024];
      // Reads until the blank line that ends the headers. A closed or failed read stops early.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c.get(), buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::string answer =
          "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c.get(), answer.data(), answer.size());
    });
  }
  ~RedirectServer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Account, RequestsKeepTheirLimitsAndDoNotFollowRedirects) {
  auto request = Account::request("POST", "https://id.example/token");
  // kRequestTimeout of 30 s equals 30000 ms.
  EXPECT_EQ(request.timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(request.max_redirects, std::nullopt);

  RedirectServer server;
  ASSERT_GT(server.port(), 0);
  AccountOptions options;
  options.delete_credential = [](std::string_view) -> Result<void> { return {}; };
  auto account = Account::create("app", std::move(options)).value();
  // A followed redirect would try to connect to port 1, where nothing listens, and fail. A 302
  // carrying the server's Location shows the response was returned unchanged.
  auto response = account->http()->send(
      Account::request("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/start"));
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->headers.get("Location"), "http://127.0.0.1:1/elsewhere");
}

}  // namespace
}  // namespace bv::account
