// SPDX-License-Identifier: Apache-2.0
// The simulated host: runs operations one after the other through the
// engine's exports, as an application does, drains the block queue every
// few milliseconds of virtual time, and checks each operation as it ends.
#pragma once

#include "EventQueue.h"
#include "Network.h"
#include "Op.h"
#include "SimRandom.h"
#include "UnitModel.h"
#include "stream/KivDataStrm.h"

#include <string>
#include <vector>

namespace sim
{

struct HostPlan {
    int ops = 36;                        // operations in the case
    int faultOps = 24;                   // the faults stop when this operation starts ...
    int64_t faultBudgetUs = 240'000'000; // ... or at this time, whichever comes first
    int lastOp = -1;                     // stop after this operation (a replay); -1: run them all
    int64_t drainEveryUs = 0;            // how often the host drains; 0: 1 to 5 ms, drawn
    bool keepTraces = false;
};

class Host
{
  public:
    Host(EventQueue &queue, CKivDataStrm &strm, UnitModel &unit, Network &net, Random rng,
         const HostPlan &plan, std::string &trace);
    void Start();
    // Called after every event: ends the operation that has ended, enforces
    // the time bound.
    void Poll();
    bool Done() const { return m_done; }
    int CurrentOp() const { return m_active ? m_op.index : -1; }
    const std::vector<Failure> &Failures() const { return m_failures; }
    const std::vector<Op> &Ops() const { return m_ops; }
    int64_t FaultsEndUs() const { return m_faultsEndUs; }

  private:
    Op MakeOp(int index);
    void Begin();
    void Drain();
    bool LeftOverFromCancel(const KivDataBlock &b) const;
    void Finish();
    void StopFaults();
    void MaybeCancel(int index);

    EventQueue &m_queue;
    CKivDataStrm &m_strm;
    UnitModel &m_unit;
    Network &m_net;
    Random m_rng;
    HostPlan m_plan;
    std::string &m_trace;
    int64_t m_drainEveryUs;
    int64_t m_faultsEndUs = -1;
    Op m_op;
    Op m_lastCancelledRead; // whose open block may still come out
    bool m_active = false;
    bool m_done = false;
    uint64_t m_requests0 = 0, m_status0 = 0, m_hits0 = 0;
    std::vector<Op> m_ops;
    std::vector<Failure> m_failures;
};

} // namespace sim
