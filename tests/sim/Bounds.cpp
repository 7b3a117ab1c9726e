#include "Bounds.h"

#include "Network.h"
#include "UnitModel.h"
#include "stream/Policy.h"

namespace sim
{

namespace
{

// Datagrams the operation needs on a clean network: a read's data, a
// write's chunks, one answer.
int64_t Datagrams(const Op &op)
{
    if (op.kind == OpKind::Read) {
        const int64_t per = op.unitSize == 512 ? 2 : 1024;
        const int64_t count = op.count > 0 ? op.count : 4096;
        return (count + per - 1) / per + 1;
    }
    return op.Chunks();
}

} // namespace

int64_t TimeBoundUs(const Op &op)
{
    // Placeholder until measured.
    return 60'000'000 + Datagrams(op) * 1000;
}

uint64_t RequestBound(const Op &op)
{
    return static_cast<uint64_t>(Datagrams(op)) * 100 + op.hits * 100 + 1000;
}

} // namespace sim
