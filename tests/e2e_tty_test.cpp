// Two tarvex over a pseudo-terminal as over a null-modem cable: one opens
// the slave by its path (tty:/dev/pts/N, as a serial port), the other gets
// the master handed over (fd:3). The batch arrives intact. (Both ends share
// the one pty's modes, so putting them back is tested with one program, in
// the tty line's own tests.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "support/e2e.h"
#include "support/wired_run.h"

namespace {

using e2e::Program;
using e2e::Result;

constexpr time_t kStamp = 749736000;

struct TtyCase {
  const char* name;
  bool sender_on_path;   // else the receiver opens the slave
  const char* options;   // after tty:PATH
};

class TtyLink : public ::testing::TestWithParam<TtyCase> {};

TEST_P(TtyLink, TheBatchArrivesIntact) {
  const TtyCase& c = GetParam();
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string path = ttyname(slave);

  e2e::Home sender_home, receiver_home;
  e2e::TempDir outbox("tarvex_out"), inbox("tarvex_in");
  sender_home.WriteConfig("1");
  receiver_home.WriteConfig("1");
  std::string every;
  for (int round = 0; round < 8; ++round) {
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  }
  const std::vector<std::pair<std::string, std::string>> files = {
      {"EVERY.BIN", every + e2e::RandomBytes(30000, 13)}, {"NOTE.TXT", "a note\r\n"}};
  for (const auto& [name, content] : files) {
    e2e::WriteFile(outbox.path + "/" + name, content);
    struct utimbuf times {kStamp, kStamp};
    utime((outbox.path + "/" + name).c_str(), &times);
  }
  const std::string on_path = "tty:" + path + c.options;
  Program sender;
  sender.args = {"S", "-P1", "-B115200", "*.*"};
  sender.workdir = outbox.path;
  sender.home = sender_home.Path();
  sender.line = c.sender_on_path ? on_path : "socket";
  Program receiver;
  receiver.args = {"R", "-P1", "-B115200", inbox.path + "/"};
  receiver.workdir = inbox.path;
  receiver.home = receiver_home.Path();
  receiver.line = c.sender_on_path ? "socket" : on_path;

  wired::Wiring on_master;
  on_master.fd3 = master;
  wired::Child rchild = wired::Start(receiver, c.sender_on_path ? on_master : wired::Wiring{});
  wired::Child schild = wired::Start(sender, c.sender_on_path ? wired::Wiring{} : on_master);
  close(master);
  Result rs = wired::Finish(schild, 60);
  Result rr = wired::Finish(rchild, 10);
  EXPECT_EQ(rs.exit_code, 0) << rs.screen;
  EXPECT_EQ(rr.exit_code, 0) << rr.screen;
  EXPECT_EQ(rs.stderr_text, "");
  EXPECT_EQ(rr.stderr_text, "");
  for (const auto& [name, content] : files) {
    const std::string got = inbox.path + "/" + name;
    ASSERT_TRUE(e2e::FileExistsAt(got)) << name;
    EXPECT_TRUE(e2e::ReadFile(got) == content) << name << " differs";
    struct stat st {};
    stat(got.c_str(), &st);
    EXPECT_EQ(st.st_mtime, kStamp) << name;
  }
  close(slave);
}

INSTANTIATE_TEST_SUITE_P(Cables, TtyLink,
                         ::testing::Values(TtyCase{"SenderOpensTheDevice", true, ""},
                                           TtyCase{"ReceiverOnAThreeWireCable", false,
                                                   ",nomodem"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
