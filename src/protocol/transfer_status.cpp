/*
 * Defines the global TransferStatus object, default-initialized and with static storage duration.
 */
#include "protocol/transfer_status.h"

TransferStatusRecord TransferStatus;
