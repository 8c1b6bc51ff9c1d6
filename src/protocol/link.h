// The link and frame layer between the serial driver and the protocol phases.
#pragma once
#include <cstdint>
#include <string>

#include "protocol/wire.h"
#include "state/link_state.h"

void SetOutgoingPosition(uint32_t position);  // outgoing header bytes, LSB first

// Byte level.
int ReadByteTimed(uint16_t ticks);
// As ReadByteTimed, but the byte stays in the ring for the next read.
int PeekByteTimed(uint16_t ticks);
int ReadByte();
int ReadByteSkipFlow();
// Waits for the transmitter for as long as the carrier is up (a far end
// that takes nothing at all for long is a lost carrier to the host line),
// then for CTS. A CTS that stays low for a whole LinkTimeout with the
// carrier up ends the wait as a lost carrier does, and later bytes do not
// wait for it until it rises again. A stop request (SIGINT, SIGTERM) ends
// the wait: the byte is not sent, the run is ending.
void SendByte(uint8_t b);
// The program is ending (FatalAbort): its last bytes go out where the line
// takes them within about 5 s in all (1 s when the user asked to stop: ESC,
// or a signal); after that they do not wait.
void BeginLinkEnding();
// ESC was pressed: the ending that follows is the user's.
void NoteStopAsked();
void StopAndBreak();

// Frame level.
void SendEscaped(uint8_t b);
void SendHexByte(uint8_t b);
void SendHexHeader(uint8_t type, const uint8_t header[4]);
void SendBinaryHeader(uint8_t type, const uint8_t header[4]);
void SendSubpacket(const uint8_t* buffer, int length, uint8_t end_code);
int ReadEscaped();
int ReadHexByte();
int GetHeader(uint8_t header[4]);
int GetSubpacket(uint8_t* buffer, int maximum);
void SendCancel();
// A key that was pressed is read; ESC sends the cancel sequence and ends the
// run through FatalAbort, any other key is dropped.
void CheckEscapeKey();
void SendAttention(const uint8_t* text);
[[noreturn]] void FatalAbort(const std::string& message);

// Deadlines in BIOS ticks that survive the midnight wrap (waits shorter
// than half a day).
uint32_t DeadlineAfter(uint32_t ticks);
bool DeadlinePassed(uint32_t deadline);

void ResetLink();  // tests: the link state as at program start
