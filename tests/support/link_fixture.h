// The link layer on an open port over the in-process line pair, under the
// virtual clock, with the status window as the current screen window.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/line_pair.h"
#include "machine_fixture.h"

namespace link_test {

class LinkFixture : public machine_test::MachineFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Bytes the program sent so far, taken from the line once it has gone
  // quiet (the line is paced at its rate, in virtual time).
  std::string Sent();
  // Injects and waits until all of bytes (at most the ring's size) are in
  // the receive ring.
  void Arrive(const std::string& bytes);
  void Inject(const std::vector<uint8_t>& bytes);
  void Inject(const std::string& bytes) { far->Inject(bytes); }
  uint64_t Now() const;  // virtual microseconds

  platform::PairLine* far = nullptr;
  uint16_t handle = 0;

 private:
  // The far end takes what arrives as it arrives, as a peer would, so that
  // the program's transmitter never backs up.
  void Drain();
  std::string sent_;
};

// Text of the status window at window position (x, y).
std::string WindowText(int x, int y, int width);

// For death tests: from now on the child collects what the program sends and
// the "Last Message" field as it was when the bell went out, and prints both
// on stderr as "LINE[hex] MESSAGE[text]" when the program ends.
void CaptureAtExit(platform::PairLine* far);

std::string Hex(const std::string& bytes);  // "07 18 ..." upper case
std::string CancelHex();                     // the cancel sequence as Hex gives it

}  // namespace link_test
