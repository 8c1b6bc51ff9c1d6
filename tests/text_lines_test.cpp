// Text files read line by line in pieces: line ends, the cut of a long line
// and the skip of its rest, across the reader's pieces, and the end mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text_lines.h"
#include "support/e2e.h"

namespace {

std::vector<std::string> LinesOf(const std::string& content, size_t max_length) {
  e2e::TempDir dir{"tarvex_lines"};
  const std::string path = dir.path + "/f";
  e2e::WriteFile(path, content);
  platform::TextLines file;
  EXPECT_TRUE(file.Open(path, max_length));
  std::vector<std::string> lines;
  std::string line;
  while (file.Next(line)) lines.push_back(line);
  EXPECT_FALSE(file.Failed());
  return lines;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(TextLines, LineEndsCutsAndTheEndMark) {
  const std::string mega(3 * 1024 * 1024, '#');  // across many of the reader's pieces
  const struct {
    const char* what;
    std::string content;
    size_t max_length;
    Lines lines;
  } cases[] = {
      {"CR LF", "A=1\r\nB=2\r\n", 80, {"A=1", "B=2"}},
      {"LF, the last line unended", "A=1\nB=2", 80, {"A=1", "B=2"}},
      {"empty lines kept", "A\n\n\r\nB\n", 80, {"A", "", "", "B"}},
      {"a CR alone is kept", "\r\r\nA\n", 80, {"\r", "A"}},
      {"cut, the rest skipped", "ABCDEFGH\nIJ\n", 4, {"ABCD", "IJ"}},
      {"a CR just past the cut", "ABCD\r\nEF\r\n", 4, {"ABCD", "EF"}},
      {"a CR at the cut", "ABC\r\nD\n", 3, {"ABC", "D"}},
      {"a huge comment line", "#" + mega + "\r\nUFB=1\r\n", 80, {std::string(80, '#'), "UFB=1"}},
      {"a huge last line", "A\n" + mega, 2, {"A", "##"}},
      {"the end mark", "A\r\n\x1A", 80, {"A"}},
      {"the end mark ended", "A\r\n\x1A\r\n", 80, {"A", "\x1A"}},
      {"nothing", "", 80, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(LinesOf(c.content, c.max_length), c.lines) << c.what;
}

TEST(TextLines, AMissingFileOrOneNoFileIsNotOpened) {
  e2e::TempDir dir{"tarvex_lines"};
  platform::TextLines file;
  EXPECT_FALSE(file.Open(dir.path + "/missing", 80));
  EXPECT_FALSE(file.Open(dir.path, 80));
  std::string line;
  EXPECT_FALSE(file.Next(line));
}
