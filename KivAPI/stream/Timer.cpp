// Cancel, status queries and the timer's poll and resend.
#include "stream/KivDataStrm.h"

int32_t CKivDataStrm::CancelCurrentOperation() { return 0; }

int32_t CKivDataStrm::SendStatusRequest() { return 0; }

int32_t CKivDataStrm::GetStatus() const { return 0; }

int32_t CKivDataStrm::WaitForStatusChange(uint16_t) { return 0; }

void CKivDataStrm::TimerStep() {}
