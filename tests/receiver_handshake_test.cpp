// The receiver's ready phase and its goodbye, against a scripted sender.
#include <gtest/gtest.h>

#include "platform/dos.h"
#include "protocol/receiver.h"
#include "protocol/wire.h"
#include "support/peer_roles.h"
#include "support/protocol_rig.h"

using namespace peer;

namespace {

// The PC timer runs at 1193182 Hz and ticks once in 65536 counts, about 18.2 times a second, so
// 180 ticks last about 9.9 seconds.
constexpr double kLinkTimeoutSeconds = 180 * 65536.0 / 1193182.0;  // 180 ticks

TEST(ReceiverHandshake, NoSenderGetsTenRinitsThenTimeoutAndCancel) {
  ProtocolRig rig;
  EXPECT_FALSE(RunReceiverOn(rig));

  std::vector<Frame> rinits = rig.Peer().HeadersOf(RINIT);
  // After the two asterisks, 0x18 and Z come hex digits: 01 for the type, 00000023 for the four
  // data bytes and be50 for the check, then CR and XON (0x11). That makes 20 characters.
  ASSERT_EQ(rinits.size(), 10u) << rig.Peer().Trace();
  // The first frame, byte for byte as the line format gives it.
  EXPECT_EQ(rig.Peer().Text().substr(0, 20), std::string("**\x18Z0100000023be50\r\x11", 20));
  for (const Frame& f : rinits) {
    EXPECT_TRUE(f.good);
    // The data bytes count from the lowest up, so 00 00 00 23 on the line reads back as
    // 0x23000000.
    EXPECT_EQ(f.Number(), 0x23000000u);
  }
  for (size_t i = 1; i < rinits.size(); ++i) {
    double gap = static_cast<double>(rinits[i].micros - rinits[i - 1].micros) / 1e6;
    EXPECT_NEAR(gap, kLinkTimeoutSeconds, 0.2);
  }
  EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: Timeout                 "));
  EXPECT_TRUE(rig.Peer().SawCancel());
}

TEST(ReceiverHandshake, RqinitEndsTheAttemptAndRinitGoesOutAtOnce) {
  ProtocolRig rig;
  int rinits = 0;
  rig.Peer().React([&](ScriptedPeer& p, const Frame& f) {
    if (!f.IsHeader(RINIT)) return;
    // The first RINIT draws a RQINIT and the second a FIN that ends the run. A second RINIT within
    // one second cannot come from the timeout, which takes about 9.9 seconds, so the header itself
    // must have caused it.
    if (++rinits == 1) p.Hex(RQINIT, 0);
    else p.Binary(FIN, 0);
  });
  EXPECT_TRUE(RunReceiverOn(rig));
  std::vector<Frame> r = rig.Peer().HeadersOf(RINIT);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_LT(static_cast<double>(r[1].micros - r[0].micros) / 1e6, 1.0);
}

TEST(ReceiverHandshake, FreecntIsAnsweredAndALaterNakCarriesTheSameBytes) {
  ProtocolRig rig;
  // Each answer of the receiver triggers the next step: RINIT brings FREECNT, its ACK brings the
  // damaged offer, and the resulting NAK brings FIN.
  rig.Peer().React([&](ScriptedPeer& p, const Frame& f) {
    if (f.IsHeader(RINIT)) {
      p.Hex(FREECNT, 0);
    } else if (f.IsHeader(ACK)) {
      p.BinaryBytes(kFile, 0, 0, 0, 3);  // a damaged offer
      // The literal is split after \0 because "\010" would be read as one octal escape. The length
      // 8 covers the name, the NUL and "10 0"; without it the string would end at the NUL.
      p.BadSubpacket(std::string("a.b\0" "10 0", 8), CRCW);
    } else if (f.IsHeader(NAK)) {
      p.Binary(FIN, 0);
    }
  });
  EXPECT_TRUE(RunReceiverOn(rig));
  std::vector<Frame> acks = rig.Peer().HeadersOf(ACK);
  std::vector<Frame> naks = rig.Peer().HeadersOf(NAK);
  ASSERT_EQ(acks.size(), 1u) << rig.Peer().Trace();
  ASSERT_EQ(naks.size(), 1u);
  EXPECT_EQ(naks[0].Number(), acks[0].Number());
  // The free bytes of the download directory's file system, as 32 signed bits.
  int64_t free_now = platform::FreeSpace(rig.Download());
  EXPECT_LE(acks[0].Number(), 0x7FFFFFFFu);
  // Free space is measured again after the run, so 64 MiB of slack allows for other programs using
  // the disk in between.
  EXPECT_NEAR(static_cast<double>(acks[0].Number()), static_cast<double>(free_now), 64.0 * (1 << 20));
  EXPECT_EQ(rig.Peer().HeadersOf(RINIT).size(), 1u);  // all within one attempt
}

TEST(ReceiverHandshake, FinWithoutAFileEndsTheBatchWellAndIsNotAnswered) {
  ProtocolRig rig;
  rig.Peer().React([](ScriptedPeer& p, const Frame& f) {
    // A FIN in reply to the very first RINIT ends the run with success, yet no FIN goes back and
    // the download directory stays empty.
    if (f.IsHeader(RINIT)) p.Binary(FIN, 0);
  });
  EXPECT_TRUE(RunReceiverOn(rig));
  EXPECT_TRUE(rig.Peer().HeadersOf(FIN).empty());
  EXPECT_FALSE(rig.Peer().SawCancel());
  std::vector<platform::FindRecord> found;
  platform::FindFiles(rig.Download() + "*", found);
  EXPECT_TRUE(found.empty());
}

TEST(ReceiverHandshake, CommandIsAnsweredWithComplUntilFinAndNeverCarriedOut) {
  // With 0 the peer never sends FIN, since the counter is raised before it is compared and starts
  // at 1. The receiver then gives up after 11 COMPLs but still says goodbye with a FIN of its own
  // and reports success.
  struct Case {
    int fin_after_compl;  // 0: never
    size_t compls;
  } cases[] = {{0, 11}, {3, 3}};
  for (const Case& c : cases) {
    ProtocolRig rig;
    int compls = 0;
    rig.Peer().React([&](ScriptedPeer& p, const Frame& f) {
      if (f.IsHeader(RINIT)) {
        p.Binary(COMMAND, 0);
        // Carrying out the command would create MARK, so its absence at the end shows that the
        // text was merely read.
        p.Subpacket("touch " + rig.Work() + "MARK", CRCW);
      } else if (f.IsHeader(COMPL) && ++compls == c.fin_after_compl) {
        p.Binary(FIN, 0x01020304);
      }
    });
    EXPECT_TRUE(RunReceiverOn(rig));
    EXPECT_EQ(rig.Peer().HeadersOf(COMPL).size(), c.compls);
    std::vector<Frame> fins = rig.Peer().HeadersOf(FIN);
    ASSERT_EQ(fins.size(), 1u);
    if (c.fin_after_compl) {
      EXPECT_EQ(fins[0].Number(), 0x01020304u);  // the goodbye echoes it
    }
    EXPECT_FALSE(platform::IsRegularFile(rig.Work() + "MARK"));
  }
}

TEST(ReceiverHandshake, GoodbyeEndsAtOnceOnDleOrOAndRepeatsOnOtherBytesAtMostFourTimes) {
  // Silence, DLE (0x10) and "O" each leave a single FIN. An "x" after each FIN makes the receiver
  // send it again, up to four in all.
  struct Case {
    const char* reply;  // sent after each FIN of the receiver; empty: nothing
    size_t fins;
  } cases[] = {{"", 1}, {"\x10", 1}, {"O", 1}, {"x", 4}};
  for (const Case& c : cases) {
    ProtocolRig rig;
    rig.Peer().React([&](ScriptedPeer& p, const Frame& f) {
      if (f.IsHeader(RINIT)) {
        // The goodbye is reached through a command because a FIN in reply to the first RINIT gets
        // no answer, so there would be nothing to count.
        p.Binary(COMMAND, 0);
        p.Subpacket("x", CRCW);
      } else if (f.IsHeader(COMPL)) {
        p.Binary(FIN, 7);
      } else if (f.IsHeader(FIN) && *c.reply) {
        p.Raw(std::string(c.reply));
      }
    });
    EXPECT_TRUE(RunReceiverOn(rig));
    EXPECT_EQ(rig.Peer().HeadersOf(FIN).size(), c.fins) << "reply '" << c.reply << "'";
  }
}

TEST(ReceiverHandshake, CarrierGoneBeforeTheFirstAttempt) {
  ProtocolRig rig;
  // The carrier drops before the receiver starts, so it must be checked before the first RINIT
  // goes out.
  rig.Peer().Line()->SetCarrier(false);
  EXPECT_FALSE(RunReceiverOn(rig));
  EXPECT_TRUE(rig.Peer().HeadersOf(RINIT).empty());
  EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: Lost carrier          "));
}

TEST(ReceiverHandshake, NoPortReportsItAndReceivesNothing) {
  ProtocolRig rig;
  // Starting from true shows that RunReceiver itself sets the result to false.
  bool ok = true;
  RunReceiver(rig.Download(), 0, 0, ProtocolRig::CountOnFile, ProtocolRig::CountOnProgress, ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: Communication Port NOT found !"));
  EXPECT_TRUE(rig.Peer().Bytes().empty());
}

}  // namespace
