// What a hostile peer controls on the link, bounded: a run of lead-ins
// counts as garbage, and an attention string's pauses end after a time-out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "protocol/link.h"
#include "protocol/wire.h"
#include "support/link_fixture.h"

namespace {

using link_test::LinkFixture;

class LinkHostile : public LinkFixture {};

TEST_F(LinkHostile, ARunOfLeadInsBeyondTheAllowanceEndsTheProgram) {
  Link.LineRate = 300;  // 600 bytes of garbage allowed
  Inject(std::string(603, '*'));
  EXPECT_EXIT(
      {
        uint8_t h[4];
        GetHeader(h);
        std::_Exit(99);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(LinkHostile, TheTwoLeadInsOfAHexHeaderCostNothing) {
  Link.LineRate = 300;
  uint8_t bytes[4] = {1, 2, 3, 4};
  std::vector<uint8_t> header = BuildHexHeader(RPOS, bytes);
  Inject(std::string(600, 'x'));
  Inject(header);
  uint8_t h[4];
  EXPECT_EQ(GetHeader(h), RPOS);
  EXPECT_EQ(Link.ReceivedPosition, 0x04030201u);
}

TEST_F(LinkHostile, AnAttentionStringPausesForOneLinkTimeoutAtMost) {
  Link.LinkTimeout = 180;
  std::vector<uint8_t> text(kMaxAttention + 1, 0);
  std::memset(text.data(), kAttentionPause, kMaxAttention - 1);
  text[kMaxAttention - 1] = 'Z';
  uint64_t start = Now();
  SendAttention(text.data());
  uint64_t waited = Now() - start;
  EXPECT_GE(waited, 180u * 54925u);
  EXPECT_LE(waited, 181u * 54925u + kAttentionPauseMs * 1000u);
  EXPECT_EQ(Sent(), "Z");  // what is no pause still goes out
}

}  // namespace
