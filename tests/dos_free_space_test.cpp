// Free space for a receiver whose download directory is missing: the file
// system it would be on, so that creating the file is what fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/dos.h"

TEST(FreeSpace, AMissingDirectoryCountsAsItsNearestParent) {
  char tmpl[] = "/tmp/tarvex_free_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  int32_t here = platform::FreeSpace(dir);
  ASSERT_GT(here, 0);
  for (const std::string& missing : {dir + "/none", dir + "/none/", dir + "/a/b/c/"}) {
    int32_t there = platform::FreeSpace(missing);
    EXPECT_GT(there, 0) << missing;
    EXPECT_LT(std::abs(static_cast<int64_t>(there) - here), 1 << 20) << missing;
  }
  EXPECT_GT(platform::FreeSpace("no_such_directory_here/"), 0);
  // A path through a file is no directory at all.
  std::string file = dir + "/file";
  FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  EXPECT_EQ(platform::FreeSpace(file + "/x/"), 0);
  unlink(file.c_str());
  rmdir(dir.c_str());
}
