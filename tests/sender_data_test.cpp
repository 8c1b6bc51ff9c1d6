// The data stream: subpacket lengths, rewinds and regrowth, the receiver's
// buffer, the end of the file and its answers.
#include <gtest/gtest.h>

#include "protocol/sender.h"
#include "protocol/wire.h"
#include "state/transfer_status.h"
#include "support/e2e.h"
#include "support/peer_roles.h"
#include "support/protocol_rig.h"

using namespace peer;

namespace {

constexpr double kTick = 65536.0 / 1193182.0;

RigOptions Sending(uint32_t rate = 38400, std::vector<std::string> config = {},
                   std::string rate_option = "") {
  RigOptions options;
  options.mode = 'S';
  options.rate = rate;
  options.config = std::move(config);
  options.rate_option = std::move(rate_option);
  return options;
}

// Lengths of the data subpackets that follow the last DATA header at position.
std::vector<size_t> LengthsAfterData(const ScriptedPeer& peer, uint32_t position) {
  const std::vector<Frame>& frames = peer.Frames();
  size_t start = frames.size();
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].IsHeader(DATA) && frames[i].Number() == position) start = i + 1;
  std::vector<size_t> lengths;
  for (size_t i = start; i < frames.size(); ++i) {
    if (frames[i].kind == FrameKind::Raw) continue;
    if (frames[i].kind != FrameKind::Subpacket) break;
    lengths.push_back(frames[i].data.size());
  }
  return lengths;
}

size_t CountOf(const std::vector<size_t>& v, size_t from, size_t value) {
  size_t n = 0;
  while (from + n < v.size() && v[from + n] == value) ++n;
  return n;
}

TEST(SenderData, SubpacketLengthFollowsRateSettingAndConnectRate) {
  struct Case {
    uint32_t rate;
    std::vector<std::string> config;
    std::string rate_option;
    size_t length;
  } cases[] = {
      {300, {}, "", 128},
      {1200, {}, "", 1024},
      {2400, {}, "", 2048},
      {9600, {}, "", 4096},
      {9600, {"USER_BLKSIZE_DEF=1024"}, "", 1024},
      {38400, {"USER_BLKSIZE_DEF=512", "# USER_BLKSIZE_DEF=256", "USER_BLKSIZE_DEF=2048"}, "", 2048},
      {38400, {"USER_BLKSIZE_DEF=0"}, "", 4096},
      {38400, {"USER_BLKSIZE_DEF=100"}, "", 4096},
      {38400, {"USER_BLKSIZE_DEF=5000"}, "", 4096},
      {38400, {"USER_BLKSIZE_DEF=abc"}, "", 4096},
      {38400, {"USER_BLKSIZE_DEF=512 "}, "", 4096},  // four characters, "512 " is no number
      {38400, {}, "-C2400", 2048},
      {38400, {}, "-C131072", 4096},  // low 16 bits below 300: still a usable length
  };
  for (const Case& c : cases) {
    ProtocolRig rig(Sending(c.rate, c.config, c.rate_option));
    std::string content = e2e::RandomBytes(10000, 41);
    rig.WriteWorkFile("A", content, SampleDosTime());
    ReceiverRole receiver(rig.Peer());
    EXPECT_EQ(SendFileOn(rig, rig.Work() + "A", false, static_cast<int32_t>(c.rate)), SendOk);
    std::vector<size_t> lengths = LengthsAfterData(rig.Peer(), 0);
    ASSERT_FALSE(lengths.empty());
    EXPECT_EQ(lengths[0], c.length) << c.rate << " " << (c.config.empty() ? "" : c.config[0]);
    ASSERT_EQ(receiver.files.size(), 1u);
    EXPECT_EQ(receiver.files[0].content, content);
  }
}

TEST(SenderData, RewindShrinksToAQuarterAndGrowsBackAfter19Then52) {
  ProtocolRig rig(Sending());
  std::string content = e2e::RandomBytes(180000, 42);
  rig.WriteWorkFile("BIG", content, SampleDosTime());
  ReceiverRole receiver(rig.Peer());
  int subpackets = 0;
  uint32_t first_rewind = 0, second_rewind = 0;
  receiver.Before = [&](const Frame& f) {
    if (f.kind != FrameKind::Subpacket || !receiver.in_data) return false;
    ++subpackets;
    uint32_t at = receiver.position;
    if ((subpackets == 3 && !first_rewind) ||
        (first_rewind && !second_rewind && at >= first_rewind + 100000)) {
      (first_rewind ? second_rewind : first_rewind) = at;
      rig.Peer().Hex(RPOS, at);
      receiver.in_data = false;  // ignore the rest of this frame
      return true;
    }
    return false;
  };
  EXPECT_EQ(SendFileOn(rig, rig.Work() + "BIG", false, 38400), SendOk);
  ASSERT_EQ(receiver.files.size(), 1u);
  EXPECT_EQ(receiver.files[0].content, content);
  EXPECT_EQ(TransferStatus.BadCount, 2);

  std::vector<size_t> first = LengthsAfterData(rig.Peer(), first_rewind);
  ASSERT_GT(first.size(), 40u);
  EXPECT_EQ(CountOf(first, 0, 1024), 19u);
  EXPECT_EQ(CountOf(first, 19, 2048), 19u);
  EXPECT_EQ(first[38], 4096u);

  std::vector<size_t> second = LengthsAfterData(rig.Peer(), second_rewind);
  ASSERT_GT(second.size(), 54u);
  EXPECT_EQ(CountOf(second, 0, 1024), 53u);
  EXPECT_EQ(second[53], 2048u);
}

// A receiver that only ever asks for the start again makes no progress: the
// file ends after 32 such requests in a row, not after the file was sent
// again for ever. One that asks for later data each time is followed.
TEST(SenderData, EndlessRequestsForTheSameDataEndTheFile) {
  for (bool advancing : {false, true}) {
    ProtocolRig rig(Sending());
    std::string content = e2e::RandomBytes(200000, 44);
    rig.WriteWorkFile("LOOP", content, SampleDosTime());
    ReceiverRole receiver(rig.Peer());
    int requests = 0, subpackets = 0;
    receiver.Before = [&](const Frame& f) {
      if (f.kind != FrameKind::Subpacket || !receiver.in_data || requests >= 40) return false;
      if (advancing && ++subpackets % 2 == 1) return false;  // one taken between requests
      ++requests;
      rig.Peer().Hex(RPOS, advancing ? receiver.position : 0);
      receiver.in_data = false;
      return true;
    };
    const int result = SendFileOn(rig, rig.Work() + "LOOP", false, 38400);
    if (advancing) {
      EXPECT_EQ(result, SendOk);
      ASSERT_EQ(receiver.files.size(), 1u);
      EXPECT_TRUE(receiver.files[0].content == content);
    } else {
      EXPECT_NE(result, SendOk);
      EXPECT_EQ(requests, 33);
      EXPECT_EQ(rig.Peer().HeadersOf(DATA).size(), 33u);
      EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: Receiver makes no progress"));
    }
  }
}

TEST(SenderData, RewindLengthRules) {
  // Block before the rewind -> after: a quarter above 256, else 256.
  struct Case {
    uint32_t rate;
    std::vector<std::string> config;
    size_t before;
    size_t after;
  } cases[] = {
      {38400, {"USER_BLKSIZE_DEF=1024"}, 1024, 256},
      {38400, {"USER_BLKSIZE_DEF=1028"}, 1028, 257},
      {38400, {"USER_BLKSIZE_DEF=256"}, 256, 256},
      {300, {}, 128, 256},  // above the largest length: it stays there
  };
  for (const Case& c : cases) {
    ProtocolRig rig(Sending(c.rate, c.config));
    std::string content = e2e::RandomBytes(60000, 43);
    rig.WriteWorkFile("A", content, SampleDosTime());
    ReceiverRole receiver(rig.Peer());
    bool rewound = false;
    receiver.Before = [&](const Frame& f) {
      if (f.kind == FrameKind::Subpacket && receiver.in_data && !rewound) {
        rewound = true;
        rig.Peer().Hex(RPOS, 0);
        receiver.in_data = false;
        return true;
      }
      return false;
    };
    EXPECT_EQ(SendFileOn(rig, rig.Work() + "A", false, static_cast<int32_t>(c.rate)), SendOk);
    std::vector<Frame> datas = rig.Peer().HeadersOf(DATA);
    ASSERT_EQ(datas.size(), 2u);
    std::vector<size_t> after = LengthsAfterData(rig.Peer(), 0);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], c.after) << c.before;
    // A length above the largest never grows past it.
    for (size_t n : after) EXPECT_LE(n, std::max(c.before, c.after));
    EXPECT_EQ(receiver.files[0].content, content);
  }
}

TEST(SenderData, ReceiverBufferMakesEveryFullSubpacketWaitForItsAck) {
  ProtocolRig rig(Sending(9600));
  std::string content = e2e::RandomBytes(5000, 44);
  rig.WriteWorkFile("A", content, SampleDosTime());
  ReceiverRole receiver(rig.Peer(), 1024);
  EXPECT_EQ(SendFileOn(rig, rig.Work() + "A", false, 9600), SendOk);
  std::vector<uint32_t> starts;
  for (const Frame& f : rig.Peer().HeadersOf(DATA)) starts.push_back(f.Number());
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 1024, 2048, 3072, 4096}));
  std::string ends;
  for (const Frame& f : rig.Peer().Subpackets()) ends += static_cast<char>(f.end_code);
  EXPECT_EQ(ends, "kkkkkh");  // the offer's block, four full ones (each ACKed), the rest
  EXPECT_EQ(receiver.files[0].content, content);
}

TEST(SenderData, FileOfExactlyOneBlockEndsWithAnEmptyCrce) {
  ProtocolRig rig(Sending());
  std::string content = e2e::RandomBytes(4096, 45);
  rig.WriteWorkFile("A", content, SampleDosTime());
  ReceiverRole receiver(rig.Peer());
  EXPECT_EQ(SendFileOn(rig, rig.Work() + "A", false, 38400), SendOk);
  std::vector<Frame> subs = rig.Peer().Subpackets();
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[1].data.size(), 4096u);
  EXPECT_EQ(subs[1].end_code, CRCG);
  EXPECT_EQ(subs[2].data.size(), 0u);
  EXPECT_EQ(subs[2].end_code, CRCE);
  EXPECT_EQ(rig.Peer().HeadersOf(kEof)[0].Number(), 4096u);
}

TEST(SenderData, NoiseIsDroppedAndAHeaderStartClosesTheFrame) {
  ProtocolRig rig(Sending());
  std::string content = e2e::RandomBytes(60000, 46);
  rig.WriteWorkFile("A", content, SampleDosTime());
  ReceiverRole receiver(rig.Peer());
  int subpackets = 0;
  uint32_t acked = 0;
  receiver.Before = [&](const Frame& f) {
    if (f.kind != FrameKind::Subpacket || !receiver.in_data) return false;
    ++subpackets;
    if (subpackets == 2) rig.Peer().Raw(std::string("noise\x00\x7f", 7));
    if (subpackets == 6) {
      acked = receiver.position + static_cast<uint32_t>(f.data.size());
      rig.Peer().Hex(ACK, acked);
    }
    return false;
  };
  EXPECT_EQ(SendFileOn(rig, rig.Work() + "A", false, 38400), SendOk);
  std::vector<Frame> datas = rig.Peer().HeadersOf(DATA);
  ASSERT_EQ(datas.size(), 2u);  // the noise changed nothing; the ACK started a new frame
  // The frame before the new DATA header ended with an empty CRCE subpacket.
  const std::vector<Frame>& frames = rig.Peer().Frames();
  size_t i = frames.size();
  for (size_t k = 0; k < frames.size(); ++k)
    if (frames[k].IsHeader(DATA) && frames[k].Number() == datas[1].Number()) i = k;
  ASSERT_LT(i, frames.size());
  size_t prev = i - 1;
  while (frames[prev].kind == FrameKind::Raw) --prev;
  EXPECT_EQ(frames[prev].kind, FrameKind::Subpacket);
  EXPECT_EQ(frames[prev].data.size(), 0u);
  EXPECT_EQ(frames[prev].end_code, CRCE);
  EXPECT_GE(datas[1].Number(), acked);
  EXPECT_EQ(receiver.files[0].content, content);
}

TEST(SenderData, AckToEofRepeatsEofAndOtherHeadersGetANak) {
  ProtocolRig rig(Sending());
  rig.WriteWorkFile("A", "abcdef", SampleDosTime());
  ReceiverRole receiver(rig.Peer());
  int eofs = 0;
  receiver.Before = [&](const Frame& f) {
    if (!f.IsHeader(kEof)) return false;
    ++eofs;
    if (eofs == 1) {
      rig.Peer().Hex(ACK, 6);
      return true;
    }
    if (eofs == 2) {
      rig.Peer().Hex(FREECNT, 0);  // unexpected: a NAK, and the wait goes on
      rig.Peer().Later(2000000, [&] { receiver.Rinit(); });
      return true;
    }
    return false;
  };
  EXPECT_EQ(SendFileOn(rig, rig.Work() + "A", false, 38400), SendOk);
  EXPECT_EQ(rig.Peer().HeadersOf(kEof).size(), 2u);
  std::vector<Frame> naks = rig.Peer().HeadersOf(NAK);
  ASSERT_EQ(naks.size(), 1u);
  EXPECT_EQ(naks[0].kind, FrameKind::BinaryHeader);
  EXPECT_EQ(naks[0].Number(), 6u);  // the header bytes of the EOF it answers
}

TEST(SenderData, SevenTimeoutsAreWaitedOutTheEighthFailsTheFile) {
  struct Case {
    double answer_after;  // link time-outs; 0: never
    uint16_t result;
  } cases[] = {{7.5, SendOk}, {0, SendFailed}};
  for (const Case& c : cases) {
    ProtocolRig rig(Sending());
    rig.WriteWorkFile("A", "abcdef", SampleDosTime());
    ReceiverRole receiver(rig.Peer());
    double eof_at = -1;
    receiver.Before = [&](const Frame& f) {
      if (!f.IsHeader(kEof)) return false;
      eof_at = rig.Seconds();
      if (c.answer_after > 0)
        rig.Peer().Later(static_cast<uint64_t>(c.answer_after * 180 * kTick * 1e6),
                         [&] { receiver.Rinit(); });
      return true;
    };
    EXPECT_EQ(SendFileOn(rig, rig.Work() + "A", true, 38400), c.result);
    if (c.result == SendFailed) {
      EXPECT_NEAR(rig.Seconds() - eof_at, 8 * 180 * kTick, 2.0);
      EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: Timeout         "));
      EXPECT_TRUE(rig.Peer().SawCancel());
      EXPECT_TRUE(rig.Peer().HeadersOf(FIN).empty());  // no end of batch after a failure
    } else {
      EXPECT_NEAR(rig.Seconds() - eof_at, 7.5 * 180 * kTick, 2.0);
      EXPECT_FALSE(rig.Peer().SawCancel());
      EXPECT_EQ(rig.Peer().HeadersOf(FIN).size(), 1u);
    }
  }
}

TEST(SenderData, RinitInTheDataPhaseEndsTheFileWithoutALogLine) {
  ProtocolRig rig(Sending());
  std::string content = e2e::RandomBytes(40000, 47);
  rig.WriteWorkFile("A", content, SampleDosTime());
  ReceiverRole receiver(rig.Peer());
  int subpackets = 0;
  receiver.Before = [&](const Frame& f) {
    if (f.kind == FrameKind::Subpacket && receiver.in_data && ++subpackets == 2) receiver.Rinit();
    return false;
  };
  EXPECT_EQ(SendFileOn(rig, rig.Work() + "A", false, 38400), SendOk);
  EXPECT_TRUE(rig.Peer().HeadersOf(kEof).empty());
  EXPECT_TRUE(rig.LogLines().empty());
}

}  // namespace
