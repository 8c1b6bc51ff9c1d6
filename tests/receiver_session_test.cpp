// The receiver's file phase: asking by position, taking the stream, and
// recovering from every error from the last good position.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "platform/dos.h"
#include "protocol/wire.h"
#include "state/transfer_status.h"
#include "support/e2e.h"
#include "support/peer_roles.h"
#include "support/protocol_rig.h"

using namespace peer;

namespace {

// Takes the position out of each frame, so that a test can compare the whole series of requests or
// answers at once, both their order and their number.
std::vector<uint32_t> Positions(const std::vector<Frame>& frames) {
  std::vector<uint32_t> out;
  for (const Frame& f : frames) out.push_back(f.Number());
  return out;
}

TEST(ReceiverSession, ReceivesAFileStampsItAndLogsIt) {
  ProtocolRig rig;
  std::string content = e2e::RandomBytes(3000, 1);
  SenderRole sender(rig.Peer(), {{"readme.txt", content}});
  sender.Start();
  EXPECT_TRUE(RunReceiverOn(rig));

  EXPECT_EQ(e2e::ReadFile(rig.Download() + "README.TXT"), content);
  EXPECT_EQ(FileDosTime(rig.Download() + "README.TXT"), SampleDosTime());
  // A clean transfer needs one request, from position 0.
  EXPECT_EQ(Positions(rig.Peer().HeadersOf(RPOS)), std::vector<uint32_t>{0});
  EXPECT_TRUE(sender.finished);  // the goodbye FIN came
  EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: File Transfer completed"));
  std::vector<std::string> log = rig.LogLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].substr(0, 10), "R     3000");
  EXPECT_EQ(log[0].substr(52), "  README.TXT");
  EXPECT_EQ(rig.Peer().Breaks(), 1);  // the line break at the end
  EXPECT_FALSE(rig.Peer().SawCancel());
}

TEST(ReceiverSession, BadCrcMidStreamGivesOneRposFromTheLastGoodPosition) {
  ProtocolRig rig;
  std::string content = e2e::RandomBytes(3000, 2);
  SenderRole sender(rig.Peer(), {{"a.b", content}});
  bool damaged = false;
  // The flag limits the damage to the first RPOS. The repeated request falls through to the sender
  // role, which then sends good data from the position asked for.
  sender.Before = [&](const Frame& f) {
    if (!f.IsHeader(RPOS) || damaged) return false;
    damaged = true;
    rig.Peer().Binary(DATA, 0);
    // CRCG says that more data follows at once and CRCE ends the frame. The rest of the stream and
    // the EOF are therefore already under way when the bad subpacket is found, and the receiver
    // must pass over them without asking a second time.
    rig.Peer().Subpacket(content.substr(0, 1024), CRCG);
    rig.Peer().BadSubpacket(content.substr(1024, 1024), CRCG);
    rig.Peer().Subpacket(content.substr(2048), CRCE);
    rig.Peer().Binary(kEof, 3000);
    return true;
  };
  sender.Start();
  EXPECT_TRUE(RunReceiverOn(rig));

  // The first 1024 bytes passed their check and are kept, so the retry starts there and not at 0.
  EXPECT_EQ(Positions(rig.Peer().HeadersOf(RPOS)), (std::vector<uint32_t>{0, 1024}));
  EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: QXC Error at >1024"));
  EXPECT_EQ(rig.Peer().Breaks(), 2);  // after the bad subpacket, and at the end
  EXPECT_EQ(e2e::ReadFile(rig.Download() + "A.B"), content);
  EXPECT_EQ(TransferStatus.BadCount, 2);  // the subpacket's check and the retry
}

// After a CRCW subpacket the sender waits for our ACK and goes on with a
// new header; that header must not be read as more data.
TEST(ReceiverSession, ACrcwSubpacketIsAnsweredAndTheNextHeaderRead) {
  ProtocolRig rig;
  std::string content = e2e::RandomBytes(3000, 12);
  SenderRole sender(rig.Peer(), {{"a.b", content}});
  bool once = false;
  sender.Before = [&](const Frame& f) {
    if (!f.IsHeader(RPOS) || once) return false;
    once = true;
    rig.Peer().Binary(DATA, 0);
    rig.Peer().Subpacket(content.substr(0, 1000), CRCW);
    // CRCW closes the data frame, so the remaining 2000 bytes arrive under a DATA header of their
    // own for position 1000.
    sender.SendDataFrom(1000);
    return true;
  };
  sender.Start();
  EXPECT_TRUE(RunReceiverOn(rig));

  // The ACK carries the position reached, 1000. The exchange costs neither a new RPOS nor an error
  // count.
  EXPECT_EQ(Positions(rig.Peer().HeadersOf(ACK)), std::vector<uint32_t>{1000});
  EXPECT_EQ(Positions(rig.Peer().HeadersOf(RPOS)), std::vector<uint32_t>{0});
  EXPECT_EQ(TransferStatus.BadCount, 0);
  EXPECT_EQ(e2e::ReadFile(rig.Download() + "A.B"), content);
}

TEST(ReceiverSession, StrayEofIsIgnored) {
  ProtocolRig rig;
  std::string content = e2e::RandomBytes(2000, 3);
  SenderRole sender(rig.Peer(), {{"a.b", content}});
  bool once = false;
  sender.Before = [&](const Frame& f) {
    if (!f.IsHeader(RPOS) || once) return false;
    once = true;
    // An EOF for position 500 while the receiver stands at 0 does not match, so it is dropped
    // without a reply and the data after it is taken as usual.
    rig.Peer().Binary(kEof, 500);
    sender.SendDataFrom(0);
    return true;
  };
  sender.Start();
  EXPECT_TRUE(RunReceiverOn(rig));
  EXPECT_EQ(rig.Peer().HeadersOf(RPOS).size(), 1u);
  EXPECT_EQ(e2e::ReadFile(rig.Download() + "A.B"), content);
}

TEST(ReceiverSession, DataAheadOfUsIsAnsweredWithOurPosition) {
  ProtocolRig rig;
  std::string content = e2e::RandomBytes(2000, 4);
  SenderRole sender(rig.Peer(), {{"a.b", content}});
  bool once = false;
  sender.Before = [&](const Frame& f) {
    if (!f.IsHeader(RPOS) || once) return false;
    once = true;
    // The data starts at 1000 while the receiver is still at 0. Writing it would leave a gap, so
    // it is discarded and position 0 is asked for again. Unlike a stray EOF, this does get an
    // answer.
    sender.SendDataFrom(1000, false);
    return true;
  };
  sender.Start();
  EXPECT_TRUE(RunReceiverOn(rig));
  EXPECT_EQ(Positions(rig.Peer().HeadersOf(RPOS)), (std::vector<uint32_t>{0, 0}));
  EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: Bad Position in file  "));
  EXPECT_EQ(e2e::ReadFile(rig.Download() + "A.B"), content);
}

TEST(ReceiverSession, RepeatedOffersCostNoRetry) {
  ProtocolRig rig;
  std::string content = e2e::RandomBytes(1500, 5);
  SenderRole sender(rig.Peer(), {{"a.b", content}});
  int repeats = 0;
  sender.Before = [&](const Frame& f) {
    // Twelve repeats are more than the ten errors in a row that a file survives, so the test would
    // fail if an offer counted as one. Each is answered with RPOS: the first plus twelve makes 13.
    if (!f.IsHeader(RPOS) || repeats == 12) return false;
    ++repeats;
    sender.Offer();
    return true;
  };
  sender.Start();
  EXPECT_TRUE(RunReceiverOn(rig));
  EXPECT_EQ(rig.Peer().HeadersOf(RPOS).size(), 13u);
  EXPECT_EQ(e2e::ReadFile(rig.Download() + "A.B"), content);
}

TEST(ReceiverSession, TenErrorsInARowAreSurvivedTheEleventhFails) {
  struct Case {
    int naks;
    bool ok;
  } cases[] = {{10, true}, {11, false}};
  // Each NAK uses up one RPOS. After ten, the eleventh RPOS is answered with data and the file
  // succeeds. An eleventh NAK ends the file, so a twelfth RPOS is never sent and the count is 11
  // in both cases.
  for (const Case& c : cases) {
    ProtocolRig rig;
    std::string content = e2e::RandomBytes(1500, 6);
    SenderRole sender(rig.Peer(), {{"a.b", content}});
    int naks = 0;
    sender.Before = [&](const Frame& f) {
      if (!f.IsHeader(RPOS) || naks == c.naks) return false;
      ++naks;
      rig.Peer().Hex(NAK, 0);
      return true;
    };
    sender.Start();
    EXPECT_EQ(RunReceiverOn(rig), c.ok) << c.naks;
    EXPECT_EQ(rig.Peer().HeadersOf(RPOS).size(), static_cast<size_t>(c.ok ? c.naks + 1 : 11));
    EXPECT_EQ(rig.Peer().SawCancel(), !c.ok);
  }
}

TEST(ReceiverSession, AGoodSubpacketGivesTheFullAllowanceBack) {
  ProtocolRig rig;
  std::string content = e2e::RandomBytes(3000, 7);
  SenderRole sender(rig.Peer(), {{"a.b", content}});
  int naks = 0;
  sender.Before = [&](const Frame& f) {
    if (!f.IsHeader(RPOS)) return false;
    // The count stays at 8 while this subpacket is sent, so the test for position 0 keeps the
    // branch from running again once the receiver asks from 1000. Nothing follows the CRCE, which
    // leaves the receiver to ask again by itself.
    if (naks == 8 && f.Number() == 0) {  // one good subpacket after eight errors
      rig.Peer().Binary(DATA, 0);
      rig.Peer().Subpacket(content.substr(0, 1000), CRCE);
      return true;
    }
    // Sixteen NAKs in all would be too many in one row. The file survives because the good
    // subpacket after the eighth starts the count afresh.
    if (naks < 16) {
      ++naks;
      rig.Peer().Hex(NAK, 0);
      return true;
    }
    return false;
  };
  sender.Start();
  EXPECT_TRUE(RunReceiverOn(rig));
  EXPECT_EQ(e2e::ReadFile(rig.Download() + "A.B"), content);
}

TEST(ReceiverSession, BrokenOffFileKeepsItsBytesAndTheSendersTime) {
  ProtocolRig rig;
  std::string content = e2e::RandomBytes(8000, 8);
  uint32_t sent_time = platform::PackDosTime(2001, 2, 3, 4, 5, 6);
  SenderRole sender(rig.Peer(), {{"part.dat", content, sent_time}}, 1000);
  sender.Before = [&](const Frame& f) {
    if (!f.IsHeader(RPOS)) return false;
    rig.Peer().Binary(DATA, 0);
    // Five subpackets of 1000 bytes arrive whole, 5000 of the 8000, before the cancel.
    for (int i = 0; i < 5; ++i) rig.Peer().Subpacket(content.substr(i * 1000, 1000), CRCG);
    rig.Peer().Raw(std::string(5, '\x18'));  // the sender cancels inside a subpacket
    return true;
  };
  sender.Start();
  EXPECT_FALSE(RunReceiverOn(rig));
  // What arrived intact stays on disk, since a later offer can resume a shorter copy from its end.
  // The file gets the sender's time although it is incomplete.
  EXPECT_EQ(e2e::ReadFile(rig.Download() + "PART.DAT"), content.substr(0, 5000));
  EXPECT_EQ(FileDosTime(rig.Download() + "PART.DAT"), sent_time);
  EXPECT_TRUE(rig.Peer().SawCancel());
  EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: Remote abort request."));
}

TEST(ReceiverSession, AttentionStringFromSinitGoesOutOnABadHeader) {
  ProtocolRig rig;
  std::string content = e2e::RandomBytes(1000, 9);
  SenderRole sender(rig.Peer(), {{"a.b", content}});
  // One flag for each step, so that the SINIT and the spoiled header go out once and later frames
  // get the role's normal answers.
  bool sinit_sent = false, spoiled = false;
  sender.Before = [&](const Frame& f) {
    if (f.IsHeader(RINIT) && !sinit_sent) {
      sinit_sent = true;
      rig.Peer().Binary(SINIT, 0);
      // The length of 10 is given because the text holds a NUL: five characters, the NUL, and four
      // more that must not be sent back.
      rig.Peer().Subpacket(std::string("STOP!\0junk", 10), CRCW);
      return true;
    }
    if (f.IsHeader(RPOS) && !spoiled) {
      spoiled = true;
      std::vector<uint8_t> bad = {'*', 0x18, 'Y', DATA, 0, 0, 0, 0, 1, 2, 3, 4};
      rig.Peer().Raw(bad);  // a binary header with a wrong CRC
      return true;
    }
    return false;
  };
  sender.Start();
  EXPECT_TRUE(RunReceiverOn(rig));
  ASSERT_EQ(rig.Peer().HeadersOf(ACK).size(), 1u);
  EXPECT_EQ(rig.Peer().HeadersOf(ACK)[0].Number(), 0x23000000u);
  // The attention string up to its NUL goes out just before the new RPOS.
  std::string text = rig.Peer().Text();
  // Searching for both parts as one string proves that nothing comes between the attention string
  // and the hex header of type 09, the RPOS.
  EXPECT_NE(text.find("STOP!**\x18Z09"), std::string::npos) << rig.Peer().Trace();
  EXPECT_EQ(text.find("junk"), std::string::npos);
  EXPECT_EQ(e2e::ReadFile(rig.Download() + "A.B"), content);
}

TEST(ReceiverSession, BufferedDiskHoldsTheWholeFileBeforeItIsConfirmed) {
  RigOptions options;
  options.config = {"TBDSK=1"};
  ProtocolRig rig(options);
  std::string content = e2e::RandomBytes(20000, 10);
  SenderRole sender(rig.Peer(), {{"big.dat", content}}, 4096);
  std::string on_disk_at_confirm;
  sender.Before = [&](const Frame& f) {
    // A RINIT after data has flowed tells the sender that the file is done. The file is read at
    // that very moment, because bytes still in a buffer would be lost if the receiver stopped
    // after confirming them.
    if (f.IsHeader(RINIT) && sender.data_frames > 0 && on_disk_at_confirm.empty())
      on_disk_at_confirm = e2e::ReadFile(rig.Download() + "BIG.DAT");
    return false;
  };
  sender.Start();
  EXPECT_TRUE(RunReceiverOn(rig));
  EXPECT_EQ(on_disk_at_confirm.size(), content.size());
  EXPECT_EQ(on_disk_at_confirm, content);
}

TEST(ReceiverSession, DiskWriteErrorFailsTheFileBufferedOrNot) {
  for (const char* setting : {"TBDSK=0", "TBDSK=1"}) {
    RigOptions options;
    options.config = {setting};
    ProtocolRig rig(options);
    SenderRole sender(rig.Peer(), {{"full.dat", e2e::RandomBytes(3000, 11)}});
    // Set if a RINIT follows the data, which would tell the sender that a file is stored when it
    // is not.
    bool confirmed = false;
    sender.Before = [&](const Frame& f) {
      if (f.IsHeader(RINIT) && sender.data_frames > 0) confirmed = true;
      return false;
    };
    sender.Start();
    // Files may not grow past 2000 bytes: the disk is full.
    rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again afterwards. The offer of 3000
    // bytes is sure to run into 2000.
    small.rlim_cur = 2000;
    // Crossing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write return an error that the receiver can report.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    // The result is kept and checked later, because the limit holds for the whole process and has
    // to be lifted before the test does anything else.
    bool ok = RunReceiverOn(rig);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(ok) << setting;
    EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: Disk write error   ")) << setting;
    EXPECT_FALSE(confirmed) << setting;
    EXPECT_TRUE(rig.Peer().SawCancel());
  }
}

TEST(ReceiverSession, ConnectRateBelowTenGivesNoEstimate) {
  RigOptions options;
  // 5 divided by ten in whole numbers is 0, which cannot serve as a divisor. The estimate must
  // stay 0 and the file must still arrive.
  options.rate_option = "-C5";
  ProtocolRig rig(options);
  std::string content = e2e::RandomBytes(500, 12);
  SenderRole sender(rig.Peer(), {{"a.b", content}});
  sender.Start();
  EXPECT_TRUE(RunReceiverOn(rig));
  EXPECT_EQ(TransferStatus.EstimatedSeconds, 0);
  EXPECT_EQ(e2e::ReadFile(rig.Download() + "A.B"), content);
}

}  // namespace
