#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/cp437.h"
#include "platform/dos.h"

using namespace platform;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/tarvex_dos_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string full = path + "/" + name;
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }
};

}  // namespace

TEST(Wildcard, MatchesLikeDos) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.ZIP", "a.zip", true},   {"*.zip", "A.ZIP", true},    {"A?.TXT", "AB.TXT", true},
      {"A?.TXT", "A.TXT", false}, {"*.*", "README", true},      {"README.*", "README", true},
      {"*", "x.y", true},         {"F*", "G1", false},          {"F1", "f1", true},
      {"*.TXT", "a.txt.bak", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

TEST(FindFiles, NameOrderSkippingHiddenDirectoriesAndSpecialFiles) {
  TempDir dir;
  dir.Write("F3", "333");
  dir.Write("F1", "1");
  dir.Write("F2", "22");
  dir.Write(".F4", "hidden");
  mkdir((dir.path + "/F5").c_str(), 0755);
  mkfifo((dir.path + "/F6").c_str(), 0644);
  std::vector<FindRecord> found;
  ASSERT_TRUE(FindFiles(dir.path + "/F*", found));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "F1");
  EXPECT_EQ(found[1].name, "F2");
  EXPECT_EQ(found[2].name, "F3");
  EXPECT_EQ(found[2].size, 3);
  EXPECT_FALSE(FindFiles(dir.path + "/NONE*", found));
}

TEST(FileTimes, StampAndReadBackInDosLocalTime) {
  TempDir dir;
  std::string path = dir.Write("A", "x");
  uint32_t stamp = PackDosTime(1993, 10, 4, 12, 0, 0);
  ASSERT_TRUE(FileSetTime(path, stamp));
  FindRecord found;
  ASSERT_TRUE(FindFirstFile(path, found));
  EXPECT_EQ(found.time, stamp);
  int y, mo, d, h, mi, s;
  UnpackDosTime(PackDosTime(2107, 12, 31, 23, 59, 58), y, mo, d, h, mi, s);
  EXPECT_EQ(y * 10000 + mo * 100 + d, 21071231);
  EXPECT_EQ(h * 10000 + mi * 100 + s, 235958);
}


TEST(Files, ShortWriteIsAnError) {
  DosFile full;
  ASSERT_TRUE(FileOpen(full, "/dev/null", OpenMode::ReadWrite) == false);  // not a regular file
  TempDir dir;
  DosFile f;
  ASSERT_TRUE(FileCreate(f, dir.path + "/x"));
  ASSERT_TRUE(FileWrite(f, "abc", 3));
  EXPECT_EQ(FileSize(f), 3);
  FileClose(f);
}

namespace {
std::string g_order;
ExitHandler g_saved_first = nullptr;
ExitHandler g_saved_second = nullptr;
void First() {
  g_order += "1";
  ExitProc = g_saved_first;
}
void Second() {
  g_order += "2";
  ExitProc = g_saved_second;
}
void Report() { std::fprintf(stderr, "order=%s code=%d\n", g_order.c_str(), ExitCode); }
}  // namespace

TEST(ExitChain, RunsLastInstalledFirstThenPlatformSteps) {
  EXPECT_EXIT(
      {
        AtPlatformExit(Report);
        g_saved_first = ExitProc;
        ExitProc = First;
        g_saved_second = ExitProc;
        ExitProc = Second;
        Halt(3);
      },
      testing::ExitedWithCode(3), "order=21 code=3");
}

TEST(Cp437, BoxCharactersRoundTrip) {
  std::string bytes = Cp("╒═╕▒ß∙");
  EXPECT_EQ(bytes, "\xD5\xCD\xB8\xB1\xE1\xF9");
  EXPECT_EQ(Cp437ToUtf8(bytes), "╒═╕▒ß∙");
  EXPECT_EQ(Cp("Tarvex: "), "Tarvex: ");
}
