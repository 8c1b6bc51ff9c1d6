// Escapes, headers and subpackets, byte for byte and both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "protocol/wire.h"
#include "support/wire_bytes.h"

namespace {

using wire_bytes::Bytes;
using wire_bytes::EscapedReader;
using wire_bytes::FromHex;
using wire_bytes::FromText;
using wire_bytes::RawReader;
using wire_bytes::ToHex;

TEST(WireEscape, EncodesExactlyTheSixBytes) {
  struct Row { uint8_t byte; const char* wire; };
  const Row rows[] = {
      {0x11, "18 51"}, {0x13, "18 53"}, {0x18, "18 58"}, {0x91, "18 D1"}, {0x93, "18 D3"},
      {0x98, "18 D8"}, {0x0D, "0D"},    {0x10, "10"},    {0x7F, "7F"},    {0x90, "90"},
      {0xFF, "FF"},    {0x12, "12"},    {0x00, "00"},
  };
  for (const Row& row : rows) {
    Bytes out;
    AppendEscaped(out, row.byte);
    EXPECT_EQ(ToHex(out), row.wire) << int(row.byte);
  }
  int escaped = 0;
  for (int b = 0; b < 256; ++b) escaped += NeedsEscape(static_cast<uint8_t>(b));
  EXPECT_EQ(escaped, 6);
}

// The wide scan finds each of the six (and nothing else) at every place of
// a run, in plain runs of every length, as the byte-at-a-time form does.
TEST(WireEscape, SubpacketEscapesAsByteByByte) {
  std::mt19937 rng(5);
  const uint8_t specials[] = {0x11, 0x13, 0x18, 0x91, 0x93, 0x98, 0x10, 0x12, 0x19, 0x51, 0x58};
  for (int round = 0; round < 400; ++round) {
    Bytes data(rng() % 200);
    for (auto& b : data) {
      const unsigned pick = rng() % 64;
      b = pick < 4 ? specials[rng() % std::size(specials)] : static_cast<uint8_t>(rng());
    }
    if (round >= 200 && !data.empty()) {  // one escape alone in a plain run
      std::fill(data.begin(), data.end(), 0x41);
      data[rng() % data.size()] = specials[rng() % 6];
    }
    Bytes expected;
    for (uint8_t b : data) AppendEscaped(expected, b);
    const Bytes wire = BuildSubpacket(data.data(), static_cast<int>(data.size()), CRCG);
    ASSERT_GE(wire.size(), expected.size());
    EXPECT_EQ(ToHex(Bytes(wire.begin(), wire.begin() + static_cast<long>(expected.size()))),
              ToHex(expected));
    EXPECT_EQ(wire[expected.size()], kCanByte);
  }
}

TEST(WireEscape, DecodesEveryRow) {
  struct Row { const char* wire; int result; };
  const Row rows[] = {
      {"18 41", 0x01},        {"18 30", RX_ERROR},   {"18 6C", 0x7F},
      {"18 6D", 0xFF},        {"18 58", 0x18},       {"18 D1", 0x91},
      {"18 68", GOT_CRCE},    {"18 69", GOT_CRCG},   {"18 6A", GOT_CRCQ},
      {"18 6B", GOT_CRCW},    {"18 18 18 18 51", 0x11}, {"18 18 51", 0x11},
      {"18 18 18 18 18", GOT_CAN}, {"18 18 18 18 18 41", GOT_CAN},
      {"18 60", RX_ERROR},    {"18 20", RX_ERROR},   {"18 7F", RX_ERROR},
      {"18", RX_TIMEOUT},     {"11", 0x11},          {"13", 0x13},
      {"7F", 0x7F},           {"42", 0x42},
  };
  for (const Row& row : rows) {
    EscapedReader read(FromHex(row.wire));
    EXPECT_EQ(read(), row.result) << row.wire;
  }
}

TEST(WireEscape, PassesCarrierLossThrough) {
  EscapeDecoder decoder;
  EXPECT_EQ(decoder.Feed(RX_NOCARRIER), RX_NOCARRIER);
  EXPECT_EQ(decoder.Feed(kCanByte), kNeedMore);
  EXPECT_EQ(decoder.Feed(kCanByte), kNeedMore);
  EXPECT_EQ(decoder.Feed(RX_NOCARRIER), RX_NOCARRIER);
  EXPECT_EQ(decoder.Feed('A'), 'A');  // the escape is over
}

TEST(WireHeaders, RinitHexHeader) {
  const uint8_t h[4] = {0x00, 0x00, 0x00, 0x23};
  Bytes expected = FromText("**");
  expected.push_back(0x18);
  for (uint8_t b : FromText("Z0100000023be50")) expected.push_back(b);
  expected.push_back(0x0D);
  expected.push_back(0x11);
  EXPECT_EQ(ToHex(BuildHexHeader(RINIT, h)), ToHex(expected));
}

TEST(WireHeaders, AckAndFinEndWithCrOnly) {
  const uint8_t h[4] = {1, 2, 3, 4};
  for (int type = 0; type <= COMMAND; ++type) {
    Bytes frame = BuildHexHeader(static_cast<uint8_t>(type), h);
    bool cr_only = type == ACK || type == FIN;
    ASSERT_EQ(frame.size(), cr_only ? 19u : 20u) << type;
    EXPECT_EQ(frame[18], 0x0D);
    if (!cr_only) {
      EXPECT_EQ(frame[19], 0x11);
    }
  }
}

TEST(WireHeaders, FileBinaryHeader) {
  const uint8_t h[4] = {0x00, 0x00, 0x00, kFileOptionResume};
  EXPECT_EQ(ToHex(BuildBinaryHeader(kFile, h)), "2A 18 59 04 00 00 00 03 67 00 AB AA");
}

// Reads a hex frame back the way the hunt does: after "*", "*", CAN, "Z".
int ReadHexFrame(const Bytes& frame, int& type, uint8_t header[4]) {
  RawReader raw{Bytes(frame.begin() + 4, frame.end()), 0, true};
  return DecodeHexBody([&] { return raw(); }, type, header);
}

int ReadBinaryFrame(const Bytes& frame, int& type, uint8_t header[4]) {
  EscapedReader read(Bytes(frame.begin() + 3, frame.end()));
  return DecodeBinaryBody([&] { return read(); }, type, header);
}

TEST(WireHeaders, UppercaseHexDigitIsABadDigitNotABadCheck) {
  const uint8_t h[4] = {0x00, 0x00, 0x00, 0x23};
  Bytes frame = BuildHexHeader(RINIT, h);
  frame[12] = 'A';  // "23" becomes "2A"... written upper case
  frame[13] = 'B';
  int type = -1;
  uint8_t got[4];
  EXPECT_EQ(ReadHexFrame(frame, type, got), RX_ERROR);
  frame = BuildHexHeader(RINIT, h);
  frame[17] = frame[17] == '0' ? '1' : '0';  // last CRC digit
  EXPECT_EQ(ReadHexFrame(frame, type, got), kBadCheck);
  frame = BuildHexHeader(RINIT, h);
  frame[6] = 'g';
  EXPECT_EQ(ReadHexFrame(frame, type, got), RX_ERROR);
}

TEST(WireHeaders, EndCodeInTheTypePositionFailsTheCheck) {
  const Bytes frame = FromHex("2A 18 59 18 68 00 00 00 03 67 00 AB AA");
  int type = 0;
  uint8_t got[4];
  EXPECT_EQ(ReadBinaryFrame(frame, type, got), kBadCheck);
  EXPECT_EQ(type, GOT_CRCE);
}

TEST(WireHeaders, EscapeInsideHeaderBytesIsPassedUp) {
  const Bytes frame = FromHex("2A 18 59 04 00 18 6B 00 03 67 00 AB AA");
  int type = 0;
  uint8_t got[4];
  EXPECT_EQ(ReadBinaryFrame(frame, type, got), GOT_CRCW);
}

TEST(WireSubpacket, AbcEndedWithCrcw) {
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  EXPECT_EQ(ToHex(BuildSubpacket(abc, 3, CRCW)), "61 62 63 18 6B 80 D0 3D 7D");
  uint8_t buffer[kMaxSubpacket];
  int count = -1;
  EscapedReader read(FromHex("61 62 63 18 6B 80 D0 3D 7D"));
  EXPECT_EQ(DecodeSubpacket([&] { return read(); }, buffer, kMaxSubpacket, count), GOT_CRCW);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(buffer[2], 0x63);
}

TEST(WireSubpacket, EmptySubpacketCoversTheEndCodeAlone) {
  Bytes frame = BuildSubpacket(nullptr, 0, CRCE);
  ASSERT_GE(frame.size(), 6u);
  EXPECT_EQ(frame[0], 0x18);
  EXPECT_EQ(frame[1], CRCE);
  uint32_t crc = Crc32Update(CRCE, 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
  Bytes crc_bytes;
  for (int i = 0; i < 4; ++i) AppendEscaped(crc_bytes, static_cast<uint8_t>(crc >> (8 * i)));
  EXPECT_EQ(ToHex(Bytes(frame.begin() + 2, frame.end())), ToHex(crc_bytes));
  uint8_t buffer[kMaxSubpacket];
  int count = -1;
  EscapedReader read(frame);
  EXPECT_EQ(DecodeSubpacket([&] { return read(); }, buffer, kMaxSubpacket, count), GOT_CRCE);
  EXPECT_EQ(count, 0);
}

TEST(WireSubpacket, At4096AcceptedAt4097Refused) {
  std::vector<uint8_t> data(kMaxSubpacket + 1, 0x18);
  uint8_t buffer[kMaxSubpacket];
  int count = 0;
  EscapedReader full(BuildSubpacket(data.data(), kMaxSubpacket, CRCG));
  EXPECT_EQ(DecodeSubpacket([&] { return full(); }, buffer, kMaxSubpacket, count), GOT_CRCG);
  EXPECT_EQ(count, kMaxSubpacket);
  EscapedReader over(BuildSubpacket(data.data(), kMaxSubpacket + 1, CRCG));
  EXPECT_EQ(DecodeSubpacket([&] { return over(); }, buffer, kMaxSubpacket, count), kOverlong);
  EXPECT_EQ(count, kMaxSubpacket);
}

TEST(WireSubpacket, OtherEndsArePassedUpAfterTheHook) {
  struct Row { const char* wire; int result; };
  const Row rows[] = {
      {"41 42 18 18 18 18 18", GOT_CAN},
      {"41 18 30", RX_ERROR},
      {"41 42", RX_TIMEOUT},
      {"41 42 18 6B 00 00 00 00", kBadCheck},
  };
  for (const Row& row : rows) {
    uint8_t buffer[kMaxSubpacket];
    int count = 0, hooks = 0;
    EscapedReader read(FromHex(row.wire));
    EXPECT_EQ(DecodeSubpacket([&] { return read(); }, buffer, kMaxSubpacket, count,
                              [&] { ++hooks; }),
              row.result)
        << row.wire;
    EXPECT_EQ(hooks, 1) << row.wire;
  }
}

TEST(WireNumbers, HeaderBytesLeastSignificantFirst) {
  uint8_t h[4];
  NumberToHeader(0x12345678u, h);
  EXPECT_EQ(h[0], 0x78);
  EXPECT_EQ(h[3], 0x12);
  EXPECT_EQ(HeaderToNumber(h), 0x12345678u);
}

// Everything built reads back, over many seeds: hex and binary headers of any
// type and header bytes, subpackets of any length and end code.
TEST(WireRoundTrip, RandomFramesReadBack) {
  const uint8_t ends[] = {CRCE, CRCG, CRCQ, CRCW};
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    uint8_t type = static_cast<uint8_t>(rng());
    uint8_t h[4];
    NumberToHeader(static_cast<uint32_t>(rng()), h);
    int got_type = -1;
    uint8_t got[4] = {};
    ASSERT_EQ(ReadHexFrame(BuildHexHeader(type, h), got_type, got), type) << seed;
    EXPECT_EQ(HeaderToNumber(got), HeaderToNumber(h));
    ASSERT_EQ(ReadBinaryFrame(BuildBinaryHeader(type, h), got_type, got), type) << seed;
    EXPECT_EQ(HeaderToNumber(got), HeaderToNumber(h));

    int length = static_cast<int>(rng() % (kMaxSubpacket + 1));
    if (seed % 10 == 0) length = kMaxSubpacket;
    std::vector<uint8_t> data(static_cast<size_t>(length));
    for (auto& b : data) b = static_cast<uint8_t>(seed % 3 == 0 ? "\x11\x13\x18\x91\x93\x98"[rng() % 6] : rng());
    uint8_t end = ends[rng() % 4];
    Bytes frame = BuildSubpacket(data.data(), length, end);
    for (size_t i = 0; i < frame.size(); ++i) {
      // Flow bytes never travel raw inside a frame.
      EXPECT_FALSE((frame[i] & 0x7F) == 0x11 || (frame[i] & 0x7F) == 0x13) << seed;
    }
    std::vector<uint8_t> buffer(kMaxSubpacket);
    int count = -1;
    EscapedReader read(frame);
    ASSERT_EQ(DecodeSubpacket([&] { return read(); }, buffer.data(), kMaxSubpacket, count),
              0x100 + end)
        << seed;
    ASSERT_EQ(count, length);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin())) << seed;

    if (length > 0) {  // one damaged data byte is caught
      Bytes bad = frame;
      size_t at = rng() % static_cast<size_t>(length);
      bad[at] = static_cast<uint8_t>(bad[at] ^ 0x01);
      if (frame[at] != 0x18 && bad[at] != 0x18) {
        EscapedReader broken(bad);
        EXPECT_EQ(DecodeSubpacket([&] { return broken(); }, buffer.data(), kMaxSubpacket, count),
                  kBadCheck)
            << seed;
      }
    }
  }
}

TEST(WirePlainRun, DecodesPlainBytesAndSingleEscapesAndStopsBeforeTheRest) {
  struct Case {
    const char* raw;
    int room;
    const char* out;
    int used;
  } cases[] = {
      {"61 62 63", 16, "61 62 63", 3},
      {"61 18 51 62", 16, "61 11 62", 4},           // an escaped XON
      {"18 D1 18 6C 18 6D", 16, "91 7F FF", 6},     // 0x91, then "l" and "m"
      {"61 18 69 00", 16, "61", 1},                 // an end code: ReadEscaped's
      {"61 18 18 18", 16, "61", 1},                 // a run of CAN
      {"61 18 21", 16, "61", 1},                    // an escape error
      {"61 62 18", 16, "61 62", 2},                 // the escape is cut off
      {"61 62 63 64", 2, "61 62", 2},               // no more room
      {"61 18 51 62", 2, "61 11", 3},
      {"", 16, "", 0},
  };
  for (const Case& c : cases) {
    Bytes raw = FromHex(c.raw);
    uint8_t out[16] = {};
    int used = -1;
    int got = DecodePlainRun(raw.data(), static_cast<int>(raw.size()), out, c.room, used);
    EXPECT_EQ(ToHex(Bytes(out, out + got)), c.out) << c.raw;
    EXPECT_EQ(used, c.used) << c.raw;
  }
}

// Reading the data of a subpacket in runs gives what reading it byte by byte
// gives, wherever the runs are cut (the ring shows only what has come).
TEST(WirePlainRun, SubpacketsReadInRunsReadAsByteByByte) {
  const uint8_t ends[] = {CRCE, CRCG, CRCQ, CRCW};
  for (unsigned seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    int length = static_cast<int>(rng() % (kMaxSubpacket + 2));
    std::vector<uint8_t> data(static_cast<size_t>(length));
    for (auto& b : data) b = static_cast<uint8_t>(seed % 2 ? "\x11\x13\x18\x91\x7f\xff"[rng() % 6] : rng());
    Bytes frame = BuildSubpacket(data.data(), length, ends[rng() % 4]);
    if (seed % 3 == 0) frame[rng() % frame.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (seed % 5 == 0) frame.resize(rng() % frame.size());
    int maximum = seed % 7 == 0 ? static_cast<int>(rng() % 64) : kMaxSubpacket;

    std::vector<uint8_t> one(kMaxSubpacket), runs(kMaxSubpacket);
    int count_one = -1, count_runs = -1;
    EscapedReader bytewise(frame);
    int r_one = DecodeSubpacket([&] { return bytewise(); }, one.data(), maximum, count_one);
    EscapedReader rest(frame);
    auto take_run = [&](uint8_t* out, int room) {
      size_t shown = std::min<size_t>(rng() % 300, frame.size() - rest.raw.at);
      int used = 0;
      int got = DecodePlainRun(frame.data() + rest.raw.at, static_cast<int>(shown), out, room, used);
      rest.raw.at += static_cast<size_t>(used);
      return got;
    };
    int r_runs = DecodeSubpacket([&] { return rest(); }, runs.data(), maximum, count_runs, {}, take_run);
    ASSERT_EQ(r_runs, r_one) << seed;
    ASSERT_EQ(count_runs, count_one) << seed;
    EXPECT_TRUE(std::equal(one.begin(), one.begin() + count_one, runs.begin())) << seed;
  }
}

// Whatever the line delivers, the checkers stay inside their buffers and
// give only their documented results.
TEST(WireRoundTrip, RandomBytesOnlyGiveDocumentedResults) {
  std::mt19937 rng(99);
  for (int round = 0; round < 2000; ++round) {
    Bytes noise(rng() % 64);
    for (auto& b : noise) b = static_cast<uint8_t>(round % 2 ? "\x18hijklmQ0*Z"[rng() % 12] : rng());
    int type = 0;
    uint8_t header[4];
    RawReader raw{noise, 0, true};
    int hex = DecodeHexBody([&] { return raw(); }, type, header);
    EXPECT_TRUE(hex == RX_ERROR || hex == RX_TIMEOUT || hex == kBadCheck || (hex >= 0 && hex <= 255));
    EscapedReader bin(noise);
    int binary = DecodeBinaryBody([&] { return bin(); }, type, header);
    EXPECT_TRUE(binary >= RX_TIMEOUT || binary == kBadCheck) << binary;
    uint8_t buffer[16];
    int count = 0;
    EscapedReader sub(noise);
    int r = DecodeSubpacket([&] { return sub(); }, buffer, 16, count);
    EXPECT_TRUE(r == kOverlong || r == kBadCheck || r == GOT_CAN || r == RX_ERROR ||
                r == RX_TIMEOUT || (r >= GOT_CRCE && r <= GOT_CRCW))
        << r;
    EXPECT_LE(count, 16);
    FileInformation info = ParseFileInformation(noise.data(), static_cast<int>(noise.size()));
    EXPECT_LE(info.name.size(), 255u);
    EXPECT_EQ(info.name.find_first_of(":\\/"), std::string::npos);
  }
}

}  // namespace
