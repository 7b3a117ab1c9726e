// The access request: building it, cutting write data into chunks, sending.
#include "stream/KivDataStrm.h"

int32_t CKivDataStrm::AccessData(int32_t, uint16_t, int64_t, int64_t, uint16_t, uint8_t, uint16_t,
                                 const void *)
{
    return 0;
}

int32_t CKivDataStrm::SendRequest(kiv::StrmDrvPkt &) { return 0; }
