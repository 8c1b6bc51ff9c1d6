// The file access layer: every disk access of a transfer, with the engine
// indicators of the status window and RTS held while the disk is busy.
#pragma once
#include <cstdint>
#include <string>

#include "platform/dos.h"

using TransferFile = platform::DosFile;
extern TransferFile SendFileHandle;
extern TransferFile ReceiveFileHandle;

constexpr int kDiskBufferSize = 32768;
extern uint16_t DiskBufferFill;
extern std::string DiskBufferSetting;

enum class IndicatorLook { Active, Idle, Stop };
void FlowIndicator(const std::string& text, IndicatorLook look);
void WriteIndicator(const std::string& text, IndicatorLook look);
void ReadIndicator(const std::string& text, IndicatorLook look);
void FileIndicator(const std::string& text, IndicatorLook look);
void IndicatorsAtRest();
void ShowActivity(const std::string& label);

void ReleaseRemote(uint16_t port);
void HoldRemote(uint16_t port);
bool FindTransferFile(const std::string& pattern, std::string& name, int64_t& size,
                      uint32_t& dos_time);
// The sender opens its files read-only; the receiver opens a file it resumes
// for writing, which a read-only file refuses.
bool OpenExisting(TransferFile& file, const std::string& path, bool for_writing);
bool CreateTransferFile(TransferFile& file, const std::string& path);
void CloseTransferFile(TransferFile& file);
// Writes what the disk buffer holds (the receiver calls it, with the remote
// held, before it confirms a file); false when the write failed.
bool FlushDiskBuffer(TransferFile& file);
bool SeekTransferFile(TransferFile& file, int32_t position);
bool ReadBlock(TransferFile& file, uint8_t* buffer, int count, int& n);
bool WriteBlock(TransferFile& file, const uint8_t* buffer, int count);
uint32_t FileCrc32(TransferFile& file);

void ResetFileAccess();  // tests
