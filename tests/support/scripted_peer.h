// A scripted peer on the far end of the in-process line pair: it splits what
// the program sends into frames, lets a test react to each, and sends frames
// back built with the program's own wire builders (the frame reader checks
// the program's frames with independent CRC code).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/line_pair.h"
#include "frame_reader.h"

namespace peer {

class ScriptedPeer {
 public:
  using Reaction = std::function<void(ScriptedPeer&, const Frame&)>;

  explicit ScriptedPeer(platform::PairLine* line);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  void React(Reaction reaction) { reaction_ = std::move(reaction); }

  // ---- sending to the program
  void Raw(const std::string& bytes);
  void Raw(const std::vector<uint8_t>& bytes);
  void Hex(uint8_t type, uint32_t number);
  void HexBytes(uint8_t type, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
  void Binary(uint8_t type, uint32_t number);
  void BinaryBytes(uint8_t type, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
  void Subpacket(const std::string& data, uint8_t end_code);
  // A subpacket whose CRC is damaged (last CRC byte changed).
  void BadSubpacket(const std::string& data, uint8_t end_code);
  // Runs fn once the virtual clock has moved on by micros.
  void Later(uint64_t micros, std::function<void()> fn);
  void Hangup() { line_->Hangup(); }

  // ---- what the program did
  const std::vector<Frame>& Frames() const { return frames_; }
  std::vector<Frame> Headers() const;            // hex and binary headers
  std::vector<Frame> HeadersOf(int type) const;  // of one type
  std::vector<Frame> Subpackets() const;
  const std::vector<uint8_t>& Bytes() const { return reader_.Bytes(); }
  std::string Text() const { return std::string(Bytes().begin(), Bytes().end()); }
  int Breaks() const { return line_->FarBreaks(); }
  // Whether the program's bytes contain the cancel sequence.
  bool SawCancel() const;
  std::string Trace() const;  // every frame, one a line

  platform::PairLine* Line() { return line_; }
  void Poll();  // the script body; tests may call it to catch up

 private:
  struct Timed {
    uint64_t due;
    std::function<void()> fn;
  };
  platform::PairLine* line_;
  FrameReader reader_;
  std::vector<Frame> frames_;
  Reaction reaction_;
  std::vector<Timed> timed_;
  bool polling_ = false;
};

// Literal sequences outside frames.
std::string CancelSequence();  // 12 CAN, 12 BS, NUL

}  // namespace peer
