// The run coders of the escape code, every form this processor runs,
// against the escape code taken a byte at a time.
#include <gtest/gtest.h>

#include <random>

#include "protocol/wire.h"
#include "protocol/wire_escape.h"
#include "support/wire_bytes.h"

namespace {

using wire_bytes::Bytes;
using wire_bytes::FromHex;

constexpr uint8_t kEscaped[] = {0x11, 0x13, 0x18, 0x91, 0x93, 0x98};

Bytes EncodeBytewise(const Bytes& data) {
  Bytes out;
  for (uint8_t b : data) AppendEscaped(out, b);
  return out;
}

struct Decoded {
  Bytes out;
  int used = -1;
};

// What the run decoder is to give: data bytes up to room, stopping before
// a CAN that is not a single data byte's escape or has no second byte yet.
Decoded DecodeBytewise(const Bytes& raw, int room) {
  Decoded run;
  size_t i = 0;
  while (i < raw.size() && static_cast<int>(run.out.size()) < room) {
    if (raw[i] != kCanByte) {
      run.out.push_back(raw[i++]);
      continue;
    }
    if (i + 1 == raw.size()) break;
    const uint8_t c = raw[i + 1];
    if (c == 'l') {
      run.out.push_back(0x7F);
    } else if (c == 'm') {
      run.out.push_back(0xFF);
    } else if ((c & 0x60) == 0x40) {
      run.out.push_back(static_cast<uint8_t>(c ^ 0x40));
    } else {
      break;
    }
    i += 2;
  }
  run.used = static_cast<int>(i);
  return run;
}

// Data of some length: random, only bytes that travel escaped, escaped and
// plain bytes taking turns, or all byte values in order.
Bytes Data(int kind, int length, std::mt19937& rng) {
  Bytes data(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) {
    const uint8_t escaped = kEscaped[rng() % 6];
    const uint8_t kinds[] = {static_cast<uint8_t>(rng()), escaped,
                             i % 2 ? static_cast<uint8_t>('a' + i % 26) : escaped,
                             static_cast<uint8_t>(i)};
    data[static_cast<size_t>(i)] = kinds[kind];
  }
  return data;
}
constexpr int kDataKinds = 4;

class EscapeCoderTest : public testing::TestWithParam<EscapeCoder> {
 protected:
  void SetUp() override {
    if (!EscapeCoderAvailable(GetParam()))
      GTEST_SKIP() << EscapeCoderName(GetParam()) << " is not run by this processor or build";
  }

  // Encodes into a buffer of exactly twice the data's length (so that the
  // sanitizer sees a store beyond it) and checks the bytes.
  void ExpectEncodesAsBytewise(const Bytes& data, const std::string& what) {
    Bytes out(2 * data.size());
    const Bytes in(data);  // a buffer of its own, for the loads
    const int n = EncodeEscapedWith(GetParam(), in.data(), static_cast<int>(in.size()), out.data());
    ASSERT_GE(n, 0) << what;
    out.resize(static_cast<size_t>(n));
    ASSERT_EQ(out, EncodeBytewise(data)) << what;
  }

  // Decodes the first n bytes of raw into room bytes, each in a buffer of
  // exactly that size, and checks the bytes and the count taken.
  void ExpectDecodesAsBytewise(const Bytes& raw, int room, const std::string& what) {
    const Decoded expected = DecodeBytewise(raw, room);
    const Bytes in(raw);
    Bytes out(static_cast<size_t>(room));
    int used = -1;
    const int got = DecodePlainRunWith(GetParam(), in.data(), static_cast<int>(in.size()), out.data(),
                                       room, used);
    ASSERT_EQ(used, expected.used) << what << " room " << room;
    ASSERT_EQ(got, static_cast<int>(expected.out.size())) << what << " room " << room;
    out.resize(static_cast<size_t>(got));
    ASSERT_EQ(out, expected.out) << what << " room " << room;
  }
};

TEST_P(EscapeCoderTest, EncodesEveryByteValueAsTheBytewiseCode) {
  Bytes all(256);
  for (int b = 0; b < 256; ++b) all[static_cast<size_t>(b)] = static_cast<uint8_t>(b);
  ExpectEncodesAsBytewise(all, "all values");
  // Each value alone in plain bytes, at every place within a wide block.
  for (int b = 0; b < 256; ++b)
    for (int at = 0; at < 40; ++at) {
      Bytes data(48, 'a');
      data[static_cast<size_t>(at)] = static_cast<uint8_t>(b);
      ExpectEncodesAsBytewise(data, "value " + std::to_string(b) + " at " + std::to_string(at));
    }
}

TEST_P(EscapeCoderTest, EncodesEveryLengthOfEveryKindOfDataAsTheBytewiseCode) {
  std::mt19937 rng(7);
  for (int kind = 0; kind < kDataKinds; ++kind) {
    for (int length = 0; length <= 200; ++length)
      ExpectEncodesAsBytewise(Data(kind, length, rng),
                              "kind " + std::to_string(kind) + " length " + std::to_string(length));
    for (int round = 0; round < 8; ++round)
      ExpectEncodesAsBytewise(Data(kind, kMaxSubpacket, rng), "kind " + std::to_string(kind) + " full");
  }
}

// Encoded data with an end code after it, cut anywhere and read into any
// room, near the block edges and over whole subpackets.
TEST_P(EscapeCoderTest, DecodesEncodedDataAsBytewiseWhereverCutAndWhateverTheRoom) {
  std::mt19937 rng(11);
  for (int kind = 0; kind < kDataKinds; ++kind) {
    for (int length : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 65}) {
      const Bytes frame = BuildSubpacket(Data(kind, length, rng).data(), length, CRCG);
      for (size_t shown = 0; shown <= frame.size(); ++shown)
        for (int room = 0; room <= length + 1; ++room)
          ExpectDecodesAsBytewise(Bytes(frame.begin(), frame.begin() + static_cast<long>(shown)), room,
                                  "kind " + std::to_string(kind) + " length " + std::to_string(length) +
                                      " shown " + std::to_string(shown));
    }
    for (int round = 0; round < 8; ++round) {
      const Bytes frame = BuildSubpacket(Data(kind, kMaxSubpacket, rng).data(), kMaxSubpacket, CRCW);
      for (int room : {kMaxSubpacket, kMaxSubpacket - 1, kMaxSubpacket - 17, 1000 + round})
        ExpectDecodesAsBytewise(frame, room, "kind " + std::to_string(kind) + " full");
    }
  }
}

// A CAN and what follows it at every place relative to the blocks: another
// CAN, an end code, an error, the escapes of single bytes, or nothing.
TEST_P(EscapeCoderTest, StopsAtEveryKindOfEscapeWhereverItFallsInABlock) {
  const char* seconds[] = {"18", "68", "69", "6A", "6B", "21", "00", "A0", "6C", "6D", "51", "D8", ""};
  for (const char* second : seconds) {
    const Bytes tail = FromHex(second);
    for (int at = 0; at < 72; ++at) {
      for (int after : {0, 1, 40}) {  // what else comes before the end of the raw bytes
        Bytes raw(static_cast<size_t>(at), 'p');
        raw.push_back(kCanByte);
        raw.insert(raw.end(), tail.begin(), tail.end());
        if (!tail.empty()) raw.insert(raw.end(), static_cast<size_t>(after), 'q');
        for (int room : {at - 1, at, at + 1, at + 2, at + 16, at + 64})
          if (room >= 0)
            ExpectDecodesAsBytewise(raw, room,
                                    std::string("CAN ") + second + " at " + std::to_string(at));
      }
    }
  }
}

// Raw bytes dense with CAN and the bytes that may follow it.
TEST_P(EscapeCoderTest, DecodesRawBytesDenseWithEscapesAsBytewise) {
  std::mt19937 rng(13);
  const uint8_t alphabet[] = {kCanByte, kCanByte, kCanByte, 'h', 'k', 'l', 'm', 0x51, 0xD8, 'a', 0x00, 0xFF};
  for (int round = 0; round < 4000; ++round) {
    Bytes raw(rng() % 120);
    for (auto& b : raw) b = alphabet[rng() % sizeof alphabet];
    // Mostly escapes of single bytes, so that the runs get far.
    if (round % 2)
      for (size_t i = 0; i + 1 < raw.size(); ++i)
        if (raw[i] == kCanByte && (raw[i + 1] == kCanByte || raw[i + 1] == 'h' || raw[i + 1] == 'k'))
          raw[i + 1] = static_cast<uint8_t>(0x40 + rng() % 32);
    ExpectDecodesAsBytewise(raw, static_cast<int>(rng() % 130), "round " + std::to_string(round));
  }
}

INSTANTIATE_TEST_SUITE_P(Coders, EscapeCoderTest, testing::ValuesIn(kEscapeCoders),
                         [](const testing::TestParamInfo<EscapeCoder>& info) {
                           return std::string(EscapeCoderName(info.param));
                         });

TEST(EscapeCoders, TheOneInUseIsRunByThisProcessor) {
  EXPECT_TRUE(EscapeCoderAvailable(EscapeCoderInUse())) << EscapeCoderName(EscapeCoderInUse());
}

}  // namespace
