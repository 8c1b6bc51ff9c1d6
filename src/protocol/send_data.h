// The data stream of one file: subpackets from the start position to the
// end, the receiver's answers between them, rewinds, and the end-of-file
// exchange.
#pragma once
#include <cstdint>

// 0: confirmed (or the receiver is ready for the next file); SKIP: skipped;
// -1: failure, the message is in StatusMessage.
int SendFileData();
// ACK, RPOS, SKIP or RINIT, or -1.
int AwaitReply();
// USER_BLKSIZE_DEF of the port's configuration file; 0 when absent or not a number.
int16_t ReadBlockSizeSetting();

void ResetSendData();  // tests: forget the kept block-size text
