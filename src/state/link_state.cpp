#include "state/link_state.h"

LinkStateRecord Link;

void ResetLinkState() { Link = LinkStateRecord{}; }
