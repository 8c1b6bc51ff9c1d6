// Where received files go: resume, decline, names, and what stays on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/dos.h"
#include "protocol/fileio.h"
#include "protocol/link.h"
#include "protocol/placement.h"
#include "protocol/receive_state.h"
#include "protocol/wire.h"
#include "state/transfer_status.h"
#include "support/e2e.h"
#include "support/peer_roles.h"
#include "support/protocol_rig.h"

using namespace peer;

namespace {

// A fixed time for files placed beforehand. A copy that still has it was not stamped again; one
// the receiver completed has the sender's time instead.
uint32_t OldTime() { return platform::PackDosTime(1999, 12, 31, 23, 58, 0); }

TEST(ReceiverPlacement, ResumesAShorterFileFromItsEnd) {
  ProtocolRig rig;
  std::string content = e2e::RandomBytes(3000, 21);
  rig.WriteWorkFile("dl/A.B", content.substr(0, 1000), OldTime());
  SenderRole sender(rig.Peer(), {{"a.b", content}});
  // -1 cannot be mistaken for a real state: it remains if no RPOS ever reached the hook.
  int file_state_at_data = -1;
  // The hook sees each frame before the sender role acts on it. Returning false lets the role
  // answer as usual, true means the hook has dealt with it.
  sender.Before = [&](const Frame& f) {
    if (f.IsHeader(RPOS)) file_state_at_data = TransferStatus.FileState;
    return false;
  };
  sender.Start();
  EXPECT_TRUE(RunReceiverOn(rig));

  std::vector<Frame> rpos = rig.Peer().HeadersOf(RPOS);
  ASSERT_EQ(rpos.size(), 1u);
  EXPECT_EQ(rpos[0].Number(), 1000u);
  EXPECT_EQ(file_state_at_data, 1);
  EXPECT_EQ(e2e::ReadFile(rig.Download() + "A.B"), content);
  EXPECT_EQ(FileDosTime(rig.Download() + "A.B"), SampleDosTime());
  std::vector<std::string> log = rig.LogLines();
  ASSERT_EQ(log.size(), 2u);
  // Both lines give the full size of 3000, not the 2000 bytes that were still to come. A file
  // received from scratch leaves just an R line.
  EXPECT_EQ(log[0].substr(0, 10), "V     3000");
  EXPECT_EQ(log[1].substr(0, 10), "R     3000");
}

TEST(ReceiverPlacement, DeclinesWithSkipAndLeavesTheCopyAlone) {
  // A copy as long as the offer or longer is declined, and so is a shorter one when the option is
  // 0; with option 3 the same shorter copy would be resumed. The offered size is announced
  // separately from the content, so the last case can claim nearly 2 GB while holding 3000 bytes.
  struct Case {
    size_t existing;
    int64_t offered;
    uint8_t option;
    const char* message;
  } cases[] = {
      {3000, 3000, 3, "Tarvex: File is already complete "},
      {4000, 3000, 3, "Tarvex: File is already complete "},
      {1000, 3000, 0, "Tarvex: File is already complete "},
      // Low space is tested first, also for a copy that could be resumed.
      {1000, 2147480000, 3, "Tarvex: Low at Diskspace        "},
  };
  for (const Case& c : cases) {
    ProtocolRig rig;
    std::string old = e2e::RandomBytes(c.existing, 22);
    rig.WriteWorkFile("dl/A.B", old, OldTime());
    SenderRole sender(rig.Peer(), {{"a.b", e2e::RandomBytes(3000, 23), 0, c.offered, c.option}});
    sender.Start();
    EXPECT_TRUE(RunReceiverOn(rig)) << c.message;

    EXPECT_TRUE(ProtocolRig::SawMessage(c.message)) << c.offered;
    EXPECT_EQ(TransferStatus.FileState, 2);
    EXPECT_TRUE(rig.Peer().HeadersOf(RPOS).empty());
    std::vector<Frame> skips = rig.Peer().HeadersOf(SKIP);
    ASSERT_EQ(skips.size(), 1u) << rig.Peer().Trace();
    // SKIP carries the same number as the receiver's RINIT.
    EXPECT_EQ(skips[0].Number(), 0x23000000u);
    EXPECT_EQ(e2e::ReadFile(rig.Download() + "A.B"), old);
    // The time is checked as well as the bytes, since closing the file could stamp it again
    // without changing its content.
    EXPECT_EQ(FileDosTime(rig.Download() + "A.B"), OldTime());
    EXPECT_TRUE(rig.LogText().empty());
  }
}

TEST(ReceiverPlacement, SkipTakesThePlaceOfOneRinitOnly) {
  ProtocolRig rig;
  rig.WriteWorkFile("dl/A.B", "done", OldTime());
  std::string second = e2e::RandomBytes(700, 24);
  SenderRole sender(rig.Peer(), {{"a.b", "done"}, {"c.d", second}});
  sender.Start();
  EXPECT_TRUE(RunReceiverOn(rig));
  // After the offer of A.B: SKIP, then the ready phase goes back to RINIT.
  std::vector<int> types;
  for (const Frame& f : rig.Peer().Headers()) types.push_back(f.type);
  // The whole sequence is compared, so a second SKIP or an extra RINIT fails the test. RPOS asks
  // for c.d, the RINIT after it confirms that file, and FIN is the goodbye.
  std::vector<int> expected = {RINIT, RINIT, SKIP, RINIT, RPOS, RINIT, FIN};
  EXPECT_EQ(types, expected) << rig.Peer().Trace();
  EXPECT_EQ(e2e::ReadFile(rig.Download() + "C.D"), second);
}

TEST(ReceiverPlacement, DriveAndDirectoryPartsAreStripped) {
  ProtocolRig rig;
  // Only the part after the last backslash counts, in capitals. The name shown on the display is
  // cut the same way as the one on disk.
  SenderRole sender(rig.Peer(), {{"c:\\dl\\a.b", "abc"}});
  sender.Start();
  EXPECT_TRUE(RunReceiverOn(rig));
  EXPECT_EQ(e2e::ReadFile(rig.Download() + "A.B"), "abc");
  EXPECT_EQ(TransferStatus.DisplayName, "A.B");
}

TEST(ReceiverPlacement, HostileNamesNeverLeaveTheDownloadDirectory) {
  // A name with directory parts is stored under its last part. It is refused if nothing usable is
  // left, as with "dir/" or "..", or if it holds a control character or a wildcard.
  struct Case {
    std::string name;
    const char* stored;  // null: refused
  } cases[] = {
      {"../../x", "X"},
      {"/etc/passwd", "PASSWD"},
      {"c:\\..\\x", "X"},
      {"..", nullptr},
      {".", nullptr},
      {"", nullptr},
      {"dir/", nullptr},
      {"a\x01" "b", nullptr},
      {"a\x1b[2Jb", nullptr},
      {"*.*", nullptr},
  };
  for (const Case& c : cases) {
    ProtocolRig rig;
    SenderRole sender(rig.Peer(), {{c.name, "payload"}});
    sender.Start();
    bool ok = RunReceiverOn(rig);
    std::vector<platform::FindRecord> outside;
    platform::FindFiles(rig.Work() + "*", outside);
    for (const platform::FindRecord& r : outside)
      EXPECT_TRUE(r.name == "TARVEX1.PRM" || r.name == "transfer.log") << r.name;
    if (c.stored) {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(e2e::ReadFile(rig.Download() + c.stored), "payload") << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name;
      std::vector<platform::FindRecord> inside;
      // A refused name must not leave even an empty file behind, and without an RPOS the sender is
      // never asked for data.
      platform::FindFiles(rig.Download() + "*", inside);
      EXPECT_TRUE(inside.empty()) << c.name;
      EXPECT_TRUE(rig.Peer().HeadersOf(RPOS).empty()) << c.name;
      ASSERT_FALSE(ProtocolRig::messages.empty());
      // The first 25 characters are the fixed part of the message; the name follows and differs
      // from case to case.
      EXPECT_EQ(ProtocolRig::messages.front().substr(0, 25), "Tarvex: Unable to create ") << c.name;
      EXPECT_TRUE(rig.Peer().SawCancel()) << c.name;
    }
  }
  // The searches above cover just the work and download directories, while "../../x" taken from dl
  // leads above both.
  EXPECT_FALSE(e2e::FileExistsAt("/tmp/X"));
}

TEST(ReceiverPlacement, StorableNames) {
  EXPECT_TRUE(StorableName("A.B"));
  // Leading dots are allowed; only the exact names "." and ".." are refused, as they stand for
  // directories.
  EXPECT_TRUE(StorableName("..A"));
  EXPECT_TRUE(StorableName("A B"));
  EXPECT_FALSE(StorableName(""));
  EXPECT_FALSE(StorableName("."));
  EXPECT_FALSE(StorableName(".."));
  // 0x7F is a control character too, although it lies above the printable range and not below it.
  EXPECT_FALSE(StorableName("A\x7F"));
  EXPECT_FALSE(StorableName("A?"));
}

// Under the offered name only a regular file of the download directory's own
// is resumed or kept; a link, a FIFO, or a file another receiver is writing
// fails the file with a message naming it, and nothing is written.
TEST(ReceiverPlacement, WhatIsNoFileOfItsOwnIsRefusedByName) {
  struct Case {
    const char* what;
    std::function<void(ProtocolRig&, platform::DosFile&)> make;
  } cases[] = {
      {"a link", [](ProtocolRig& rig, platform::DosFile&) {
         rig.WriteWorkFile("OUT", "abc", OldTime());
         // The link points to a 3-byte file outside the download directory. Following it would
         // look like a copy to resume, and the rest of the offer would be appended to OUT.
         ASSERT_EQ(symlink((rig.Work() + "OUT").c_str(), (rig.Download() + "A.B").c_str()), 0);
       }},
      {"a FIFO", [](ProtocolRig& rig, platform::DosFile&) {
         // Opening a FIFO in the ordinary way waits for the other end, so a receiver that did so
         // would hang here instead of failing.
         ASSERT_EQ(mkfifo((rig.Download() + "A.B").c_str(), 0644), 0);
       }},
      {"a file being written", [](ProtocolRig& rig, platform::DosFile& holder) {
         rig.WriteWorkFile("dl/A.B", "abc", OldTime());
         ASSERT_TRUE(platform::FileOpenInPlace(holder, rig.Download() + "A.B"));
         // The lock plays the part of another receiver in the middle of this file. The copy is
         // shorter than the offer, so without the lock it would be resumed.
         ASSERT_TRUE(platform::FileLockExclusive(holder));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProtocolRig rig;
    // The holder is declared outside the set-up function so that its lock lasts through the whole
    // run; it is closed afterwards.
    platform::DosFile holder;
    // A failed ASSERT inside the function leaves that function alone, and the loop body goes on.
    c.make(rig, holder);
    SenderRole sender(rig.Peer(), {{"a.b", e2e::RandomBytes(3000, 25)}});
    sender.Start();
    EXPECT_FALSE(RunReceiverOn(rig));
    platform::FileClose(holder);
    ASSERT_FALSE(ProtocolRig::messages.empty());
    EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: Unable to create A.B")) << ProtocolRig::messages.front();
    EXPECT_TRUE(rig.Peer().HeadersOf(RPOS).empty());
    EXPECT_TRUE(rig.Peer().SawCancel());
    EXPECT_EQ(rig.LogLines().size(), 0u);
    // OUT exists in the link case, where it must still read "abc". In the others it is missing and
    // reads as empty.
    EXPECT_EQ(e2e::ReadFile(rig.Work() + "OUT"), e2e::FileExistsAt(rig.Work() + "OUT") ? "abc" : "");
  }
}

// A name the directory search does not show (a dot file) is an existing
// file all the same: declined when it is not shorter, resumed when it is.
TEST(ReceiverPlacement, AHiddenNameIsAnExistingFile) {
  ProtocolRig rig;
  // 20 bytes against an offer of 7, so the hidden file counts as complete. In the second half
  // "pay" has 3 of the 7 bytes, and the transfer goes on from position 3.
  rig.WriteWorkFile("dl/.A", "a longer hidden file", OldTime());
  SenderRole sender(rig.Peer(), {{".a", "payload"}});
  sender.Start();
  EXPECT_TRUE(RunReceiverOn(rig));
  EXPECT_TRUE(ProtocolRig::SawMessage("Tarvex: File is already complete "));
  EXPECT_EQ(e2e::ReadFile(rig.Download() + ".A"), "a longer hidden file");
  EXPECT_EQ(rig.Peer().HeadersOf(SKIP).size(), 1u);

  ProtocolRig again;
  again.WriteWorkFile("dl/.A", "pay", OldTime());
  SenderRole resumer(again.Peer(), {{".a", "payload"}});
  resumer.Start();
  EXPECT_TRUE(RunReceiverOn(again));
  std::vector<Frame> rpos = again.Peer().HeadersOf(RPOS);
  ASSERT_EQ(rpos.size(), 1u);
  EXPECT_EQ(rpos[0].Number(), 3u);
  EXPECT_EQ(e2e::ReadFile(again.Download() + ".A"), "payload");
  EXPECT_EQ(FileDosTime(again.Download() + ".A"), SampleDosTime());
}

// A subpacket that would take the file past 0x7FFFFFFF bytes is not
// written; the file fails with the position it stopped at.
TEST(ReceiverPlacement, DataPastTheLargestPositionFailsTheFile) {
  ProtocolRig rig;
  // No sender takes part here. WriteReceivedBlock is called directly, so the test fills in the
  // shared state it works from: the port, the open file, the position and the number of bytes
  // received.
  Link.Port = rig.Port();
  ASSERT_TRUE(CreateTransferFile(ReceiveFileHandle, rig.Download() + "BIG.BIN"));
  // The position is set by hand to 100 bytes below the limit while the file is still empty, which
  // tests the limit without writing 2 GB.
  Receiver.Position = 0x7FFFFFFF - 100;
  TransferStatus.StartOffset = Receiver.Position;
  Link.ReceivedCount = 4096;
  // 2147483547 + 4096 passes 2147483647, so the whole block is refused. It is not cut to the 100
  // bytes that would fit, and the position stays where it was.
  EXPECT_EQ(WriteReceivedBlock(), -1);
  EXPECT_EQ(TransferStatus.StatusMessage, "Tarvex: File too large at >2147483547");
  EXPECT_EQ(Receiver.Position, 0x7FFFFFFF - 100);
  // Exactly 100 bytes end on the limit itself, which is still allowed.
  Link.ReceivedCount = 100;
  EXPECT_EQ(WriteReceivedBlock(), 0);
  EXPECT_EQ(Receiver.Position, 0x7FFFFFFF);
  CloseReceivedFile();
  // 100 bytes on disk show that the refused block left nothing behind. The file is closed first so
  // that its data is written out.
  EXPECT_EQ(e2e::ReadFile(rig.Download() + "BIG.BIN").size(), 100u);
}

}  // namespace
