// The scripted peer that keeps to the described protocol (tools/strict_peer)
// has frame code of its own, so that the stall tests do not pass on a fault
// it shares with tarvex. Its bytes are held here against the description's
// own examples, and its header hunt against the garbage allowance exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "protocol/wire.h"
#include "support/e2e.h"

namespace {

std::string StrictPeer() { return e2e::BinaryDir() + "/strict_peer"; }

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// What strict_peer decode prints for the bytes, read as a line at the rate.
std::string Decode(const std::string& bytes, long rate) {
  e2e::TempDir dir("strict_peer");
  const std::string path = dir.path + "/line";
  e2e::WriteFile(path, bytes);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  e2e::Started run = e2e::StartCommand({StrictPeer(), "--fd", "3", "--rate", std::to_string(rate), "decode"}, fd);
  close(fd);
  return e2e::Await(run, 20).stdout_text;
}

TEST(StrictPeer, BuildsTheDescribedExamples) {
  e2e::Started run = e2e::StartCommand({StrictPeer(), "examples"}, -1);
  const std::string out = e2e::Await(run, 10).stdout_text;
  // The hex header of RINIT 00 00 00 23, the binary header of FILE 00 00 00
  // 03, the subpacket "abc" ended with "k", both check values, the escape
  // table (CR, 0x10, 0x7F, 0x90 and 0xFF unchanged) and the block of a
  // README.TXT of 1200 bytes dated 1993-10-04 12:00:00, as described.
  for (const std::string& line : {
           std::string("rinit 2a2a185a30313030303030303233626535300d11"),
           std::string("file 2a185904000000036700abaa"),
           std::string("abc 616263186b80d03d7d"),
           std::string("crc16 31c3"),
           std::string("crc32 cbf43926"),
           std::string("escape 11:1851 13:1853 18:1858 91:18d1 93:18d3 98:18d8 0d:0d 10:10 7f:7f 90:90 ff:ff"),
           std::string("block 726561646d652e747874") + "00" + "31323030" + "20" + "3035343534303130313030",
       }) {
    EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\nin\n" << out;
  }
  // ACK ends with CR alone.
  const size_t ack = out.find("ack ");
  ASSERT_NE(ack, std::string::npos);
  EXPECT_EQ(out.substr(out.find('\n', ack) - 2, 2), "0d") << out;
}

TEST(StrictPeer, ReadsTheDescribedExamples) {
  const std::string line = "**\x18Z0100000023be50\r\x11" + Unhex("2a185904000000036700abaa") +
                           Unhex("616263186b80d03d7d");
  EXPECT_EQ(Decode(line, 115200), "header 1 00000023\nheader 4 00000003\nsubpacket k 616263\nresult -3\n");
  // An upper-case hex digit makes the header bad.
  EXPECT_EQ(Decode("**\x18Z0100000023BE50\r\x11", 115200), "result -1\n");
}

// Every byte that forms no header counts, whole subpackets of an old
// stream too: 2 x the line rate of them, at most 32767 (above 16383 bit/s),
// are passed over; one more ends the hunt.
TEST(StrictPeer, TheHeaderHuntAllowsExactlyTheDescribedGarbage) {
  const std::string header = "**\x18Z0100000023be50\r\x11";
  struct Case {
    long rate;
    size_t garbage;
    bool found;
  };
  for (const Case& c : {Case{115200, 32767, true}, Case{115200, 32768, false}, Case{16384, 32767, true},
                        Case{16383, 32766, true}, Case{16383, 32767, false}, Case{2400, 4800, true},
                        Case{2400, 4801, false}}) {
    const std::string out = Decode(std::string(c.garbage, 'x') + header, c.rate);
    EXPECT_EQ(out, c.found ? "header 1 00000023\nresult -3\n" : "result -10\n")
        << c.rate << " bit/s, " << c.garbage << " bytes";
  }
  // Eight good subpackets of 4096 bytes: more than the allowance at 115200.
  std::string data(kMaxSubpacket, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const std::vector<uint8_t> built = BuildSubpacket(reinterpret_cast<const uint8_t*>(data.data()), kMaxSubpacket, CRCG);
  const std::string subpacket(built.begin(), built.end());
  std::string stale;
  for (int i = 0; i < 7; ++i) stale += subpacket;
  EXPECT_EQ(Decode(stale + header, 115200), "header 1 00000023\nresult -3\n");
  EXPECT_EQ(Decode(stale + subpacket + header, 115200), "result -10\n");
}

}  // namespace
