// Opening a file to write on real files of every kind another user can put
// under a name: only a regular file with one link is opened, nothing is
// opened through a link or waited on, and what is refused is left as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/dos.h"
#include "platform/plain_file.h"
#include "support/e2e.h"

using platform::PlainRefusal;

namespace {

struct Planted {
  const char* what;
  std::function<void(const std::string& dir, const std::string& name)> make;
  PlainRefusal refusal;  // None: opened
};

void Plant(bool ok, const std::string& name) { ASSERT_TRUE(ok) << name; }

const std::vector<Planted>& Cases() {
  static const std::vector<Planted> cases = {
      {"a regular file", [](const std::string&, const std::string& p) { e2e::WriteFile(p, "kept"); },
       PlainRefusal::None},
      {"a link to a file",
       [](const std::string& d, const std::string& p) {
         e2e::WriteFile(d + "/victim", "kept");
         Plant(symlink((d + "/victim").c_str(), p.c_str()) == 0, p);
       },
       PlainRefusal::Link},
      {"a dangling link",
       [](const std::string& d, const std::string& p) {
         Plant(symlink((d + "/victim").c_str(), p.c_str()) == 0, p);
       },
       PlainRefusal::Link},
      {"a hard link",
       [](const std::string& d, const std::string& p) {
         e2e::WriteFile(d + "/victim", "kept");
         Plant(link((d + "/victim").c_str(), p.c_str()) == 0, p);
       },
       PlainRefusal::OtherNames},
      {"a FIFO", [](const std::string&, const std::string& p) { Plant(mkfifo(p.c_str(), 0666) == 0, p); },
       PlainRefusal::NotAFile},
      {"a directory", [](const std::string&, const std::string& p) { Plant(mkdir(p.c_str(), 0777) == 0, p); },
       PlainRefusal::NotAFile},
      {"a link to a device",
       [](const std::string&, const std::string& p) { Plant(symlink("/dev/null", p.c_str()) == 0, p); },
       PlainRefusal::Link},
  };
  return cases;
}

// The entry and what a link or a second name leads to, as the test sees them.
std::string State(const std::string& dir, const std::string& path) {
  struct stat st {};
  std::string state = lstat(path.c_str(), &st) != 0 ? "none" : std::to_string(st.st_mode) + "/" +
                                                                  std::to_string(st.st_nlink);
  if (S_ISREG(st.st_mode)) state += ":" + e2e::ReadFile(path);
  return state + " victim:" + (e2e::FileExistsAt(dir + "/victim") ? e2e::ReadFile(dir + "/victim") : "none");
}

}  // namespace

// Every way of opening to write, each kind of entry: refused at once, with
// the kind told, and the entry and its target as they were; a regular file
// of its own is opened blocking and close-on-exec.
TEST(PlainFile, OnlyARegularFileWithOneNameIsOpened) {
  const int modes[] = {O_WRONLY, O_RDWR, O_WRONLY | O_CREAT | O_APPEND, O_RDWR | O_CREAT};
  for (const Planted& c : Cases()) {
    for (const int flags : modes) {
      SCOPED_TRACE(std::string(c.what) + ", flags " + std::to_string(flags));
      e2e::TempDir dir{"tarvex_plain"};
      const std::string path = dir.path + "/NAME";
      c.make(dir.path, path);
      const std::string before = State(dir.path, path);
      PlainRefusal why = PlainRefusal::Other;
      const auto start = std::chrono::steady_clock::now();
      const int fd = platform::OpenPlainFile(path.c_str(), flags, 0666, why);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      EXPECT_EQ(why, c.refusal);
      if (c.refusal != PlainRefusal::None) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(State(dir.path, path), before);
        continue;
      }
      ASSERT_GE(fd, 0);
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      EXPECT_EQ(platform::CheckPlainFile(fd), PlainRefusal::None);
      close(fd);
      EXPECT_EQ(State(dir.path, path), before);  // opened, not emptied
    }
  }
}

TEST(PlainFile, MissingExistingAndTruncating) {
  e2e::TempDir dir{"tarvex_plain"};
  const std::string path = dir.path + "/NEW";
  PlainRefusal why = PlainRefusal::None;
  EXPECT_EQ(platform::OpenPlainFile(path.c_str(), O_WRONLY, 0666, why), -1);
  EXPECT_EQ(why, PlainRefusal::Missing);
  int fd = platform::OpenPlainFile(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, why);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(platform::OpenPlainFile(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, why), -1);
  EXPECT_EQ(why, PlainRefusal::Exists);
  // O_EXCL takes no link either, and creates nothing where it points.
  const std::string dangling = dir.path + "/DANGLING";
  ASSERT_EQ(symlink((dir.path + "/target").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(platform::OpenPlainFile(dangling.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, why), -1);
  EXPECT_EQ(why, PlainRefusal::Exists);
  EXPECT_FALSE(e2e::FileExistsAt(dir.path + "/target"));
  // Emptying comes after the check, never with the open.
  e2e::WriteFile(path, "kept");
  EXPECT_EQ(platform::OpenPlainFile(path.c_str(), O_RDWR | O_TRUNC, 0600, why), -1);
  EXPECT_EQ(e2e::ReadFile(path), "kept");
}

// A descriptor checked after the fact: the name may have been swapped
// between a look and the open.
TEST(PlainFile, TheCheckIsOnTheDescriptor) {
  e2e::TempDir dir{"tarvex_plain"};
  const std::string path = dir.path + "/F";
  e2e::WriteFile(path, "x");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::CheckPlainFile(fd), PlainRefusal::None);
  ASSERT_EQ(link(path.c_str(), (dir.path + "/G").c_str()), 0);
  EXPECT_EQ(platform::CheckPlainFile(fd), PlainRefusal::OtherNames);
  close(fd);
  const int dfd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(platform::CheckPlainFile(dfd), PlainRefusal::NotAFile);
  close(dfd);
}

// The DOS file services built on it: the log's and the exit record's opens
// refuse the planted kinds, say what each is, and empty nothing.
TEST(PlainFile, TheFileServicesRefuseWhatIsPlanted) {
  for (const Planted& c : Cases()) {
    if (c.refusal == PlainRefusal::None) continue;
    SCOPED_TRACE(c.what);
    e2e::TempDir dir{"tarvex_plain"};
    const std::string path = dir.path + "/NAME";
    c.make(dir.path, path);
    const std::string before = State(dir.path, path);
    platform::DosFile file;
    EXPECT_FALSE(platform::FileCreate(file, path));
    EXPECT_NE(platform::RefusedNameKind(), nullptr);
    EXPECT_FALSE(platform::FileAppendOpen(file, path));
    EXPECT_NE(platform::RefusedNameKind(), nullptr);
    EXPECT_FALSE(platform::FileOpenInPlace(file, path));
    EXPECT_NE(platform::RefusedNameKind(), nullptr);
    EXPECT_FALSE(platform::FileOpen(file, path, platform::OpenMode::WriteOnly));
    EXPECT_EQ(State(dir.path, path), before);
  }
  e2e::TempDir dir{"tarvex_plain"};
  const std::string path = dir.path + "/LOG";
  e2e::WriteFile(path, "old contents");
  platform::DosFile file;
  ASSERT_TRUE(platform::FileCreate(file, path));
  platform::FileClose(file);
  EXPECT_EQ(e2e::ReadFile(path), "");
  EXPECT_FALSE(platform::FileOpen(file, dir.path + "/none", platform::OpenMode::WriteOnly));
  EXPECT_EQ(platform::RefusedNameKind(), nullptr);  // missing is no planted name
}
