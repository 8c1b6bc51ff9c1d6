// Frames on the line: what the senders put out, and how the header hunt and
// the subpacket reader take them in.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/bios.h"
#include "protocol/link.h"
#include "protocol/wire.h"
#include "serial/port.h"
#include "state/transfer_status.h"
#include "support/link_fixture.h"

namespace {

using link_test::Hex;
using link_test::LinkFixture;
using link_test::WindowText;

// The builders make whole frames from a type and a number, which tests feed to the reader as they
// are or damage at a known offset. The number travels low byte first, so 0x23000000 becomes the
// bytes 00 00 00 23.
class LinkFrames : public LinkFixture {
 protected:
  static std::vector<uint8_t> HexFrame(uint8_t type, uint32_t number) {
    uint8_t h[4];
    NumberToHeader(number, h);
    return BuildHexHeader(type, h);
  }
  static std::vector<uint8_t> BinaryFrame(uint8_t type, uint32_t number) {
    uint8_t h[4];
    NumberToHeader(number, h);
    return BuildBinaryHeader(type, h);
  }
  int Header() {
    uint8_t h[4] = {};
    int c = GetHeader(h);
    // Only a frame type is zero or more; after an error or a time-out the header bytes mean
    // nothing, so they are not compared.
    if (c >= 0) {
      EXPECT_EQ(HeaderToNumber(h), Link.ReceivedPosition);
    }
    return c;
  }
};

TEST_F(LinkFrames, SentBytesAreTheWireExamples) {
  const uint8_t rinit[4] = {0, 0, 0, 0x23};
  SendHexHeader(RINIT, rinit);
  EXPECT_EQ(Sent(), std::string("**\x18Z0100000023be50\r\x11"));

  const uint8_t ack[4] = {1, 2, 3, 4};
  for (uint8_t type : {ACK, FIN}) {
    SendHexHeader(type, ack);
    std::string sent = Sent();
    // Two stars, CAN, Z, two type digits, eight header digits and four check digits make 18 bytes,
    // and the CR is the 19th. RINIT above has an XON after that; ACK and FIN must not.
    ASSERT_EQ(sent.size(), 19u);
    EXPECT_EQ(sent.back(), '\r');
  }

  const uint8_t file[4] = {0, 0, 0, 3};
  SendBinaryHeader(kFile, file);
  EXPECT_EQ(Hex(Sent()), "2A 18 59 04 00 00 00 03 67 00 AB AA");

  const uint8_t abc[3] = {'a', 'b', 'c'};
  SendSubpacket(abc, 3, CRCW);
  // Three data bytes, then CAN and the end code 6B for CRCW, then four check bytes.
  EXPECT_EQ(Hex(Sent()), "61 62 63 18 6B 80 D0 3D 7D");

  // An escaped byte goes out as CAN and the byte XOR 40 hex: 18 becomes 18 58 and 93 becomes 18
  // D3, while 7F passes unchanged. The hex digits of A5 are lower case, the only case the header
  // reader accepts.
  SendEscaped(0x18);
  SendEscaped(0x93);
  SendEscaped(0x7F);
  SendHexByte(0xA5);
  EXPECT_EQ(Hex(Sent()), "18 58 18 D3 7F 61 35");
}

TEST_F(LinkFrames, BinaryHeadersPauseHalfASecondExceptData) {
  const uint8_t h[4] = {0, 0, 0, 0};
  struct Row { uint8_t type; bool pause; };
  for (Row row : {Row{kFile, true}, Row{DATA, false}, Row{kEof, true}, Row{FIN, true}}) {
    uint64_t start = Now();
    SendBinaryHeader(row.type, h);
    uint64_t took = Now() - start;
    if (row.pause) {
      EXPECT_GE(took, 500000u) << int(row.type);
      EXPECT_LT(took, 560000u) << int(row.type);
    } else {
      EXPECT_LT(took, 50000u);
    }
    // Sent() also empties the capture, so each row starts with nothing pending.
    Sent();
  }
}

TEST_F(LinkFrames, SubpacketStartsTheThroughputClockOnce) {
  const uint8_t data[1] = {0};
  EXPECT_EQ(Link.DataPhase, 0);
  uint32_t first = platform::BiosTicks();
  SendSubpacket(data, 1, CRCG);
  EXPECT_EQ(Link.DataPhase, 10);
  EXPECT_EQ(TransferStatus.StartTicks, first);
  EXPECT_EQ(WindowText(41, 6, 7), "  DATA ");
  // Five seconds are about 91 ticks, so a second subpacket that restarted the clock would show up
  // in StartTicks.
  platform::AdvanceVirtualClock(5000000);
  SendSubpacket(data, 1, CRCE);
  EXPECT_EQ(TransferStatus.StartTicks, first);
}

TEST_F(LinkFrames, ReadsHexAndBinaryHeaders) {
  Inject(HexFrame(RINIT, 0x23000000));
  Inject(BinaryFrame(DATA, 123456));
  EXPECT_EQ(Header(), RINIT);
  EXPECT_EQ(Link.ReceivedPosition, 0x23000000u);
  EXPECT_EQ(Link.ReceivedType, RINIT);
  EXPECT_EQ(Header(), DATA);  // the hex trailer was consumed
  EXPECT_EQ(Link.ReceivedPosition, 123456u);
  EXPECT_EQ(WindowText(41, 6, 8), " GHDR   ");

  // ACK ends with CR alone; the reader waits out two ticks for the XON.
  Inject(HexFrame(ACK, 77));
  // Two ticks are about 110 ms. The RPOS read next shows that the wait for a missing XON does no
  // harm to the following frame.
  uint64_t start = Now();
  EXPECT_EQ(Header(), ACK);
  EXPECT_GE(Now() - start, 2u * 54900u);
  Inject(HexFrame(RPOS, 5));
  EXPECT_EQ(Header(), RPOS);
  EXPECT_EQ(TransferStatus.BadCount, 0);
}

TEST_F(LinkFrames, TheHexTrailerTakesOnlyTrailerBytes) {
  // A sender answers the first RINIT with FILE at once, so FILE may follow
  // RQINIT's trailer with no pause: when the XON was lost on the way, its
  // "*" must not be taken for the trailer.
  // After the CR, a byte that cannot begin a header is dropped: a damaged
  // XON left for the next read would hold a sender waiting for its reply.
  struct Row {
    const char* name;
    std::string trailer;
    size_t left;  // trailer bytes the next hunt meets (flow bytes it skips)
  };
  const Row rows[] = {
      {"CR XON", "\r\x11", 0},          {"CR, XON lost", "\r", 0},
      {"none", "", 0},                  {"CR LF XON", "\r\n\x11", 1},
      {"LF CR XON", "\n\r\x11", 0},     {"with the parity bit", std::string("\x8D\x91\x8A", 3), 1},
      {"CR, a stray byte", "\rx", 0},    {"CR, XON damaged to 0x10", "\r\x10", 0},
      {"CR, XON damaged to 0x01", "\r\x01", 0}, {"CR, XON damaged to XOFF", "\r\x13", 0},
      {"CR, XON damaged to 0x19", "\r\x19", 0},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> hex = HexFrame(RQINIT, 0);
    hex.resize(18);  // its own trailer left off
    const std::vector<uint8_t> file = BinaryFrame(kFile, 3);
    std::string bytes(hex.begin(), hex.end());
    bytes += row.trailer;
    bytes += std::string(file.begin(), file.end());
    Arrive(bytes);
    EXPECT_EQ(Header(), RQINIT) << row.name;
    EXPECT_EQ(PortTable[handle].Count, file.size() + row.left) << row.name;
    EXPECT_EQ(Header(), kFile) << row.name;
    EXPECT_EQ(Link.ReceivedPosition, 3u) << row.name;
    EXPECT_EQ(PortTable[handle].Count, 0u) << row.name;
    EXPECT_EQ(TransferStatus.BadCount, 0) << row.name;
  }
}

TEST_F(LinkFrames, BadHexHeaders) {
  // An upper-case digit: bad, not counted. A wrong CRC: bad and counted.
  std::vector<uint8_t> upper = HexFrame(RPOS, 0xAB);
  // Offsets 6 and 7 hold the first header byte, after the four lead-in characters and two type
  // digits. With the number 0xAB that byte is "ab", so only the case changes and the value stays
  // the same.
  upper[6] = 'A';
  upper[7] = 'B';
  Inject(upper);
  EXPECT_EQ(Header(), RX_ERROR);
  EXPECT_EQ(TransferStatus.BadCount, 0);
  // Whatever the failed read left in the ring would otherwise come ahead of the next frame.
  StopAndBreak();

  std::vector<uint8_t> wrong = HexFrame(RPOS, 0xAB);
  // Offset 15 is the second of the four check digits. The replacement is still a legal digit, so
  // the CRC must fail and not the digit test.
  wrong[15] = wrong[15] == '0' ? '1' : '0';
  Inject(wrong);
  EXPECT_EQ(Header(), RX_ERROR);
  EXPECT_EQ(TransferStatus.BadCount, 1);
}

TEST_F(LinkFrames, CanWhileHunting) {
  // CAN, x, CAN, "Z": the first CAN counts as the lead-in.
  std::vector<uint8_t> frame = HexFrame(ACK, 9);
  std::vector<uint8_t> odd = {0x18, 'x'};
  // Skipping two bytes drops the stars, so the line carries 18 78 18 5A and then the digits.
  odd.insert(odd.end(), frame.begin() + 2, frame.end());
  Inject(odd);
  EXPECT_EQ(Header(), ACK);
  EXPECT_EQ(Link.ReceivedPosition, 9u);

  // CAN with "k" is a subpacket ending, not a header format, so the hunt gives up at once.
  Inject("\x18k");
  EXPECT_EQ(Header(), RX_ERROR);

  // Five CANs are not yet a cancel: the hunt runs on into its time-out.
  Link.LinkTimeout = 18;
  // One CAN more would end the whole program, as the LinkAbort test with six shows.
  Inject(std::string(5, '\x18'));
  EXPECT_EQ(Header(), RX_TIMEOUT);
}

TEST_F(LinkFrames, BadBinaryHeaders) {
  // An end code in the type position fails the check.
  Inject(std::string("*\x18Y\x18h\x00\x00\x00\x03\x67\x00\xAB\xAA", 13));
  EXPECT_EQ(Header(), RX_ERROR);
  EXPECT_EQ(TransferStatus.BadCount, 1);

  // Raw XON inside a binary frame is data.
  std::vector<uint8_t> frame = BinaryFrame(RPOS, 0x11);
  // The position byte 0x11 was sent as 18 51. Erasing the 18 and writing 11 over the 51 leaves it
  // raw; the CRC still matches because it covers the byte before escaping.
  ASSERT_EQ(frame[4], 0x18);
  frame.erase(frame.begin() + 4);
  frame[4] = 0x11;
  Inject(frame);
  EXPECT_EQ(Header(), RPOS);
  EXPECT_EQ(Link.ReceivedPosition, 0x11u);
}

TEST_F(LinkFrames, GarbageWithinTheAllowanceIsSkipped) {
  struct Row { int32_t rate; size_t allowance; };
  // These are the exact limits: in the LinkAbort test one byte more, 601 or 32768, ends the
  // program.
  for (Row row : {Row{300, 600}, Row{19200, 32767}}) {
    Link.LineRate = row.rate;
    std::string garbage(row.allowance, 'x');
    std::vector<uint8_t> frame = HexFrame(ACK, 1);
    garbage += std::string(frame.begin(), frame.end());
    Inject(garbage);
    EXPECT_EQ(Header(), ACK) << row.rate;
  }
}

// After our receiver asked for a position again, the old stream that is
// still on its way costs nothing: at 300 bit/s (600 bytes allowed) some 5 KB
// of whole subpackets, behind the tail of one cut short, before the header.
TEST_F(LinkFrames, AfterARewindRequestTheOldStreamIsNotGarbage) {
  Link.LineRate = 300;
  Link.RewindAsked = true;
  std::string stream;
  uint8_t data[128];
  for (int i = 0; i < 40; ++i) {
    for (int k = 0; k < 128; ++k) data[k] = static_cast<uint8_t>(i * 131 + k * 7);
    std::vector<uint8_t> sub = BuildSubpacket(data, 128, CRCG);
    stream.append(sub.begin() + (i == 0 ? 60 : 0), sub.end());
  }
  std::vector<uint8_t> frame = BinaryFrame(DATA, 4096);
  stream.append(frame.begin(), frame.end());
  Inject(stream);
  EXPECT_EQ(Header(), DATA);
  EXPECT_EQ(Link.ReceivedPosition, 4096u);
}

TEST_F(LinkFrames, OtherKeysAreDropped) {
  platform::PushKey('a');
  Inject(HexFrame(ACK, 2));
  EXPECT_EQ(Header(), ACK);
  EXPECT_FALSE(platform::KeyPressed());
}

TEST_F(LinkFrames, ReadsASubpacket) {
  std::vector<uint8_t> buffer(kMaxSubpacket);
  Inject(BuildSubpacket(reinterpret_cast<const uint8_t*>("abc"), 3, CRCW));
  EXPECT_EQ(GetSubpacket(buffer.data(), kMaxSubpacket), GOT_CRCW);
  // Only data bytes are counted: this subpacket takes nine bytes on the line, but the count is 3.
  EXPECT_EQ(Link.ReceivedCount, 3);
  EXPECT_EQ(std::memcmp(buffer.data(), "abc", 3), 0);
  EXPECT_EQ(TransferStatus.CheckName, "QXC");
  EXPECT_EQ(Link.DataPhase, 10);
  EXPECT_EQ(WindowText(41, 6, 8), "  DATA  ");

  // Exactly kMaxSubpacket bytes must still be accepted; one more is an error in SubpacketEndings.
  std::vector<uint8_t> full(kMaxSubpacket, 0x98);
  Inject(BuildSubpacket(full.data(), kMaxSubpacket, CRCQ));
  EXPECT_EQ(GetSubpacket(buffer.data(), kMaxSubpacket), GOT_CRCQ);
  EXPECT_EQ(Link.ReceivedCount, kMaxSubpacket);
}

TEST_F(LinkFrames, SubpacketEndings) {
  std::vector<uint8_t> over(kMaxSubpacket + 1, 'z');
  std::vector<uint8_t> bad = BuildSubpacket(reinterpret_cast<const uint8_t*>("abc"), 3, CRCW);
  // This damages the last check byte only, 7D becoming 7C, so data and end code still read
  // normally and the CRC alone fails.
  bad.back() ^= 0x01;
  struct Row {
    std::vector<uint8_t> bytes;
    bool hang_up;
    int result;
    const char* message;
    int bad_count;
  };
  // Five CANs are enough to cancel inside a subpacket, unlike in the header hunt. Of the three
  // RX_ERROR rows only the wrong CRC raises BadCount, and it is also the one that leaves no
  // message.
  const Row rows[] = {
      {{'a', 0x18, 0x18, 0x18, 0x18, 0x18}, false, kCan, "Tarvex: Remote abort request.", 0},
      {{'a', 'b'}, false, RX_TIMEOUT, "Tarvex: Timeout              ", 0},
      {{'a'}, true, RX_NOCARRIER, "Tarvex: Lost carrier         ", 0},
      {{'a', 0x18, '0', 'r', 'e', 's', 't'}, false, RX_ERROR, "Tarvex: Wait for clear line. ", 0},
      {bad, false, RX_ERROR, "", 1},
      {BuildSubpacket(over.data(), kMaxSubpacket + 1, CRCW), false, RX_ERROR,
       "Tarvex: Unknow Subpacket     ", 0},
  };
  Link.LinkTimeout = 18;
  for (const Row& row : rows) {
    TransferStatus.StatusMessage.clear();
    TransferStatus.BadCount = 0;
    // The row before may have hung up, so the carrier comes back before new bytes arrive. Where
    // hang_up is set it drops only after them, since bytes already in the ring are read before the
    // loss is reported.
    far->SetCarrier(true);
    StopAndBreak();
    Arrive(std::string(row.bytes.begin(), row.bytes.end()));
    if (row.hang_up) far->SetCarrier(false);
    std::vector<uint8_t> buffer(kMaxSubpacket);
    EXPECT_EQ(GetSubpacket(buffer.data(), kMaxSubpacket), row.result) << row.message;
    EXPECT_EQ(TransferStatus.StatusMessage, row.message);
    EXPECT_EQ(TransferStatus.BadCount, row.bad_count) << row.message;
  }
  // A bad escape empties the ring: nothing of "rest" is left to read.
  far->SetCarrier(true);
  StopAndBreak();
  // The literal is split because "\x180" would be read as one longer hex escape.
  Arrive(std::string("a\x18" "0rest"));
  std::vector<uint8_t> buffer(kMaxSubpacket);
  EXPECT_EQ(GetSubpacket(buffer.data(), kMaxSubpacket), RX_ERROR);
  EXPECT_FALSE(PortCharReady(handle));
}

TEST_F(LinkFrames, CancelAndAttention) {
  Arrive("stale");
  SendCancel();
  EXPECT_FALSE(PortCharReady(handle));
  EXPECT_EQ(Hex(Sent()), link_test::CancelHex());
  EXPECT_EQ(WindowText(41, 6, 9), " CANCEL  ");

  // Eight bytes longer than the limit, so that the second call below shows the sender stopping at
  // kMaxAttention and not at the end of the array.
  uint8_t text[kMaxAttention + 8] = {};
  // The bytes DD and DE are commands and never go out as text; together they must cause one break
  // and at least two seconds of waiting. The D after the NUL must not be sent.
  std::memcpy(text, "AB\xDD\xDE" "C\0D", 7);
  int breaks = far->FarBreaks();
  uint64_t start = Now();
  SendAttention(text);
  EXPECT_GE(Now() - start, 2000000u);
  EXPECT_EQ(Sent(), "ABC");
  EXPECT_EQ(far->FarBreaks(), breaks + 1);
  EXPECT_EQ(WindowText(41, 6, 7), " WAIT  ");

  // No NUL: the first 4096 bytes and no more.
  std::memset(text, 'q', sizeof text);
  SendAttention(text);
  EXPECT_EQ(Sent(), std::string(kMaxAttention, 'q'));
}

}  // namespace
