#include "platform/shell/instance_guard.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

using namespace tovik::shell;

namespace {

std::string unique_name() {
  return "tovik-test.guard." + std::to_string(getpid()) + "." + std::to_string(g_random_int());
}

TEST(InstanceGuard, FrameRoundTripsAnyBytes) {
  Handover h{{"--help", std::string("\xFF\xFE", 2), ""}, "/tmp/\xC3(", "token"};
  std::string frame = encode_handover(h);
  Handover back;
  ASSERT_TRUE(decode_handover(frame.substr(4), back));
  EXPECT_EQ(back.args, h.args);
  EXPECT_EQ(back.cwd, h.cwd);
  EXPECT_EQ(back.startup_id, h.startup_id);
  EXPECT_FALSE(decode_handover(frame.substr(4, frame.size() - 5), back));  // truncated
  EXPECT_FALSE(decode_handover(frame.substr(4) + "x", back));              // trailing bytes
}

// A later copy hands over to the first and exits 0; the first gets the args on its loop.
TEST(InstanceGuard, LaterCopyHandsOverAndExitsZero) {
  std::string name = unique_name();
  InstanceGuard first;
  ASSERT_TRUE(first.claim_or_hand_over(name, {}));
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Handover got;
  first.serve([&](Handover h) {
    got = std::move(h);
    g_main_loop_quit(loop);
  });
  pid_t child = fork();
  if (child == 0) {
    InstanceGuard later;
    later.claim_or_hand_over(name, Handover{{"a", "b c"}, "/elsewhere", ""});
    _exit(42);  // never reached: a later copy exits 0 inside
  }
  g_timeout_add(
      5000,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got.args, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(got.cwd, "/elsewhere");
  g_main_loop_unref(loop);
}

// A first copy that never answers (stopped, or busy in a long command) still lets the later
// copy end with 0 after its bounded wait.
TEST(InstanceGuard, LaterCopyExitsZeroWhenTheFirstNeverAnswers) {
  std::string name = unique_name();
  InstanceGuard first;
  ASSERT_TRUE(first.claim_or_hand_over(name, {}));  // bound and listening, never served
  auto started = g_get_monotonic_time();
  pid_t child = fork();
  if (child == 0) {
    InstanceGuard later;
    later.claim_or_hand_over(name, Handover{{"x"}, "/", ""});
    _exit(42);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT((g_get_monotonic_time() - started) / 1000, 4000);
}

}  // namespace
