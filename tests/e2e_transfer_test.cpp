// Two real tarvex programs, headless, joined by a socket pair or by the line
// simulator: every file must arrive byte for byte with the sender's time.
#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/fault_rule.h"

using namespace e2e;

namespace {

using faults::Batch;
using faults::CountLines;
using faults::kStamp;

std::string AllEscapedBytes() {
  std::string s;
  for (int round = 0; round < 64; ++round) {
    for (uint8_t b : {0x11, 0x13, 0x18, 0x91, 0x93, 0x98}) s += static_cast<char>(b);
  }
  return s;
}

void Explain(const Result& r, const char* who) {
  std::fprintf(stderr, "--- %s exit %d%s\n%s\n", who, r.exit_code, r.timed_out ? " (timed out)" : "",
               r.screen.c_str());
}

// The cps figure of each line of a transfer log, in order.
std::vector<long> CpsFigures(const std::string& log) {
  std::vector<long> out;
  size_t at = 0;
  while ((at = log.find(" cps", at)) != std::string::npos) {
    size_t start = log.rfind(' ', at - 1);
    out.push_back(std::atol(log.c_str() + start + 1));
    at += 4;
  }
  return out;
}

}  // namespace

TEST(EndToEnd, BatchByPatternUnpaced) {
  Batch batch;
  batch.Add("EMPTY.BIN", "");
  batch.Add("ONE.BIN", "x");
  batch.Add("EXACT4K.BIN", RandomBytes(4096, 1));
  batch.Add("EXACT8K.BIN", RandomBytes(8192, 2));
  batch.Add("ESCAPES.BIN", AllEscapedBytes());
  batch.Add("RANDOM.BIN", RandomBytes(5 * 1024 * 1024, 3));
  Result rs, rr;
  RunPair(batch.Sender({"*.BIN"}), batch.Receiver(), rs, rr, 120);
  if (rs.exit_code != 0 || rr.exit_code != 0) {
    Explain(rs, "sender");
    Explain(rr, "receiver");
  }
  EXPECT_EQ(rs.exit_code, 0);
  EXPECT_EQ(rr.exit_code, 0);
  batch.ExpectAllArrived();
  EXPECT_EQ(CountLines(batch.SendLog(), "S "), 6) << batch.SendLog();
  EXPECT_EQ(CountLines(batch.ReceiveLog(), "R "), 6) << batch.ReceiveLog();
  // Both ends log the same throughput for each file: the figure of the
  // file's last subpacket, however the window's drawing was paced.
  EXPECT_EQ(CpsFigures(batch.SendLog()), CpsFigures(batch.ReceiveLog()))
      << batch.SendLog() << batch.ReceiveLog();
  EXPECT_TRUE(rr.stdout_text.empty());
  EXPECT_NE(rr.screen.find("Tarvex: DOS Error Level = 0"), std::string::npos) << rr.screen;
  std::string info = ReadFile(batch.sender_home.Path() + "EXITCODE.INF");
  EXPECT_NE(info.find("ExitCode  = 0"), std::string::npos) << info;
  EXPECT_NE(ReadFile(batch.receiver_home.Path() + "EXITCODE.INF").find("ExitCode  = 0"),
            std::string::npos);
}

// Names a receiver would cut at ':' or '\\' arrive as files of their own.
TEST(EndToEnd, LocalNamesWithColonsAndBackslashesStayApart) {
  Batch batch;
  batch.Add("a\\b.txt", "first\r\n");
  batch.Add("c\\b.txt", "second\r\n");
  batch.Add("x:b.txt", "third\r\n");
  Result rs, rr;
  RunPair(batch.Sender({"*.txt"}), batch.Receiver(), rs, rr, 60);
  EXPECT_EQ(rs.exit_code, 0);
  EXPECT_EQ(rr.exit_code, 0);
  EXPECT_EQ(batch.Received("A_B.TXT"), "first\r\n");
  EXPECT_EQ(batch.Received("C_B.TXT"), "second\r\n");
  EXPECT_EQ(batch.Received("X_B.TXT"), "third\r\n");
  EXPECT_EQ(batch.Received("B.TXT"), "");
}

TEST(EndToEnd, ParameterListAndControlFile) {
  {
    Batch batch;
    batch.Add("A.TXT", "alpha\r\n");
    batch.Add("B.TXT", "bravo\r\n");
    batch.Add("C.TXT", "charlie\r\n");
    Result rs, rr;
    RunPair(batch.Sender({"A.TXT", "B.TXT", "C.TXT"}), batch.Receiver(), rs, rr, 60);
    EXPECT_EQ(rs.exit_code, 0);
    EXPECT_EQ(rr.exit_code, 0);
    batch.ExpectAllArrived();
  }
  {
    Batch batch;
    batch.Add("X.DAT", RandomBytes(3000, 7));
    batch.Add("Y.DAT", RandomBytes(10, 8));
    WriteFile(batch.outbox.path + "/LIST.CTL", "Port 1\r\nBaud 38400\r\nX.DAT\r\nY.DAT\r\n");
    Result rs, rr;
    RunPair(batch.Sender({"@LIST.CTL"}), batch.Receiver(), rs, rr, 60);
    EXPECT_EQ(rs.exit_code, 0);
    EXPECT_EQ(rr.exit_code, 0);
    batch.ExpectAllArrived();
  }
}

TEST(EndToEnd, ACompleteFileIsDeclinedAndAShorterOneResumed) {
  Batch batch;
  std::string whole = RandomBytes(50000, 11);
  batch.Add("PART.BIN", whole);
  batch.Add("DONE.BIN", "already here");
  WriteFile(batch.inbox.path + "/PART.BIN", whole.substr(0, 20000));
  WriteFile(batch.inbox.path + "/DONE.BIN", "already here");
  Result rs, rr;
  RunPair(batch.Sender({"*.BIN"}), batch.Receiver(), rs, rr, 60);
  EXPECT_EQ(rr.exit_code, 0);
  EXPECT_TRUE(ReadFile(batch.inbox.path + "/PART.BIN") == whole);
  EXPECT_EQ(CountLines(batch.ReceiveLog(), "V "), 1) << batch.ReceiveLog();
  EXPECT_EQ(CountLines(batch.SendLog(), "V "), 1) << batch.SendLog();
}

namespace {

struct PacedCase {
  const char* rate;
  size_t size;
};

}  // namespace

TEST(EndToEnd, PacedLinesAtSeveralRates) {
  for (PacedCase c : {PacedCase{"2400", 700}, PacedCase{"38400", 20000}, PacedCase{"115200", 60000}}) {
    SCOPED_TRACE(c.rate);
    Batch batch;
    batch.Add("PACED.BIN", RandomBytes(c.size, 21));
    batch.Add("SMALL.TXT", "small\r\n");
    Result rs, rr;
    std::string summary;
    RunPairSimulated(batch.Sender({"*.*"}, c.rate), batch.Receiver(c.rate),
                     {"--rate", c.rate, "--seed", "5"}, rs, rr, summary, 90);
    EXPECT_EQ(rs.exit_code, 0) << summary << rs.screen;
    EXPECT_EQ(rr.exit_code, 0) << summary << rr.screen;
    batch.ExpectAllArrived();
  }
}

TEST(EndToEnd, ALineCutMidFileIsResumedByTheNextRun) {
  Batch batch;
  std::string content = RandomBytes(120000, 31);
  batch.Add("BIG.BIN", content);
  Result rs, rr;
  std::string summary;
  RunPairSimulated(batch.Sender({"BIG.BIN"}), batch.Receiver(), {"--rate", "115200", "--cut-ab", "50000"},
                   rs, rr, summary, 60);
  EXPECT_EQ(rs.exit_code, 1) << summary;
  EXPECT_EQ(rr.exit_code, 1) << summary;
  std::string part = ReadFile(batch.inbox.path + "/BIG.BIN");
  ASSERT_GT(part.size(), 0u);
  ASSERT_LT(part.size(), content.size());
  EXPECT_TRUE(content.compare(0, part.size(), part) == 0) << "the partial file is no prefix";

  RunPair(batch.Sender({"BIG.BIN"}), batch.Receiver(), rs, rr, 60);
  EXPECT_EQ(rs.exit_code, 0);
  EXPECT_EQ(rr.exit_code, 0);
  batch.ExpectAllArrived();
  EXPECT_EQ(CountLines(batch.ReceiveLog(), "V "), 1) << batch.ReceiveLog();
}
