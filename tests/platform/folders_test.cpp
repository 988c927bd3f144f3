/*
 * Checks how the folder functions turn environment variables, the passwd entry and user-dirs.dirs
 * into paths. The environment belongs to the whole process, so tests change it through Env, whose
 * destructor restores it even when an assertion ends the test early. Inputs change several times
 * within one test, so the functions must read them afresh on each call; a cached answer would fail
 * the later checks.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace tovik::platform;

namespace {

// Sets environment variables for one test and puts the old values back.
class Env {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Only the first set of a name saves its value. HOME is set three times in one test below, and
    // saving each time would put back a test value.
    if (!saved_.count(name)) {
      const char* old = getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~Env() {
    for (auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string passwd_home() { return getpwuid(getuid())->pw_dir; }

TEST(Folders, HomeAndXdgRules) {
  Env env;
  for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
    env.set(v, std::nullopt);
  env.set("HOME", "/home/ann");
  EXPECT_EQ(*home_dir(), "/home/ann");
  EXPECT_EQ(*app_data_dir(), "/home/ann/.local/share/vad.orovadozarezavid.ovivero");
  EXPECT_EQ(*web_data_dir(), "/home/ann/.local/state/vad.orovadozarezavid.ovivero");
  EXPECT_EQ(*web_cache_dir(), "/home/ann/.cache/vad.orovadozarezavid.ovivero");

  env.set("XDG_DATA_HOME", "/data");
  env.set("XDG_STATE_HOME", "relative/state");  // relative values are ignored
  env.set("XDG_CACHE_HOME", "");
  EXPECT_EQ(*app_data_dir(), "/data/vad.orovadozarezavid.ovivero");
  EXPECT_EQ(*web_data_dir(), "/home/ann/.local/state/vad.orovadozarezavid.ovivero");
  EXPECT_EQ(*web_cache_dir(), "/home/ann/.cache/vad.orovadozarezavid.ovivero");

  env.set("HOME", "");  // empty HOME falls back to the passwd entry
  EXPECT_EQ(*home_dir(), passwd_home());
  env.set("HOME", std::nullopt);
  EXPECT_EQ(*home_dir(), passwd_home());
}

TEST(Folders, DownloadsFromUserDirsOrDefault) {
  Env env;
  fs::path tmp = fs::temp_directory_path() / ("tovik-folders-" + std::to_string(getpid()));
  fs::create_directories(tmp / "config");
  env.set("HOME", tmp.string());
  env.set("XDG_CONFIG_HOME", (tmp / "config").string());
  // No user-dirs.dirs exists yet, so this is the default under HOME.
  EXPECT_EQ(*download_dir(), tmp / "Downloads");

  struct Case {
    std::string line;
    fs::path expected;
  };
  // A value counts only when it is absolute or starts with $HOME and a slash. "$HOME/" gives the
  // home folder itself, while $HOMEX is another name and leads to the default.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"", tmp / "Fetched"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"/srv/in box\"", "/srv/in box"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", tmp},
      {"XDG_DOWNLOAD_DIR=relative", tmp / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/a\"", tmp / "Downloads"},
  };
  for (const auto& c : cases) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before download_dir reads it.
    std::ofstream(tmp / "config" / "user-dirs.dirs") << c.line << "\n";
    EXPECT_EQ(*download_dir(), c.expected) << c.line;
  }
  fs::remove_all(tmp);
}

}  // namespace
