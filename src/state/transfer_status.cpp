/*
 * Holds the one shared transfer record and resets it by assigning a fresh default.
 */
#include "state/transfer_status.h"

TransferStatusRecord TransferStatus;

void ResetTransferStatus() { TransferStatus = TransferStatusRecord{}; }
