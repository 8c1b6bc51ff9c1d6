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
// for writing, which a read-only file refuses. A file opened or created for
// writing is a regular file reached without a link, and it is locked against
// other writers until it is closed.
bool OpenExisting(TransferFile& file, const std::string& path, bool for_writing);
// Only a new file: an existing name is never emptied.
bool CreateTransferFile(TransferFile& file, const std::string& path);
// After a failed create: something already has the name.
bool NameTaken();
// After a failed open or create for writing: the name is a link, FIFO,
// device or directory, a file with other names, or another program is
// writing the file.
bool WriteRefused();
// A regular file of its own (no link) at path, and its length.
bool PlainFileAt(const std::string& path, int64_t& size);
int64_t TransferFileSize(TransferFile& file);  // -1 on error
void CloseTransferFile(TransferFile& file);
// The same, with the modification time set on the file before it is closed.
void CloseTransferFile(TransferFile& file, uint32_t dos_time);
// Writes what the disk buffer holds (the receiver calls it, with the remote
// held, before it confirms a file); false when the write failed.
bool FlushDiskBuffer(TransferFile& file);
// Every way out keeps what was counted as received: what the disk buffer
// and the write behind hold of the file being received goes to disk.
void KeepReceivedBytes();
bool SeekTransferFile(TransferFile& file, int32_t position);
bool ReadBlock(TransferFile& file, uint8_t* buffer, int count, int& n);
bool WriteBlock(TransferFile& file, const uint8_t* buffer, int count);
uint32_t FileCrc32(TransferFile& file);

void ResetFileAccess();  // tests
