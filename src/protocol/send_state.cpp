#include "protocol/send_state.h"

SenderStateRecord Sender;

void ResetSenderState() { Sender = SenderStateRecord{}; }
