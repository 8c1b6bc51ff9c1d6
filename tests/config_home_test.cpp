// The home directory: TSE first, else the directory of the executable
// tarvex in the current directory or on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/port_settings.h"
#include "support/control_support.h"

using control_test::ExitScreen;

namespace {

// Sets or clears an environment variable for one test.
class EnvSetting {
 public:
  EnvSetting(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvSetting() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Runs the test in another current directory.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) {
    char buffer[4096];
    old_ = getcwd(buffer, sizeof buffer) ? buffer : "/";
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~WorkingDirectory() { EXPECT_EQ(chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

class ConfigHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_test::ResetProgramControl();
    ResetPortSettings();
  }

  // The program file in a subdirectory of the scratch directory.
  std::string PlaceProgram(const std::string& sub, mode_t mode = 0755) {
    const std::string where = dir.path + sub;
    mkdir(where.c_str(), 0755);
    const std::string file = dir.Write(sub + "/tarvex", "#!/bin/sh\n");
    chmod(file.c_str(), mode);
    return where;
  }

  control_test::ScratchDir dir{"home"};
};

TEST_F(ConfigHomeTest, TseIsUsedUnchangedWithASlashAdded) {
  {
    EnvSetting tse("TSE", "/opt/tarvex");
    EXPECT_EQ(FindHomeDirectory("1"), "/opt/tarvex/");
  }
  {
    EnvSetting tse("TSE", "/opt/tarvex/");
    EXPECT_EQ(FindHomeDirectory("1"), "/opt/tarvex//");
  }
  {
    EnvSetting tse("TSE", "relative/dir");
    EXPECT_EQ(FindHomeDirectory("1"), "relative/dir/");
  }
}

TEST_F(ConfigHomeTest, TheCurrentDirectoryIsSearchedBeforePath) {
  const std::string here = PlaceProgram("here");
  const std::string there = PlaceProgram("there");
  EnvSetting tse("TSE", nullptr);
  EnvSetting path("PATH", there.c_str());
  WorkingDirectory cd(here);
  char buffer[4096];
  const std::string cwd = getcwd(buffer, sizeof buffer);
  EXPECT_EQ(SearchPathForProgram(), cwd);
  EXPECT_EQ(FindHomeDirectory("1"), cwd + "/");
}

TEST_F(ConfigHomeTest, PathEntriesAreSearchedInOrderAndExpandedToFullNames) {
  const std::string first = PlaceProgram("first");
  PlaceProgram("second");
  const std::string nothing = dir.path + "nothing";
  mkdir(nothing.c_str(), 0755);
  WorkingDirectory cd(nothing);
  EnvSetting tse("TSE", nullptr);
  char buffer[4096];
  const std::string cwd = getcwd(buffer, sizeof buffer);
  const std::string base = cwd.substr(0, cwd.rfind('/'));
  {
    EnvSetting path("PATH", ("/no/such/dir:" + base + "/second/:" + first).c_str());
    EXPECT_EQ(SearchPathForProgram(), base + "/second");
  }
  {
    // A relative entry, with "." and ".." in it, reads as the full name.
    EnvSetting path("PATH", "/no/such/dir:./../first/.");
    EXPECT_EQ(SearchPathForProgram(), base + "/first");
    EXPECT_EQ(FindHomeDirectory("1"), base + "/first/");
  }
}

TEST_F(ConfigHomeTest, OnlyAnExecutableFileCounts) {
  const std::string plain = PlaceProgram("plain", 0644);
  const std::string folder = dir.path + "folder";
  mkdir(folder.c_str(), 0755);
  mkdir((folder + "/tarvex").c_str(), 0755);
  const std::string good = PlaceProgram("good");
  WorkingDirectory cd(folder);
  EnvSetting tse("TSE", nullptr);
  EXPECT_FALSE(ProgramFileFound(plain + "/"));
  EXPECT_FALSE(ProgramFileFound(folder + "/"));
  EXPECT_TRUE(ProgramFileFound(good + "/"));
  {
    EnvSetting path("PATH", (plain + ":" + folder).c_str());
    EXPECT_EQ(SearchPathForProgram(), "*");
  }
  {
    EnvSetting path("PATH", (plain + ":" + folder + ":" + good).c_str());
    char buffer[4096];
    const std::string cwd = getcwd(buffer, sizeof buffer);
    EXPECT_EQ(SearchPathForProgram(), cwd.substr(0, cwd.rfind('/')) + "/good");
  }
}

TEST_F(ConfigHomeTest, ConfigFileNameKeepsTheDosName) {
  EXPECT_EQ(MakeConfigFileName("/opt/tarvex/", "2"), "/opt/tarvex/TARVEX2.PRM");
}

TEST_F(ConfigHomeTest, NoHomeDirectoryEndsTheRunWithTheTseBox) {
  const std::string empty = dir.path + "empty";
  mkdir(empty.c_str(), 0755);
  WorkingDirectory cd(empty);
  EnvSetting tse("TSE", nullptr);
  EnvSetting path("PATH", empty.c_str());
  EXPECT_EXIT(
      {
        control_test::DumpScreenAtExit();
        FindHomeDirectory("1");
      },
      ::testing::ExitedWithCode(1), "");
  const std::string screen = ExitScreen();
  EXPECT_NE(screen.find(" SET TSE=<PATH> Not found, Read the Documentation for details! "),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find(" Tarvex Security Environment Error "), std::string::npos) << screen;
}

}  // namespace
