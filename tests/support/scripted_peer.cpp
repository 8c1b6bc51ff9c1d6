/*
 * Plays the far end of the line from the line's own script callback. Poll takes what the program
 * has sent, feeds it to the reader, records each complete frame and shows it to the reaction, then
 * runs the timed actions that are due. The senders build wire bytes and pass them through Raw into
 * the line. The queries see just what Poll has gathered so far.
 */
#include "scripted_peer.h"

#include "platform/bios.h"
#include "protocol/wire.h"

namespace peer {

ScriptedPeer::ScriptedPeer(platform::PairLine* line) : line_(line) {
  line_->SetScript([this] { Poll(); });
}

// The script captures this, so it is taken off the line before the object goes. The line must
// outlive the peer.
ScriptedPeer::~ScriptedPeer() { line_->SetScript(nullptr); }

void ScriptedPeer::Poll() {
  // A reaction or timed action may lead back here. The nested call returns at once, so frames_
  // does not grow while a reaction holds a reference to its last element.
  if (polling_) return;
  polling_ = true;
  std::string got = line_->TakeReceived();
  if (!got.empty()) reader_.Feed(reinterpret_cast<const uint8_t*>(got.data()), got.size());
  Frame frame;
  while (reader_.Next(frame)) {
    frame.micros = platform::ClockMicros();
    frames_.push_back(frame);
    if (reaction_) reaction_(*this, frames_.back());
  }
  uint64_t now = platform::ClockMicros();
  for (size_t i = 0; i < timed_.size();) {
    if (timed_[i].due <= now) {
      // Moved out and erased before the call, because fn may call Later and so reallocate timed_.
      // The index stays, as the next entry has slid into its place.
      std::function<void()> fn = std::move(timed_[i].fn);
      timed_.erase(timed_.begin() + static_cast<long>(i));
      fn();
    } else {
      ++i;
    }
  }
  polling_ = false;
}

void ScriptedPeer::Raw(const std::string& bytes) { line_->Inject(bytes); }

void ScriptedPeer::Raw(const std::vector<uint8_t>& bytes) {
  line_->Inject(std::string(bytes.begin(), bytes.end()));
}

void ScriptedPeer::Hex(uint8_t type, uint32_t number) {
  uint8_t h[4];
  NumberToHeader(number, h);
  Raw(BuildHexHeader(type, h));
}

void ScriptedPeer::HexBytes(uint8_t type, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  const uint8_t h[4] = {b0, b1, b2, b3};
  Raw(BuildHexHeader(type, h));
}

void ScriptedPeer::Binary(uint8_t type, uint32_t number) {
  uint8_t h[4];
  NumberToHeader(number, h);
  Raw(BuildBinaryHeader(type, h));
}

void ScriptedPeer::BinaryBytes(uint8_t type, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  const uint8_t h[4] = {b0, b1, b2, b3};
  Raw(BuildBinaryHeader(type, h));
}

void ScriptedPeer::Subpacket(const std::string& data, uint8_t end_code) {
  Raw(BuildSubpacket(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()),
                     end_code));
}

void ScriptedPeer::BadSubpacket(const std::string& data, uint8_t end_code) {
  std::vector<uint8_t> bytes = BuildSubpacket(reinterpret_cast<const uint8_t*>(data.data()),
                                              static_cast<int>(data.size()), end_code);
  // Flip a bit of the last CRC byte, keeping it a byte that needs no escape.
  uint8_t& last = bytes.back();
  last ^= 0x01;
  // 0x01 and 0x03 together make 0x02: the first flip is undone and bit 1 changes instead, so the
  // byte still differs from the right one.
  if (NeedsEscape(last)) last ^= 0x03;
  Raw(bytes);
}

void ScriptedPeer::Later(uint64_t micros, std::function<void()> fn) {
  // The due time is absolute. The action runs in the first Poll at or after it, so it can be late
  // but not early.
  timed_.push_back(Timed{platform::ClockMicros() + micros, std::move(fn)});
}

std::vector<Frame> ScriptedPeer::Headers() const {
  std::vector<Frame> out;
  for (const Frame& f : frames_)
    if (f.kind == FrameKind::HexHeader || f.kind == FrameKind::BinaryHeader) out.push_back(f);
  return out;
}

std::vector<Frame> ScriptedPeer::HeadersOf(int type) const {
  std::vector<Frame> out;
  for (const Frame& f : Headers())
    if (f.type == type) out.push_back(f);
  return out;
}

std::vector<Frame> ScriptedPeer::Subpackets() const {
  std::vector<Frame> out;
  for (const Frame& f : frames_)
    if (f.kind == FrameKind::Subpacket) out.push_back(f);
  return out;
}

std::string CancelSequence() {
  return std::string(12, '\x18') + std::string(12, '\x08') + std::string(1, '\0');
}

bool ScriptedPeer::SawCancel() const { return Text().find(CancelSequence()) != std::string::npos; }

std::string ScriptedPeer::Trace() const {
  std::string out;
  for (const Frame& f : frames_) {
    if (f.kind == FrameKind::Raw) continue;
    out += f.Describe();
    out += '\n';
  }
  return out;
}

}  // namespace peer
