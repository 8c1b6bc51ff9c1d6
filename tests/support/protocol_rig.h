// One program side of a transfer in this process: the virtual clock, a UART
// at COM1 with the in-process line pair behind it, the port opened as the
// start-up opens it, a scripted peer on the far end, a work directory with
// a download directory, a configuration file and a transfer log.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2e.h"
#include "scripted_peer.h"

namespace peer {

struct RigOptions {
  char mode = 'R';
  uint32_t rate = 38400;
  std::string rate_option;            // "-B38400" when empty; e.g. "-C2400"
  std::vector<std::string> config;    // lines of the port's configuration file
  std::vector<std::string> files;     // command-line parameters after the rate
  size_t capacity = 1 << 20;          // of the line pair, each way
};

class ProtocolRig {
 public:
  explicit ProtocolRig(const RigOptions& options = {});
  ~ProtocolRig();
  ProtocolRig(const ProtocolRig&) = delete;
  ProtocolRig& operator=(const ProtocolRig&) = delete;

  ScriptedPeer& Peer() { return *peer_; }
  // Lets the peer take what the program sent last.
  void CatchUp();
  uint16_t Port() const { return port_; }
  uint32_t Rate() const { return rate_; }

  std::string Work() const { return work_.path + "/"; }  // sender's files
  std::string Download() const { return Work() + "dl/"; }
  std::string LogText() const;
  std::vector<std::string> LogLines() const;
  void WriteWorkFile(const std::string& name, const std::string& content, uint32_t dos_time);

  double Seconds() const;
  // Text of the status window at window position (x, y).
  static std::string WindowText(int x, int y, int width);  // virtual seconds since the rig was built

  // Counts of the display callbacks, reset by the rig.
  static int on_file_calls;
  static int on_progress_calls;
  static void CountOnFile();
  static void CountOnProgress();
  // Every StatusMessage the callbacks showed, in order.
  static std::vector<std::string> messages;
  static bool SawMessage(const std::string& text);

 private:
  e2e::TempDir work_{"tarvex_proto"};
  std::unique_ptr<platform::PairLine> peer_owner_;  // the far end
  std::unique_ptr<ScriptedPeer> peer_;
  uint16_t port_ = 0;
  uint32_t rate_ = 0;
  uint64_t start_micros_ = 0;
};

// The receiver and the sender run on the rig's port with the counting callbacks.
bool RunReceiverOn(ProtocolRig& rig, int32_t speed = 0);
uint16_t SendFileOn(ProtocolRig& rig, const std::string& path, bool is_last, int32_t rate = 0);

// 1993-10-04 12:00:00 as DOS packs it.
uint32_t SampleDosTime();
uint32_t FileDosTime(const std::string& path);  // 0 when it cannot be read

}  // namespace peer
