// Runs against the real Secret Service: the GUI test command starts a private session bus with
// an unlocked keyring. Target names carry the process id, so parallel runs do not meet.
#include "platform/credentials.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bv::platform {
namespace {

std::string target(std::string_view name) {
  return "bv-credentials-test-" + std::to_string(::getpid()) + "/" + std::string(name);
}

// How many items of the program's schema carry this target (a replaced credential must not
// leave its old item behind).
int items_with_target(const std::string& name) {
  static const SecretSchema schema = {
      "com.brivanovesk.Credential",
      SECRET_SCHEMA_NONE,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  GError* error = nullptr;
  GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "target",
                                             name.c_str(), nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  int n = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return n;
}

TEST(Credentials, WriteReplaceReadAndDelete) {
  const std::string name = target("brivano-vesk");
  auto none = read_credential(name);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_TRUE(delete_credential(name)) << "a missing credential deletes without error";

  const std::string first = std::string("{\"refreshToken\":\"r1\",\"user\":{\"sub\":\"s\",") +
                            "\"name\":\"Zoë\"}}" + std::string(1, '\0') + "\xff";
  ASSERT_TRUE(write_credential(name, "Zoë", first));
  auto read_first = read_credential(name);
  ASSERT_TRUE(read_first) << read_first.error().text;
  EXPECT_EQ(*read_first, first) << "the bytes come back exactly";

  const std::string second = R"({"refreshToken":"r2","user":{"sub":"s","name":"Bo"}})";
  ASSERT_TRUE(write_credential(name, "Bo", second));
  EXPECT_EQ(read_credential(name).value(), second);
  EXPECT_EQ(items_with_target(name), 1);

  // Names match exactly: neither a prefix nor a longer name finds it.
  EXPECT_EQ(read_credential(target("brivano")).value(), std::nullopt);
  EXPECT_EQ(read_credential(name + "-staging").value(), std::nullopt);
  ASSERT_TRUE(write_credential(name + "-staging", "Bo", "other"));

  ASSERT_TRUE(delete_credential(name));
  EXPECT_EQ(read_credential(name).value(), std::nullopt);
  EXPECT_EQ(read_credential(name + "-staging").value(), "other");
  EXPECT_TRUE(delete_credential(name));
  EXPECT_TRUE(delete_credential(name + "-staging"));
}

// Runs only in the child started below, whose session bus address leads nowhere.
TEST(CredentialsWithoutStore, FailuresCarryTheirSentence) {
  if (!std::getenv("BV_CREDENTIALS_CHILD")) GTEST_SKIP() << "runs in a child process";
  auto read = read_credential("x");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text.rfind("Could not read the saved sign-in: ", 0), 0u)
      << read.error().text;
  auto write = write_credential("x", "u", "b");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text.rfind("Could not save the sign-in: ", 0), 0u) << write.error().text;
  auto remove = delete_credential("x");
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().text.rfind("Could not remove the saved sign-in: ", 0), 0u)
      << remove.error().text;
}

TEST(Credentials, UnreachableStoreIsAnErrorNotAMissingCredential) {
  // The store's connection is made once per process, so the broken bus needs a process of its
  // own: this test program again, running only the test above.
  std::vector<std::string> env_text = {"BV_CREDENTIALS_CHILD=1",
                                       "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"};
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") || entry.starts_with("GTEST_")) continue;
    env_text.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=CredentialsWithoutStore.*";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's assertions failed (see its output above)";
}

}  // namespace
}  // namespace bv::platform
