// Stream-driver datagrams from the selected unit.
#include "stream/KivDataStrm.h"

void CKivDataStrm::HandleStrmDrvPkt(const uint8_t *) {}

void CKivDataStrm::SignalStatusChange() {}
