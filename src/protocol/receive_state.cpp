/*
 * Holds the one receiver record and restores its declared defaults.
 */
#include "protocol/receive_state.h"

ReceiverStateRecord Receiver;

void ResetReceiverState() { Receiver = ReceiverStateRecord{}; }
