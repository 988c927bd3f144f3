// Start-up of the real bridge on its production port, each in a child process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "process.h"
#include "support.h"

using namespace obtest;

namespace {

// Gives each test a fresh home folder, so keys and inboxes do not carry over between tests. The
// port is the same for all of them, so one bridge must be gone before the next can start, and two
// of these tests cannot run side by side.
class Startup : public ::testing::Test {
 protected:
  TempDir home;
  fs::path folder() { return home.path() / ".quorvane-software"; }
  std::map<std::string, std::optional<std::string>> env() { return {{"HOME", home.path().string()}}; }

  // Runs a start that must fail; returns its standard error.
  std::string failed_start(std::map<std::string, std::optional<std::string>> e = {},
                           std::vector<std::string> prefix = {}) {
    // An empty map stands for the normal environment. A test that wants HOME absent must therefore
    // pass an entry without a value, not an empty map.
    if (e.empty()) e = env();
    Host host({}, e, prefix);
    // A start that worked reports its port here, so zero means that it never got as far as
    // listening.
    EXPECT_EQ(host.ready(), 0) << "start-up should have stopped";
    const int status = host.wait();
    // The exit code means something only after a normal exit, so that is checked first; death by a
    // signal does not pass for a refused start.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    return host.err();
  }
  void put(const std::string& name, std::string_view content) {
    // Opening a file for writing does not create its parent folders, and before the first start
    // this one does not exist.
    fs::create_directories(folder());
    write_file(folder() / name, content);
  }
};

// The first start makes a key, and the second must find the same one on disk. What was learned by
// pairing must be gone, because it lives in the process alone.
TEST_F(Startup, NewKeyThenSameKeyAfterRestart) {
  std::string key;
  {
    Host host({}, env());
    ASSERT_EQ(host.ready(), kBridgePort) << host.err();
    key = host.command("key");
    // Serve a request so the restart below meets the TIME_WAIT it leaves behind.
    EXPECT_EQ(http_exchange(kBridgePort, "POST /pairing HTTP/1.1\r\nX-QVW-Pairing-Key: " + key + "\r\n\r\n"),
              reply("200 OK", true, "Pairing verified"));
    EXPECT_EQ(host.command("verified"), "true");
    host.kill();
  }
  // A generated key is 64 lowercase hexadecimal digits, and the file holds just those, with no
  // line break.
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_file(folder() / "pairing-key"), key);
  struct stat st {};
  ASSERT_EQ(::stat((folder() / "pairing-key").c_str(), &st), 0);
  // The mask removes the file type bits from the mode. Nobody but the owner may read the key or
  // enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Starting and pairing create no inbox files, so a missing inbox has to count as an empty one at
  // the next start.
  EXPECT_FALSE(fs::exists(folder() / "real-inbox.json"));
  EXPECT_FALSE(fs::exists(folder() / "simulated-inbox.json"));

  Host again({}, env());
  ASSERT_EQ(again.ready(), kBridgePort) << again.err();
  EXPECT_EQ(again.command("key"), key);
  EXPECT_EQ(again.command("verified"), "false") << "pairing is not stored";
}

// White space around a stored key is ignored, including the no-break space (C2 A0) and the
// ideographic space (E3 80 80). The letters themselves are kept as they were written.
TEST_F(Startup, ExistingKeyForms) {
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {kKey + "\n", kKey},
      {"  \t" + kKey + " \r\n", kKey},
      {"\xC2\xA0" + kKey + "\xE3\x80\x80", kKey},
      {upper, upper},
  };
  for (const auto& [content, expected] : accepted) {
    put("pairing-key", content);
    Host host({}, env());
    ASSERT_EQ(host.ready(), kBridgePort) << host.err();
    EXPECT_EQ(host.command("key"), expected);
    // Both spellings stand for the same hexadecimal number, yet the lowercase one is refused: the
    // keys are compared as text.
    if (expected == upper) {
      const std::string pair = "POST /pairing HTTP/1.1\r\nX-QVW-Pairing-Key: ";
      std::string lower = upper;
      // The cast matters because tolower is undefined for negative values, which a plain char may
      // hold.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(http_exchange(kBridgePort, pair + lower + "\r\n\r\n"),
                reply("401 Unauthorized", false,
                      "Pairing required. Enter the desktop pairing key in the extension."));
      EXPECT_EQ(http_exchange(kBridgePort, pair + upper + "\r\n\r\n"),
                reply("200 OK", true, "Pairing verified"));
    }
    // Frees the port for the next round, which starts another bridge on it.
    host.kill();
    EXPECT_EQ(read_file(folder() / "pairing-key"), content) << "an existing key file is never rewritten";
  }

  // Four ways to be wrong: 63 digits, 65 digits, a letter that is no hexadecimal digit, and a
  // space in the middle, where trimming does not reach.
  for (const std::string& bad :
       {kKey.substr(1), kKey + "0", "g" + kKey.substr(1), kKey.substr(0, 32) + " " + kKey.substr(32)}) {
    put("pairing-key", bad);
    EXPECT_EQ(failed_start(), "Could not load secure desktop pairing key: Existing pairing key is invalid\n");
    EXPECT_EQ(read_file(folder() / "pairing-key"), bad);
  }
}

// A key file that cannot be read as text, or a folder in its place, must not lead to a fresh key.
// Error 17 is what an exclusive create reports when the name is already taken.
TEST_F(Startup, UnreadableKeyIsNotReplaced) {
  put("pairing-key", "\xFF" + kKey.substr(1));
  EXPECT_EQ(failed_start(), "Could not load secure desktop pairing key: File exists (os error 17)\n");
  fs::remove(folder() / "pairing-key");
  fs::create_directory(folder() / "pairing-key");
  EXPECT_EQ(failed_start(), "Could not load secure desktop pairing key: File exists (os error 17)\n");
}

// The prefix puts setpriv in front of the bridge to change its user, so this test needs the right
// to switch users.
TEST_F(Startup, NoHomeFolder) {
  // No HOME and a user without a passwd entry.
  EXPECT_EQ(failed_start({{"HOME", std::nullopt}},
                         {"setpriv", "--reuid", "54321", "--regid", "54321", "--clear-groups"}),
            "Could not load secure desktop pairing key: HOME unavailable\n");
  // An empty HOME falls back to the passwd entry (nobody's home cannot be created).
  const std::string err =
      failed_start({{"HOME", ""}}, {"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"});
  // The rest of the message depends on the machine's passwd entry for that user, so just its start
  // is checked. The next check shows that the lookup did find a home folder.
  EXPECT_TRUE(err.starts_with("Could not load secure desktop pairing key: ")) << err;
  EXPECT_EQ(err.find("HOME unavailable"), std::string::npos) << err;
}

// Each start meets one broken inbox and must stop, naming which inbox it was and whether reading
// or parsing failed.
TEST_F(Startup, InboxFailures) {
  put("pairing-key", kKey);
  struct Case {
    const char* file;
    std::string content;  // "<dir>" / "<loop>": a folder / a symlink loop at the path
    std::string expected;
  };
  // In the two-line case the column restarts after the line break: the acknowledged member and the
  // closing brace fill 18 columns, a space is the 19th, and the stray letter stands at column 20.
  const std::vector<Case> cases = {
      {"simulated-inbox.json", "{}",
       "Saved inbox is invalid; refusing to lose orders: missing field `pending` at line 1, column 3\n"},
      {"real-inbox.json", "{\"pending\":[],\n\"acknowledged\":[]} x",
       "Real inbox invalid; refusing to lose orders: trailing characters at line 2, column 20\n"},
      {"real-inbox.json", "",
       "Real inbox invalid; refusing to lose orders: EOF while parsing a value at line 1, column 1\n"},
      {"simulated-inbox.json", "<dir>", "Could not read saved inbox: Is a directory (os error 21)\n"},
      {"real-inbox.json", "<dir>", "Could not read real inbox: Is a directory (os error 21)\n"},
      {"real-inbox.json", "<loop>",
       "Could not read real inbox: Too many levels of symbolic links (os error 40)\n"},
  };
  for (const auto& c : cases) {
    const fs::path p = folder() / c.file;
    if (c.content == "<dir>") {
      fs::create_directory(p);
    } else if (c.content == "<loop>") {
      // A link that points to itself can never be resolved, which the system reports as error 40.
      fs::create_symlink(p, p);
    } else {
      write_file(p, c.content);
    }
    EXPECT_EQ(failed_start(), c.expected) << c.file << " " << c.content;
    // The markers for a folder or a link have no content to compare. An empty string is no marker
    // but a real, empty file.
    if (c.content.empty() || c.content[0] != '<') {
      EXPECT_EQ(read_file(p), c.content) << "the file is left as it was";
    }
    // Removes the link itself or the empty folder, so the next case meets just its own broken
    // file.
    fs::remove(p);
  }
}

// An inbox far past anything the limits let in is refused from its size, before it is read.
TEST_F(Startup, OversizedInboxIsNotRead) {
  put("pairing-key", kKey);
  const fs::path p = folder() / "real-inbox.json";
  write_file(p, "{");
  // Sets the size to 8 GiB without writing data. The limit in the message is 16 MiB, so the size
  // alone is enough to refuse it.
  fs::resize_file(p, 1ull << 33);  // sparse
  EXPECT_EQ(failed_start(), "Could not read real inbox: the file is larger than 16777216 bytes\n");
  EXPECT_EQ(fs::file_size(p), 1ull << 33);
}

// The port is held first by a plain socket and then by a running bridge. Either way the new start
// must stop with the key and inbox left as they were.
TEST_F(Startup, PortHeldByAnotherListener) {
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kBridgePort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Reuse only lets this bind over earlier tests' TIME_WAIT entries; the live listener still
  // keeps the port to itself.
  const int one = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  // On Linux, sockets that all set the reuse option may share a port until one of them listens.
  // Listening is what makes this one an obstacle.
  ASSERT_EQ(::listen(other, 1), 0);
  // A valid key and inbox let start-up get as far as the port, and give the checks below something
  // to compare.
  put("pairing-key", kKey);
  put("real-inbox.json", kEmptyInbox);
  EXPECT_EQ(
      failed_start(),
      "Tovik Label order bridge could not start on 127.0.0.1:17841: Address already in use (os error 98). "
      "Refusing to run without order delivery.\n");
  EXPECT_EQ(read_file(folder() / "pairing-key"), kKey);
  EXPECT_EQ(read_file(folder() / "real-inbox.json"), kEmptyInbox);

  // Another copy of the bridge itself holds it too.
  ::close(other);
  // This bridge stays alive in the same home folder while the second start is tried.
  Host first({}, env());
  ASSERT_EQ(first.ready(), kBridgePort) << first.err();
  EXPECT_TRUE(failed_start().starts_with(
      "Tovik Label order bridge could not start on 127.0.0.1:17841: Address already in use"));
}

}  // namespace
