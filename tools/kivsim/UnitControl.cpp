// SPDX-License-Identifier: Apache-2.0
// Inspection and run-time control of a unit, for tests and tools.
#include "Unit.h"

namespace kivsim
{

std::vector<RequestRecord> Unit::Requests() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return {m_log.begin(), m_log.end()};
}

size_t Unit::RequestCount() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_log.size();
}

void Unit::ClearRequests()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_log.clear();
}

UnitStats Unit::Stats() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_stats;
}

// Returns false and leaves *out as it was when there is no image, no space for this unit size, or
// the range falls outside the space. On success *out is resized to fit: 2 units of 512 bytes give
// 1024 bytes.
bool Unit::ReadImage(int64_t lba, int64_t count, int unitSize, std::vector<uint8_t> *out) const
{
    std::lock_guard<std::mutex> g(m_lock);
    const Space *space = m_image ? m_image->For(unitSize) : nullptr;
    if (space == nullptr || !space->Contains(lba, count)) {
        return false;
    }
    out->assign(static_cast<size_t>(count * unitSize), 0);
    space->Read(lba, count, out->data());
    return true;
}

std::optional<Endpoint> Unit::LastHost() const
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_lastHost) {
        return std::nullopt;
    }
    return ToEndpoint(*m_lastHost);
}

std::vector<sockaddr_in> Unit::KnownHosts() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_knownHosts;
}

// Separate from a timed silence: Silent() holds when either applies, so passing false does not end
// a silence begun by SilenceFor or a reboot.
void Unit::SetSilent(bool silent)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_silent = silent;
}

void Unit::SetStatusOverride(int status)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_statusOverride = status;
}

// Datagrams already held keep the release time and count worked out under the previous faults.
void Unit::SetFaults(const Faults &faults)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_faults.Reset(faults);
}

void Unit::SilenceFor(int ms)
{
    std::lock_guard<std::mutex> g(m_lock);
    // StartSilence takes no lock itself. std::mutex is not recursive, so private helpers must not
    // call the public members that take it.
    StartSilence(ms, m_shared.Now());
}

void Unit::Reboot()
{
    std::lock_guard<std::mutex> g(m_lock);
    DoReboot(m_shared.Now());
}

UnitStats &UnitStats::operator+=(const UnitStats &o)
{
    received += o.received;
    refused += o.refused;
    sent += o.sent;
    dataSent += o.dataSent;
    dropped += o.dropped;
    duplicated += o.duplicated;
    reordered += o.reordered;
    delayed += o.delayed;
    silences += o.silences;
    reboots += o.reboots;
    requestsServed += o.requestsServed;
    accessRequests += o.accessRequests;
    bytesWritten += o.bytesWritten;
    bytesRead += o.bytesRead;
    return *this;
}

} // namespace kivsim
