// Sending one file: the wake-up, the offer and its answers, the end of the
// batch, and the result codes, against a scripted receiver.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos.h"
#include "protocol/sender.h"
#include "protocol/wire.h"
#include "state/transfer_status.h"
#include "support/e2e.h"
#include "support/peer_roles.h"
#include "support/protocol_rig.h"

using namespace peer;

namespace {

RigOptions Sending(uint32_t rate = 38400) {
  RigOptions options;
  options.mode = 'S';
  options.rate = rate;
  return options;
}

std::vector<int> Types(const std::vector<Frame>& frames) {
  std::vector<int> out;
  for (const Frame& f : frames) out.push_back(f.type);
  return out;
}

TEST(SenderSession, WakesOffersALowerCaseBlockAndSendsTheFile) {
  ProtocolRig rig(Sending());
  std::string content = e2e::RandomBytes(1234, 31);
  rig.WriteWorkFile("TEST.TXT", content, SampleDosTime());
  ReceiverRole receiver(rig.Peer());
  EXPECT_EQ(SendFileOn(rig, rig.Work() + "TEST.TXT", false, 38400), SendOk);

  // Start bytes and RQINIT, and the FILE header, byte for byte.
  std::string text = rig.Peer().Text();
  EXPECT_EQ(text.substr(0, 22), "AR**\x18Z" + std::string(14, '0') + "\r\x11");
  const std::string file_header("\x2A\x18\x59\x04\x00\x00\x00\x03\x67\x00\xAB\xAA", 12);
  EXPECT_NE(text.find(file_header), std::string::npos);

  ASSERT_EQ(receiver.files.size(), 1u);
  EXPECT_EQ(receiver.files[0].block, std::string("test.txt\0" "1234 05454010100", 25));
  EXPECT_EQ(receiver.files[0].content, content);
  EXPECT_TRUE(receiver.files[0].confirmed);
  EXPECT_EQ(TransferStatus.CheckName, "QXC");
  std::vector<std::string> log = rig.LogLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].substr(0, 10), "S     1234");
  EXPECT_TRUE(rig.Peer().HeadersOf(FIN).empty());  // not the last file
  EXPECT_EQ(ProtocolRig::on_file_calls, 1);
}

TEST(SenderSession, EmptyFileIsOneEmptyCrceSubpacketAndEofAtZero) {
  ProtocolRig rig(Sending());
  rig.WriteWorkFile("EMPTY", "", SampleDosTime());
  ReceiverRole receiver(rig.Peer());
  EXPECT_EQ(SendFileOn(rig, rig.Work() + "EMPTY", false, 38400), SendOk);
  std::vector<Frame> subpackets = rig.Peer().Subpackets();
  ASSERT_EQ(subpackets.size(), 2u);  // the offer's block and the data
  EXPECT_EQ(subpackets[1].data.size(), 0u);
  EXPECT_EQ(subpackets[1].end_code, CRCE);
  EXPECT_TRUE(subpackets[1].good);
  std::vector<Frame> eofs = rig.Peer().HeadersOf(kEof);
  ASSERT_EQ(eofs.size(), 1u);
  EXPECT_EQ(eofs[0].Number(), 0u);
  EXPECT_EQ(rig.Peer().HeadersOf(DATA)[0].Number(), 0u);
}

TEST(SenderSession, RinitWhileAwaitingTheAnswerMakesNoNewOffer) {
  ProtocolRig rig(Sending());
  rig.WriteWorkFile("A", "abc", SampleDosTime());
  ReceiverRole receiver(rig.Peer());
  bool once = false;
  receiver.Before = [&](const Frame& f) {
    if (f.kind == FrameKind::Subpacket && f.end_code == CRCW && !once) {
      once = true;
      receiver.Rinit();  // then the usual answer
    }
    return false;
  };
  EXPECT_EQ(SendFileOn(rig, rig.Work() + "A", false, 38400), SendOk);
  EXPECT_EQ(rig.Peer().HeadersOf(kFile).size(), 1u);
}

TEST(SenderSession, CrcRequestIsAnsweredWithTheWholeFileCrcAndTheSameOffer) {
  ProtocolRig rig(Sending());
  std::string content = e2e::RandomBytes(5000, 32);
  rig.WriteWorkFile("A", content, SampleDosTime());
  ReceiverRole receiver(rig.Peer());
  bool asked = false;
  receiver.Before = [&](const Frame& f) {
    if (f.kind == FrameKind::Subpacket && f.end_code == CRCW && !asked) {
      asked = true;
      rig.Peer().Hex(CRC, 0);
      return true;
    }
    return false;
  };
  EXPECT_EQ(SendFileOn(rig, rig.Work() + "A", false, 38400), SendOk);
  std::vector<Frame> crcs = rig.Peer().HeadersOf(CRC);
  ASSERT_EQ(crcs.size(), 1u);
  EXPECT_EQ(crcs[0].kind, FrameKind::HexHeader);
  // The register without its final complement.
  uint32_t expected = ~BitwiseCrc32(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  EXPECT_EQ(crcs[0].Number(), expected);
  std::vector<int> types = Types(rig.Peer().Headers());
  std::vector<int> opening(types.begin(), types.begin() + 4);
  EXPECT_EQ(opening, (std::vector<int>{RQINIT, kFile, CRC, kFile}));
  ASSERT_EQ(receiver.files.size(), 1u);
  EXPECT_EQ(receiver.files[0].content, content);
}

// A receiver keeps what follows a name's last ':' or '\\': local names with
// them are announced with '_' there, so that each arrives as a file of its own.
TEST(SenderSession, ColonsAndBackslashesOfALocalNameAreAnnouncedAsUnderscores) {
  struct Row { const char* local; std::string announced; };
  for (const Row& row : {Row{"a\\b.txt", "a_b.txt"}, Row{"x:b.TXT", "x_b.txt"},
                         Row{"c\\d:e", "c_d_e"}}) {
    ProtocolRig rig(Sending());
    rig.WriteWorkFile(row.local, "content", SampleDosTime());
    ReceiverRole receiver(rig.Peer());
    EXPECT_EQ(SendFileOn(rig, rig.Work() + row.local, false, 38400), SendOk) << row.local;
    ASSERT_EQ(receiver.files.size(), 1u) << row.local;
    EXPECT_EQ(receiver.files[0].block.substr(0, row.announced.size() + 1), row.announced + '\0');
  }
}

TEST(SenderSession, StartPositionZeroLogsNoResumeAnyOtherDoes) {
  struct Case {
    uint32_t start;
    uint8_t state;
    std::vector<std::string> letters;
  } cases[] = {{0, 0, {"S "}}, {5000, 1, {"V ", "S "}}};
  for (const Case& c : cases) {
    ProtocolRig rig(Sending());
    std::string content = e2e::RandomBytes(8000, 33);
    rig.WriteWorkFile("A", content, SampleDosTime());
    ReceiverRole receiver(rig.Peer());
    receiver.StartFor = [&](const TakenFile&) { return static_cast<int64_t>(c.start); };
    EXPECT_EQ(SendFileOn(rig, rig.Work() + "A", false, 38400), SendOk);
    EXPECT_EQ(TransferStatus.StartOffset, static_cast<int32_t>(c.start));
    EXPECT_EQ(TransferStatus.FileState, c.state);
    ASSERT_EQ(receiver.files.size(), 1u);
    EXPECT_EQ(receiver.files[0].content.substr(c.start), content.substr(c.start));
    std::vector<std::string> log = rig.LogLines();
    ASSERT_EQ(log.size(), c.letters.size());
    for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].substr(0, 2), c.letters[i]);
    EXPECT_EQ(rig.Peer().HeadersOf(DATA)[0].Number(), c.start);
  }
}

TEST(SenderSession, OnlyTheLastFileClosesTheBatchWithFinAlsoWhenSkipped) {
  struct Case {
    bool is_last;
    bool skip;
    uint16_t result;
    size_t fins;
    const char* label;  // the activity line after the call
  } cases[] = {
      {false, false, SendOk, 0, " NEXT  "},
      {true, false, SendOk, 1, " END   "},
      {false, true, SendSkipped, 0, " NEXT  "},
      {true, true, SendSkipped, 1, " END   "},
  };
  for (const Case& c : cases) {
    ProtocolRig rig(Sending());
    rig.WriteWorkFile("A", "abcdef", SampleDosTime());
    ReceiverRole receiver(rig.Peer());
    if (c.skip) receiver.StartFor = [](const TakenFile&) { return -1; };
    std::string label_at_fin;
    receiver.Before = [&](const Frame& f) {
      if (f.IsHeader(FIN)) label_at_fin = ProtocolRig::WindowText(41, 6, 7);
      return false;
    };
    EXPECT_EQ(SendFileOn(rig, rig.Work() + "A", c.is_last, 38400), c.result);
    EXPECT_EQ(rig.Peer().HeadersOf(FIN).size(), c.fins);
    EXPECT_EQ(receiver.fins, static_cast<int>(c.fins));
    EXPECT_EQ(ProtocolRig::WindowText(41, 6, 7), c.label);
    if (c.is_last) {
      EXPECT_EQ(label_at_fin, " DONE  ");
    }
    if (c.skip) {
      EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: Remote Rufused File"));
    }
  }
}

TEST(SenderSession, LinkTimeoutFollowsTheLineRateInSixteenSignedBits) {
  struct Case {
    int32_t rate;
    uint16_t ticks;
  } cases[] = {{110, 180}, {300, 1137}, {1200, 284}, {2400, 180},
               {38400, 180}, {0, 180}, {-5, 180}};
  for (const Case& c : cases) EXPECT_EQ(SenderLinkTimeout(c.rate), c.ticks) << c.rate;
}

TEST(SenderSession, SilentReceiverEndsTheWaitAfterOneLinkTimeout) {
  struct Case {
    uint32_t rate;
    double seconds;
  } cases[] = {{110, 180 * 65536.0 / 1193182}, {1200, 284 * 65536.0 / 1193182}};
  for (const Case& c : cases) {
    ProtocolRig rig(Sending(c.rate));
    rig.WriteWorkFile("A", "abc", SampleDosTime());
    double before = rig.Seconds();
    EXPECT_EQ(SendFileOn(rig, rig.Work() + "A", false, static_cast<int32_t>(c.rate)), SendNoAnswer);
    EXPECT_NEAR(rig.Seconds() - before, c.seconds, 0.3) << c.rate;
    EXPECT_TRUE(rig.Peer().HeadersOf(kFile).empty());
  }
}

TEST(SenderSession, ReadOnlyFileIsSent) {
  ProtocolRig rig(Sending());
  rig.WriteWorkFile("RO", "read only", SampleDosTime());
  ASSERT_EQ(chmod((rig.Work() + "RO").c_str(), 0444), 0);
  ReceiverRole receiver(rig.Peer());
  EXPECT_EQ(SendFileOn(rig, rig.Work() + "RO", false, 38400), SendOk);
  ASSERT_EQ(receiver.files.size(), 1u);
  EXPECT_EQ(receiver.files[0].content, "read only");
}

TEST(SenderSession, FileOfTwoGibOrMoreIsDeclinedHereAndTheLastStillClosesTheBatch) {
  for (bool is_last : {false, true}) {
    ProtocolRig rig(Sending());
    std::string path = rig.Work() + "HUGE.BIN";
    e2e::WriteFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), 0x80000000LL), 0);  // sparse
    ReceiverRole receiver(rig.Peer());
    EXPECT_EQ(SendFileOn(rig, path, is_last, 38400), SendTooLarge);
    EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: File of 2 GB or more, not sent   "));
    EXPECT_TRUE(rig.Peer().HeadersOf(kFile).empty());
    EXPECT_TRUE(rig.Peer().HeadersOf(DATA).empty());
    EXPECT_EQ(rig.Peer().HeadersOf(FIN).size(), is_last ? 1u : 0u);
    EXPECT_FALSE(rig.Peer().SawCancel());
  }
}

TEST(SenderSession, NoPortAndNoCarrierReturnAtOnce) {
  ProtocolRig rig(Sending());
  rig.WriteWorkFile("A", "abc", SampleDosTime());
  uint16_t result = 0;
  SendFile(rig.Work() + "A", 38400, true, 0, nullptr, ProtocolRig::CountOnProgress, result);
  EXPECT_EQ(result, SendNoPort);
  EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: Communication Port NOT found !"));

  rig.Peer().Line()->SetCarrier(false);
  EXPECT_EQ(SendFileOn(rig, rig.Work() + "A", true, 38400), SendNoCarrier);
  EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: Lost carrier"));
  EXPECT_TRUE(rig.Peer().Bytes().empty());
}

TEST(SenderSession, AwaitReceiverInitAnswersOtherHeadersWithNak) {
  ProtocolRig rig(Sending());
  rig.WriteWorkFile("A", "abc", SampleDosTime());
  ReceiverRole receiver(rig.Peer());
  int rqinits = 0;
  receiver.Before = [&](const Frame& f) {
    if (!f.IsHeader(RQINIT)) return false;
    switch (++rqinits) {
      case 1:
        rig.Peer().Hex(ACK, 0);                    // answered with NAK
        rig.Peer().HexBytes(RQINIT, 0, 0, 0, 18);  // dropped quietly
        rig.Peer().Hex(COMMAND, 0);                // the start request again
        return true;
      default:
        return false;  // RINIT
    }
  };
  EXPECT_EQ(SendFileOn(rig, rig.Work() + "A", false, 38400), SendOk);
  std::vector<int> opening = Types(rig.Peer().Headers());
  opening.resize(4);
  EXPECT_EQ(opening, (std::vector<int>{RQINIT, NAK, RQINIT, kFile}));
}

TEST(SenderSessionDeath, FileNotFoundEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ProtocolRig rig(Sending());
  EXPECT_EXIT(SendFileOn(rig, rig.Work() + "MISSING", true, 38400), testing::ExitedWithCode(1), "");
}

}  // namespace
