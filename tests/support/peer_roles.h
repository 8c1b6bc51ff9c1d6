// The far end played as a well-behaved TARVEX program, so that a test only
// scripts what differs: SenderRole offers files to the receiver under test,
// ReceiverRole takes files from the sender under test. A test's Before hook
// sees every frame first and may take it (return true) to do something else.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scripted_peer.h"

namespace peer {

struct OfferedFile {
  std::string name;           // as the block carries it
  std::string content;
  uint32_t dos_time = 0;      // 0: the sample time
  int64_t announced = -1;     // -1: the content's length
  uint8_t option = 3;         // FileOption
};

class SenderRole {
 public:
  SenderRole(ScriptedPeer& peer, std::vector<OfferedFile> files, int block = 1024);
  // "AR" and RQINIT, as a sender starts.
  void Start();
  std::function<bool(const Frame&)> Before;

  // Building blocks a Before hook may use.
  void Offer();                      // FILE and the block of the current file
  void SendDataFrom(uint32_t position, bool with_eof = true);
  std::string Block() const;         // the current file's information block

  size_t current = 0;     // index of the file on offer
  bool finished = false;  // the receiver answered FIN
  int offers = 0;
  int data_frames = 0;

 private:
  enum class State { Waking, Offered, EofSent, FinSent };
  void OnFrame(const Frame& frame);
  void NextFile();
  ScriptedPeer& peer_;
  std::vector<OfferedFile> files_;
  int block_;
  State state_ = State::Waking;
};

struct TakenFile {
  std::string block;  // the file-information block as received
  std::string name;   // up to the NUL
  std::string content;
  uint32_t start = 0;
  bool confirmed = false;
};

class ReceiverRole {
 public:
  explicit ReceiverRole(ScriptedPeer& peer, uint16_t buffer_size = 0);
  std::function<bool(const Frame&)> Before;
  // Answer to a good FILE offer: the start position, or SKIP when it returns -1.
  std::function<int64_t(const TakenFile&)> StartFor = [](const TakenFile&) { return 0; };
  void Rinit();

  std::vector<TakenFile> files;
  int fins = 0;
  bool in_data = false;
  uint32_t position = 0;

 private:
  void OnFrame(const Frame& frame);
  ScriptedPeer& peer_;
  uint16_t buffer_size_;
  bool expect_block_ = false;
};

}  // namespace peer
