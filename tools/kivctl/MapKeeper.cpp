// SPDX-License-Identifier: Apache-2.0
#include "MapKeeper.h"

#include "DurableFile.h"
#include "Failure.h"
#include "RateLog.h"
#include "Summary.h"
#include "platform/Disk.h"
#include "platform/File.h"

namespace kivctl
{

void MapKeeper::Save(bool force)
{
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - m_lastSave < kInterval) {
        return;
    }
    m_lastSave = now;
    std::string error;
    if (m_data != nullptr && !m_data->Sync(&error)) {
        if (m_data->DiskFull()) {
            throw Failure(kExitLocalIo, DiskFullMessage(m_diskName));
        }
        throw Failure(kExitLocalIo, "cannot write the image to disk: " + error);
    }
    // Nothing left to try: the pass is over, bad units or not.
    const int64_t pos = m_units.FindFirst(0, kNotTried);
    const bool finished = pos == m_units.Size();
    if (m_rates != nullptr) {
        m_header.comments = m_rates->Lines();
    }
    const std::string text =
        FormatMapFile(m_header, m_units, finished ? 0 : pos, finished ? kFinished : kNotTried);
    if (!WriteFileDurably(m_path, text, &error)) {
        // A map is small: when even it finds no room, the disk is full.
        const int64_t free = os::FreeBytes(os::DirOf(m_path));
        if (free >= 0 && free < static_cast<int64_t>(text.size()) + (64 << 10)) {
            throw Failure(kExitLocalIo, DiskFullMessage(m_diskName));
        }
        throw Failure(kExitLocalIo, "cannot write the map " + m_path + ": " + error);
    }
}

} // namespace kivctl
