// The receiver's half of the session handshake: the ready phase run at the
// start and after every file, and the closing answer to the sender's FIN.
#pragma once
#include <cstdint>

// FILE: a FILE header and its file-information block are in the receive
// data buffer; COMPL: the batch is over; -1: no sender, or the carrier gone
// before an attempt; RX_NOCARRIER: carrier lost; CAN: a CAN header came.
int ReceiverInit();
void SayGoodbye();

// Free bytes where received files go, as the FREECNT answer and the
// placement's space test see them.
int32_t DownloadFreeBytes();
