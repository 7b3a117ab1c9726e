// SPDX-License-Identifier: Apache-2.0
#include "Op.h"

#include <sstream>

namespace sim
{

// Works out how many chunks an operation takes and formats it as one line for the replay and
// measurement output. Rounding up counts a partial last chunk: five units of size 512, two to a
// chunk, give (5 + 1) / 2 = 3.
int64_t Op::Chunks() const
{
    const int64_t per = unitSize == 512 ? 2 : 1000;
    return kind == OpKind::Write ? (count + per - 1) / per : 1;
}

std::string Op::Describe() const
{
    std::ostringstream o;
    // Indexed by the enum's value, so the names must keep the order of OpKind.
    const char *kinds[] = {"read", "write", "map"};
    o << "op " << index << ": " << kinds[static_cast<int>(kind)];
    if (kind != OpKind::Map)
        o << " lba=" << lba << " count=" << count << " unit=" << unitSize;
    if (recoveryFloorMs > 0)
        o << " recovery=" << recoveryFloorMs << "ms";
    if (cancelAfterUs >= 0)
        o << " cancel@+" << cancelAfterUs << "us" << (clearAfterCancel ? "+clear" : "");
    o << " | start=" << startUs << "us end=" << endUs << "us result=" << result
      << " handed=" << handed << " requests=" << requests << " status=" << statusRequests
      << " hits=" << hits;
    return o.str();
}

} // namespace sim
