// Socket lines over a real TCP loopback connection and over socket pairs
// handed over as fd:N.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/bios.h"
#include "platform/line_socket.h"
#include "support/line_drive.h"

namespace {

using namespace platform;
using line_test::Pattern;
using line_test::PumpFdToLine;
using line_test::PumpLineToFd;
using line_test::ReadFd;
using line_test::ReceiveFor;
using line_test::TransmitAll;
using line_test::WaitCarrierLoss;
using line_test::WriteFd;

// Both ends of one TCP loopback connection as lines: the listening end
// waits for its caller, who dials in from the notice.
struct TcpPair {
  std::unique_ptr<FdLine> listener;
  std::unique_ptr<FdLine> caller;
  std::string notice;
};

TcpPair MakeTcpPair() {
  TcpPair pair;
  std::string error;
  pair.listener = ListenTcpLine(
      "127.0.0.1", 0, 5,
      [&](const std::string& text) {
        pair.notice = text;
        const uint16_t port = static_cast<uint16_t>(std::atoi(text.c_str() + text.rfind(' ') + 1));
        std::string dial_error;
        pair.caller = ConnectTcpLine("127.0.0.1", port, 5, dial_error);
        EXPECT_TRUE(pair.caller) << dial_error;
      },
      error);
  EXPECT_TRUE(pair.listener) << error;
  return pair;
}

// Moves a and b both ways at once on one thread, the way two programs would.
void Exchange(Line& a, Line& b, const std::string& a_to_b, const std::string& b_to_a,
              std::string& got_by_b, std::string& got_by_a) {
  size_t sent_a = 0, sent_b = 0;
  uint8_t buffer[2048];
  for (int round = 0; round < 200000; ++round) {
    if (sent_a < a_to_b.size()) {
      sent_a += a.Transmit(reinterpret_cast<const uint8_t*>(a_to_b.data()) + sent_a,
                           a_to_b.size() - sent_a);
    }
    if (sent_b < b_to_a.size()) {
      sent_b += b.Transmit(reinterpret_cast<const uint8_t*>(b_to_a.data()) + sent_b,
                           b_to_a.size() - sent_b);
    }
    got_by_b.append(reinterpret_cast<char*>(buffer), b.Receive(buffer, sizeof buffer));
    got_by_a.append(reinterpret_cast<char*>(buffer), a.Receive(buffer, sizeof buffer));
    if (got_by_b.size() == a_to_b.size() && got_by_a.size() == b_to_a.size()) return;
    a.Flush();
    b.Flush();
    pollfd p[2] = {{a.PollFd(), a.PollEvents(), 0}, {b.PollFd(), b.PollEvents(), 0}};
    poll(p, 2, 1);
  }
}

TEST(TcpLine, BytesGoBothWaysOverLoopback) {
  TcpPair pair = MakeTcpPair();
  ASSERT_TRUE(pair.listener && pair.caller);
  EXPECT_NE(pair.notice.find("waiting up to 5 s for a caller"), std::string::npos) << pair.notice;
  const std::string up = Pattern(256 * 1024, 3), down = Pattern(256 * 1024, 4);
  std::string got_up, got_down;
  Exchange(*pair.caller, *pair.listener, up, down, got_up, got_down);
  EXPECT_TRUE(got_up == up) << got_up.size();
  EXPECT_TRUE(got_down == down) << got_down.size();
  EXPECT_EQ(pair.caller->Describe().rfind("tcp:127.0.0.1:", 0), 0u) << pair.caller->Describe();
  EXPECT_EQ(pair.listener->Describe().rfind("listen:127.0.0.1 port ", 0), 0u)
      << pair.listener->Describe();
  const ModemStatus s = pair.listener->Status();
  EXPECT_TRUE(s.cts && s.dsr && s.dcd);
}

int SocketBuffer(const Line& line, int option) {
  int size = 0;
  socklen_t len = sizeof size;
  EXPECT_EQ(getsockopt(line.PollFd(), SOL_SOCKET, option, &size, &len), 0);
  return size;
}

// A connection faster than any serial line gets kernel buffers that keep it
// busy; a slow one keeps modest buffers, which bound the stale bytes after
// an error.
// Moves up from the caller to the listener as fast as both go; what arrived.
std::string MoveFast(TcpPair& pair, const std::string& up) {
  std::string got_up;
  size_t sent = 0;
  std::vector<uint8_t> buffer(65536);
  for (int round = 0; round < 1000000 && got_up.size() < up.size(); ++round) {
    size_t moved = pair.caller->Transmit(reinterpret_cast<const uint8_t*>(up.data()) + sent,
                                         up.size() - sent);
    sent += moved;
    pair.caller->Flush();
    size_t got = pair.listener->Receive(buffer.data(), buffer.size());
    got_up.append(reinterpret_cast<char*>(buffer.data()), got);
    if (moved == 0 && got == 0) {
      pollfd p{pair.listener->PollFd(), POLLIN, 0};
      poll(&p, 1, 1);
    }
  }
  return got_up;
}

TEST(TcpLine, AFastConnectionGrowsItsBuffersASlowOneKeepsThemSmall) {
  TcpPair fast = MakeTcpPair();
  ASSERT_TRUE(fast.listener && fast.caller);
  const std::string up = Pattern(4 * 1024 * 1024, 7);
  const std::string got_up = MoveFast(fast, up);
  EXPECT_TRUE(got_up == up) << got_up.size();
  // As soon as it is seen fast: the most, half of what may be in flight,
  // the kernel's unsent and unacknowledged bytes kept to the rest by the
  // send buffer; the far end reads into a large one.
  const size_t bound = platform::FdLine::InFlightBound(0);
  EXPECT_EQ(fast.caller->SendLimit(), bound / 2);
  EXPECT_LE(SocketBuffer(*fast.caller, SO_SNDBUF), static_cast<int>(bound));
  EXPECT_GT(SocketBuffer(*fast.listener, SO_RCVBUF), 65536);
  // The window the listener offers opens with its buffer; one held to what
  // the connection was made with carries a few KiB per round trip.
  tcp_info info{};
  socklen_t len = sizeof info;
  ASSERT_EQ(getsockopt(fast.caller->PollFd(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  EXPECT_GE(info.tcpi_snd_wnd, 32768u);
  EXPECT_TRUE(fast.caller->PacedByHost());  // the UART no longer asks it to write at once
  EXPECT_TRUE(fast.listener->Fast());       // its waits may look before they sleep

  TcpPair slow = MakeTcpPair();
  ASSERT_TRUE(slow.listener && slow.caller);
  std::string got;
  for (int i = 0; i < 60; ++i) {  // some 20 KB/s
    const std::string part = Pattern(100, i);
    ASSERT_TRUE(TransmitAll(*slow.caller, part, 1000));
    slow.caller->Flush();
    got += ReceiveFor(*slow.listener, 100, 1000);
    usleep(5000);
  }
  EXPECT_EQ(got.size(), 6000u);
  EXPECT_LE(SocketBuffer(*slow.caller, SO_SNDBUF), 16384);
  EXPECT_LE(SocketBuffer(*slow.listener, SO_RCVBUF), 16384);
  EXPECT_FALSE(slow.caller->PacedByHost());
  EXPECT_FALSE(slow.listener->Fast());  // a wait between its bytes sleeps at once
}

// A fast connection whose far end stops reading for a while keeps its
// limit: windows that moved nothing must not leave it a slow line's for
// good, which would hold every later write to a few hundred bytes.
TEST(TcpLine, AFastConnectionKeepsItsLimitThroughAPause) {
  TcpPair pair = MakeTcpPair();
  ASSERT_TRUE(pair.listener && pair.caller);
  const std::string up = Pattern(4 * 1024 * 1024, 5);
  ASSERT_TRUE(MoveFast(pair, up) == up);
  ASSERT_TRUE(pair.caller->PacedByHost());
  const std::string more = Pattern(8 * 1024 * 1024, 6);
  size_t sent = 0;
  for (int i = 0; i < 100 && sent < more.size(); ++i) {  // some 100 ms, nobody reading
    sent += pair.caller->Transmit(reinterpret_cast<const uint8_t*>(more.data()) + sent,
                                  more.size() - sent);
    pair.caller->Queued();
    usleep(1000);
  }
  EXPECT_EQ(pair.caller->SendLimit(), platform::FdLine::InFlightBound(0) / 2);
}

// What may be in flight is half the garbage allowance a receiver keeps at
// the programmed rate (twice the rate, 32767 above 16383 bit/s), so a
// receiver that asks for a position again has room left for noise; a fast
// connection programmed slow keeps to it too.
TEST(TcpLine, WhatMayBeInFlightFollowsTheProgrammedRate) {
  struct Row { uint32_t rate; size_t bound; };
  for (Row row : {Row{0, 16383}, Row{300, 300}, Row{2400, 2400}, Row{9600, 9600},
                  Row{16383, 16383}, Row{19200, 16383}, Row{115200, 16383}})
    EXPECT_EQ(platform::FdLine::InFlightBound(row.rate), row.bound) << row.rate;

  TcpPair pair = MakeTcpPair();
  ASSERT_TRUE(pair.listener && pair.caller);
  pair.caller->SetLineSettings(2400, 0x03);
  const std::string up = Pattern(1024 * 1024, 8);
  ASSERT_TRUE(MoveFast(pair, up) == up);
  EXPECT_LE(pair.caller->SendLimit(), 1200u);
  EXPECT_LE(pair.caller->SendCeiling(), 2400u);
}

// A far end that has taken bytes without sending them on (a terminal
// server's buffer before a slow line) still holds them: at 9600 bit/s they
// count as in flight, so the sender keeps little there; once the line can
// have carried them they no longer count.
TEST(TcpLine, WhatTheFarEndHoldsCountsOnASlowLine) {
  TcpPair pair = MakeTcpPair();
  ASSERT_TRUE(pair.listener && pair.caller);
  pair.caller->SetLineSettings(9600, 0x03);
  const std::string part = Pattern(200, 3);
  ASSERT_TRUE(TransmitAll(*pair.caller, part, 1000));
  pair.caller->Flush();
  usleep(20000);  // on the far side now, acknowledged
  const size_t held = pair.caller->Queued();
  EXPECT_GE(held, 120u);  // 960 bytes a second carry a few of them
  EXPECT_LE(held, 200u);
  // Nothing takes it past the send limit meanwhile (what it holds may
  // already be more than a slow line's limit).
  std::string more = Pattern(4000, 4);
  size_t taken = pair.caller->Transmit(reinterpret_cast<const uint8_t*>(more.data()), more.size());
  EXPECT_LE(held + taken, std::max(pair.caller->SendLimit(), held));
  pair.caller->Flush();
  std::string got = ReceiveFor(*pair.listener, 200 + taken, 2000);
  EXPECT_EQ(got.size(), 200 + taken);
  size_t left = pair.caller->Queued();
  for (int i = 0; i < 300 && left > 0; ++i) {
    usleep(10000);
    left = pair.caller->Queued();
  }
  EXPECT_EQ(left, 0u);
}

TEST(TcpLine, CallerHangingUpIsCarrierLossAfterItsLastBytes) {
  TcpPair pair = MakeTcpPair();
  ASSERT_TRUE(pair.listener && pair.caller);
  ASSERT_TRUE(TransmitAll(*pair.caller, "last words", 1000));
  pair.caller.reset();
  std::string received;
  EXPECT_TRUE(WaitCarrierLoss(*pair.listener, 2000, &received));
  EXPECT_EQ(received, "last words");
  EXPECT_NE(pair.listener->Describe().find("closed by the far end"), std::string::npos);
}

TEST(TcpLine, DroppingDtrHangsUpButADtrNeverRaisedDoesNot) {
  TcpPair pair = MakeTcpPair();
  ASSERT_TRUE(pair.listener && pair.caller);
  pair.listener->SetModemControl(false, false);  // as the UART comes up: no hang-up yet
  pair.listener->SetModemControl(false, true);
  EXPECT_TRUE(pair.listener->Status().dcd);
  pair.listener->SetModemControl(true, true);
  pair.listener->SetModemControl(false, true);
  EXPECT_FALSE(pair.listener->Status().dcd);
  EXPECT_TRUE(WaitCarrierLoss(*pair.caller, 2000));
}

TEST(TcpLine, NoCallerMeansAClearErrorInTime) {
  std::string error, notice;
  auto line = ListenTcpLine("127.0.0.1", 0, 1, [&](const std::string& t) { notice = t; }, error);
  EXPECT_FALSE(line);
  EXPECT_NE(error.find("no caller came to 127.0.0.1 port "), std::string::npos) << error;
  EXPECT_NE(error.find("within 1 s"), std::string::npos) << error;
}

TEST(TcpLine, RefusedCallIsAClearError) {
  uint16_t port = 0;
  std::string error;
  const int listener = OpenTcpListener("127.0.0.1", 0, port, error);
  ASSERT_GE(listener, 0) << error;
  close(listener);  // nobody listens there now
  EXPECT_FALSE(ConnectTcpLine("127.0.0.1", port, 2, error));
  EXPECT_NE(error.find("cannot connect to 127.0.0.1 port"), std::string::npos) << error;
}

// ---- fd:N over a socket pair; the test holds the far end.
class FdLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
    fcntl(sv_[1], F_SETFL, O_NONBLOCK);
    std::string error;
    line_ = OpenFdLine(sv_[0], error);
    ASSERT_TRUE(line_) << error;
  }
  void TearDown() override {
    line_.reset();
    if (sv_[1] >= 0) close(sv_[1]);
  }
  size_t Waiting() {
    int n = 0;
    ioctl(sv_[1], FIONREAD, &n);
    return static_cast<size_t>(n);
  }
  int sv_[2] = {-1, -1};
  std::unique_ptr<FdLine> line_;
};

TEST_F(FdLineTest, BytesBothWaysAndSmallSocketBuffers) {
  EXPECT_TRUE(PumpLineToFd(*line_, Pattern(100000, 5), sv_[1], 2000) == Pattern(100000, 5));
  EXPECT_TRUE(PumpFdToLine(sv_[1], Pattern(100000, 6), *line_, 2000) == Pattern(100000, 6));
  int size = 0;
  socklen_t len = sizeof size;
  ASSERT_EQ(getsockopt(sv_[0], SOL_SOCKET, SO_SNDBUF, &size, &len), 0);
  EXPECT_LE(size, 16384);
  EXPECT_EQ(line_->Describe(), "fd:" + std::to_string(sv_[0]));
}

TEST_F(FdLineTest, SmallWritesAreGatheredIntoBlocks) {
  for (char c : std::string("header")) {
    const uint8_t byte = static_cast<uint8_t>(c);
    ASSERT_EQ(line_->Transmit(&byte, 1), 1u);
  }
  EXPECT_EQ(Waiting(), 0u);  // no syscall per byte
  EXPECT_EQ(line_->Queued(), 6u);  // taken, not yet written
  line_->Flush();
  EXPECT_EQ(ReadFd(sv_[1], 6, 1000), "header");
}

TEST_F(FdLineTest, BufferedBytesGoOutBeforeRestoreAndBeforeAHangUp) {
  const uint8_t last[] = {'b', 'y', 'e'};
  ASSERT_EQ(line_->Transmit(last, 3), 3u);
  line_->Restore();
  EXPECT_EQ(ReadFd(sv_[1], 3, 1000), "bye");

  line_.reset();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string error;
  line_ = OpenFdLine(sv[0], error);
  ASSERT_TRUE(line_) << error;
  line_->SetModemControl(true, true);
  ASSERT_EQ(line_->Transmit(last, 3), 3u);
  line_->SetModemControl(false, true);
  EXPECT_EQ(ReadFd(sv[1], 4, 1000), "bye");  // and then the end
  close(sv[1]);
}

TEST_F(FdLineTest, AFarEndThatDoesNotReadStopsTheSenderWithLittleInFlight) {
  const std::string block(512, 'z');
  size_t taken = 0;
  for (int i = 0; i < 2000; ++i) {
    const size_t n = line_->Transmit(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    taken += n;
    if (n == 0) break;
  }
  EXPECT_EQ(line_->Transmit(reinterpret_cast<const uint8_t*>(block.data()), 1), 0u);
  EXPECT_LE(taken, 16384u);  // our limit and a small kernel buffer, nothing more
  EXPECT_GE(line_->SendLimit(), 256u);
  EXPECT_LE(line_->SendLimit(), 4096u);
  EXPECT_EQ(ReadFd(sv_[1], taken, 2000).size(), taken);
  EXPECT_TRUE(TransmitAll(*line_, block, 2000));  // drained: it takes bytes again
}

// The line's own clock is the platform's: on the virtual clock a far end
// that takes nothing is waited for, bytes kept, until the stall bound, and
// is a lost carrier from then on.
TEST_F(FdLineTest, AFarEndThatTakesNothingIsGoneAfterTheStallBoundOnTheVirtualClock) {
  UseVirtualClock(10ull * 3600 * 1000000);
  const std::string block(512, 'z');
  for (int i = 0; i < 2000; ++i) {
    if (line_->Transmit(reinterpret_cast<const uint8_t*>(block.data()), block.size()) == 0) break;
  }
  const uint64_t bound_us = uint64_t{FdLine::kStallFloorSeconds} * 1000000;
  for (uint64_t waited = 0; waited + 500000 < bound_us; waited += 500000) {
    AdvanceVirtualClock(500000);
    line_->Queued();
  }
  EXPECT_TRUE(line_->Status().dcd) << "gone before the stall bound";
  EXPECT_EQ(line_->Transmit(reinterpret_cast<const uint8_t*>(block.data()), 1), 0u);
  AdvanceVirtualClock(1000000);
  line_->Queued();
  EXPECT_FALSE(line_->Status().dcd);
  UseRealClock();
}

// The send limit follows what the host is seen to drain: some 8 ms of it,
// and the most a line may hold once the host takes all it is given. The far
// end reads at a steady rate in virtual time.
TEST(FdLinePacing, TheSendLimitIsAFewMillisecondsOfWhatTheHostDrains) {
  struct Case {
    size_t per_ms;  // what the far end reads each millisecond
    size_t lowest, highest;
  };
  const Case cases[] = {{50, 300, 600}, {200, 1200, 2400}, {4096, 8192, 24576}};
  const std::string block(4096, 'q');
  char sink[4096];
  for (const Case& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    std::string error;
    std::unique_ptr<FdLine> line = OpenFdLine(sv[0], error);
    ASSERT_TRUE(line) << error;
    UseVirtualClock(10ull * 3600 * 1000000);
    for (int ms = 0; ms < 400; ++ms) {
      line->Transmit(reinterpret_cast<const uint8_t*>(block.data()), block.size());
      line->Flush();
      AdvanceVirtualClock(1000);
      ASSERT_GE(read(sv[1], sink, c.per_ms), 0);
      line->Queued();
    }
    EXPECT_GE(line->SendLimit(), c.lowest) << c.per_ms;
    EXPECT_LE(line->SendLimit(), c.highest) << c.per_ms;
    UseRealClock();
    line.reset();
    close(sv[1]);
  }
}

// A socket pair as fast as a BBS host's lets its reader fall behind by what
// the line's limit allows, so the reader need not wait between our writes,
// and by no more: those are the stale bytes after an error.
TEST_F(FdLineTest, AFastUnixSocketLetsItsReaderFallBehindByTheLimitAndNoMore) {
  const std::string data = Pattern(4 * 1024 * 1024, 3);
  ASSERT_TRUE(PumpLineToFd(*line_, data, sv_[1], 10000) == data);
  ASSERT_TRUE(line_->PacedByHost());  // seen fast

  const std::string block(4096, 'f');  // written in blocks, as a sender's subpackets are
  for (int idle = 0, i = 0; idle < 50 && i < 10000; ++i) {
    const size_t n = line_->Transmit(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    idle = n == 0 ? idle + 1 : 0;
  }
  EXPECT_GT(Waiting(), 12288u);  // a slow line's buffer holds half of this
  EXPECT_LE(Waiting(), line_->SendLimit());
}

// A Unix socket reports the memory its unread writes take; what counts as
// queued is their bytes, and a write counts until it has all been read.
TEST_F(FdLineTest, AUnixSocketQueueIsTheBytesOfTheUnreadWrites) {
  const std::string part(50, 'q');
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(line_->Transmit(reinterpret_cast<const uint8_t*>(part.data()), part.size()), 50u);
    line_->Flush();
  }
  auto queued = [&] {
    usleep(1000);  // the kernel's figure is asked again after a while
    return line_->Queued();
  };
  EXPECT_EQ(queued(), 200u);
  EXPECT_EQ(ReadFd(sv_[1], 25, 1000).size(), 25u);
  EXPECT_EQ(queued(), 200u);
  EXPECT_EQ(ReadFd(sv_[1], 25, 1000).size(), 25u);
  EXPECT_EQ(queued(), 150u);
  EXPECT_EQ(ReadFd(sv_[1], 150, 1000).size(), 150u);
  EXPECT_EQ(queued(), 0u);
}

// At a serial line's pace the limit falls to its floor; what the line then
// says it holds may count a write its reader has begun as whole, but by
// less than a quarter of the floor: it is the figure that holds a
// transmitter back, and the bytes a receiver's request finds in flight.
TEST_F(FdLineTest, ASlowUnixSocketsQueueIsKnownToWithinAFewBytes) {
  const std::string block(64, 's');
  char sink[64];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < until) {  // some 115200 bit/s: 12 bytes a ms
    line_->Transmit(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    EXPECT_NE(read(sv_[1], sink, 12), 0);
    usleep(1000);
  }
  ASSERT_EQ(line_->SendLimit(), 128u);
  ASSERT_FALSE(line_->PacedByHost());
  while (read(sv_[1], sink, sizeof sink) > 0) {
  }
  usleep(300);
  for (size_t taken = 1; taken > 0;)
    taken = line_->Transmit(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  line_->Flush();
  ASSERT_GE(Waiting(), 96u);
  while (Waiting() > 0) {
    const size_t step = std::min<size_t>(5, Waiting());
    ASSERT_EQ(ReadFd(sv_[1], step, 1000).size(), step);
    usleep(300);  // the kernel's figure is asked again after a while
    EXPECT_LT(line_->Queued() - Waiting(), 32u) << Waiting() << " unread";
  }
}

TEST_F(FdLineTest, LoweredRtsStopsReadingSoTheKernelPushesBack) {
  line_->SetModemControl(true, false);
  EXPECT_EQ(line_->PollFd(), -1);
  ASSERT_TRUE(WriteFd(sv_[1], "wait for me", 1000));
  EXPECT_EQ(ReceiveFor(*line_, 11, 50), "");
  line_->SetModemControl(true, true);
  EXPECT_EQ(line_->PollFd(), sv_[0]);
  EXPECT_EQ(line_->PollEvents(), POLLIN);
  EXPECT_EQ(ReceiveFor(*line_, 11, 1000), "wait for me");
}

TEST_F(FdLineTest, AFailedWriteIsCarrierLossAndLaterBytesAreSwallowed) {
  close(sv_[1]);
  sv_[1] = -1;
  const std::string data(3000, 'q');
  EXPECT_TRUE(TransmitAll(*line_, data, 1000));
  EXPECT_FALSE(line_->Status().dcd);
  EXPECT_TRUE(line_->HostGone());
  EXPECT_EQ(line_->Queued(), 0u);
}

// A write that fails while received bytes still wait: they are the far
// end's last words, and the carrier stays up until they are taken.
TEST_F(FdLineTest, DcdReadsLowOnlyAfterTheBytesBeforeTheLossAreTaken) {
  ASSERT_TRUE(WriteFd(sv_[1], "last words", 1000));
  EXPECT_EQ(ReceiveFor(*line_, 4, 1000), "last");
  close(sv_[1]);
  sv_[1] = -1;
  EXPECT_TRUE(TransmitAll(*line_, std::string(3000, 'q'), 1000));
  ASSERT_TRUE(line_->HostGone());
  EXPECT_TRUE(line_->Status().dcd);
  EXPECT_EQ(ReceiveFor(*line_, 6, 1000), " words");
  EXPECT_FALSE(line_->Status().dcd);
}

TEST_F(FdLineTest, ModemLinesIgnoredStillShowAFailedHost) {
  line_->SetModemLinesIgnored(true);
  EXPECT_TRUE(line_->Status().dcd);
  close(sv_[1]);
  sv_[1] = -1;
  EXPECT_TRUE(WaitCarrierLoss(*line_, 1000));
}

TEST(FdLineOpen, WhatCannotBeALine) {
  std::string error;
  EXPECT_FALSE(OpenFdLine(987, error));
  EXPECT_NE(error.find("fd:987"), std::string::npos) << error;
  EXPECT_NE(error.find("not open"), std::string::npos) << error;

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(OpenFdLine(p[0], error));
  EXPECT_NE(error.find("pipe"), std::string::npos) << error;
  close(p[0]);
  close(p[1]);

  const int null = open("/dev/null", O_RDWR);
  EXPECT_FALSE(OpenFdLine(null, error));
  EXPECT_NE(error.find("neither a socket nor a terminal"), std::string::npos) << error;
  close(null);

  const int dgram = socket(AF_UNIX, SOCK_DGRAM, 0);
  EXPECT_FALSE(OpenFdLine(dgram, error));
  EXPECT_NE(error.find("not a stream socket"), std::string::npos) << error;
  close(dgram);

  uint16_t port = 0;
  const int listener = OpenTcpListener("127.0.0.1", 0, port, error);
  ASSERT_GE(listener, 0) << error;
  EXPECT_FALSE(OpenFdLine(listener, error));
  EXPECT_NE(error.find("listening socket"), std::string::npos) << error;
  close(listener);
}

}  // namespace
