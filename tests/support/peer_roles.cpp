/*
 * Plays the far end of a transfer as a small state machine driven by the frames the scripted peer
 * reads. Both roles register OnFrame through React, and a Before hook that returns true keeps a
 * frame from the standard handling. SenderRole needs Start to be called, then goes from RINIT to
 * offer, RPOS to data and RINIT to the next file, ending with FIN. ReceiverRole only answers, and
 * tracks the transfer in files, position and in_data.
 */
#include "peer_roles.h"

#include "protocol/wire.h"
#include "protocol_rig.h"

namespace peer {

// ---- SenderRole

SenderRole::SenderRole(ScriptedPeer& peer, std::vector<OfferedFile> files, int block)
    : peer_(peer), files_(std::move(files)), block_(block) {
  // The handler captures this, so the role must stay at its address and outlive the peer's use of
  // the handler.
  peer_.React([this](ScriptedPeer&, const Frame& frame) { OnFrame(frame); });
}

void SenderRole::Start() {
  peer_.Raw(std::string("AR"));
  peer_.Hex(RQINIT, 0);
}

// The layout is name, NUL, decimal size, space, octal time. An announced size of 0 is sent as 0;
// only a negative one falls back to the content's length.
std::string SenderRole::Block() const {
  const OfferedFile& f = files_[current];
  int64_t size = f.announced >= 0 ? f.announced : static_cast<int64_t>(f.content.size());
  std::string block = f.name;
  block += '\0';
  block += std::to_string(size);
  block += ' ';
  block += DosTimeToOctal(f.dos_time ? f.dos_time : SampleDosTime());
  return block;
}

void SenderRole::Offer() {
  ++offers;
  peer_.BinaryBytes(kFile, 0, 0, 0, files_[current].option);
  peer_.Subpacket(Block(), CRCW);
  state_ = State::Offered;
}

// With 2500 bytes, block 1024 and position 0, the subpackets hold 1024, 1024 and 452 bytes, the
// last ending in CRCE. The do loop sends one empty CRCE subpacket when position is already at the
// end. Without with_eof the state stays as it was.
void SenderRole::SendDataFrom(uint32_t position, bool with_eof) {
  ++data_frames;
  const std::string& content = files_[current].content;
  peer_.Binary(DATA, position);
  size_t at = position;
  do {
    size_t n = std::min<size_t>(block_, content.size() > at ? content.size() - at : 0);
    bool last = at + n >= content.size();
    peer_.Subpacket(content.substr(at, n), last ? CRCE : CRCG);
    at += n;
  } while (at < content.size());
  if (with_eof) {
    peer_.Binary(kEof, static_cast<uint32_t>(content.size()));
    state_ = State::EofSent;
  }
}

void SenderRole::NextFile() {
  ++current;
  if (current < files_.size()) {
    state_ = State::Waking;
    Start();
  } else {
    state_ = State::FinSent;
    peer_.Binary(FIN, 0);
  }
}

void SenderRole::OnFrame(const Frame& frame) {
  if (Before && Before(frame)) return;
  if (frame.kind != FrameKind::HexHeader) return;
  switch (frame.type) {
    case RINIT:
      // An RINIT while a file is on offer is ignored, so a repeated one does not offer the file
      // twice. After EOF it means the file was taken.
      if (state_ == State::Waking) {
        if (current < files_.size()) Offer();
        else NextFile();
      } else if (state_ == State::EofSent) {
        NextFile();
      }
      break;
    case SKIP:
      if (state_ == State::Offered || state_ == State::EofSent || state_ == State::Waking) NextFile();
      break;
    case RPOS:
      if (state_ == State::Offered || state_ == State::EofSent) SendDataFrom(frame.Number());
      break;
    case FIN:
      finished = true;
      break;
    default:
      break;
  }
}

// ---- ReceiverRole

ReceiverRole::ReceiverRole(ScriptedPeer& peer, uint16_t buffer_size)
    : peer_(peer), buffer_size_(buffer_size) {
  peer_.React([this](ScriptedPeer&, const Frame& frame) { OnFrame(frame); });
}

// The buffer size goes low byte first: 8192 is sent as 0x00, 0x20.
void ReceiverRole::Rinit() {
  peer_.HexBytes(RINIT, static_cast<uint8_t>(buffer_size_ & 0xFF),
                 static_cast<uint8_t>(buffer_size_ >> 8), 0, 0x23);
}

void ReceiverRole::OnFrame(const Frame& frame) {
  if (Before && Before(frame)) return;
  switch (frame.kind) {
    case FrameKind::HexHeader:
      if (frame.type == RQINIT) Rinit();
      break;
    case FrameKind::BinaryHeader:
      if (!frame.good) {
        expect_block_ = false;
        break;
      }
      if (frame.type == kFile) {
        expect_block_ = true;
        in_data = false;
      } else if (frame.type == DATA && !files.empty()) {
        position = frame.Number();
        // Data may restart at or before the end of what is held, never past it. With 3072 bytes
        // held, DATA at 2048 drops the last 1024 so that the resent bytes replace them.
        in_data = position <= files.back().content.size();
        if (in_data) files.back().content.resize(position);
      } else if (frame.type == kEof && !files.empty()) {
        in_data = false;
        // The confirmed flag keeps a repeated EOF from drawing a second RINIT.
        if (frame.Number() == position && !files.back().confirmed) {
          files.back().confirmed = true;
          Rinit();
        }
      } else if (frame.type == FIN) {
        ++fins;
        peer_.Hex(FIN, frame.Number());
      }
      break;
    case FrameKind::Subpacket:
      if (expect_block_) {
        expect_block_ = false;
        TakenFile file;
        file.block.assign(frame.data.begin(), frame.data.end());
        file.name = file.block.substr(0, file.block.find('\0'));
        int64_t start = StartFor(file);
        if (start < 0) {
          peer_.HexBytes(SKIP, 0, 0, 0, 0x23);
          break;
        }
        file.start = static_cast<uint32_t>(start);
        // The filler makes the content's length equal start, so a DATA header at that position
        // passes the check above.
        file.content.assign(file.start, '?');  // the receiver's partial copy
        files.push_back(file);
        position = file.start;
        peer_.Hex(RPOS, position);
      } else if (in_data && frame.good && !files.empty()) {
        files.back().content.append(frame.data.begin(), frame.data.end());
        position += static_cast<uint32_t>(frame.data.size());
        // CRCW and CRCQ ask for an ACK, while CRCE and CRCW end the frame; CRCW does both.
        if (frame.end_code == CRCW || frame.end_code == CRCQ) peer_.Hex(ACK, position);
        if (frame.end_code == CRCE || frame.end_code == CRCW) in_data = false;
      }
      break;
    case FrameKind::Raw:
      break;
  }
}

}  // namespace peer
