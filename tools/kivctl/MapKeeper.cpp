/*
 * Writes the shared unit map to disk, skipping calls within kInterval unless forced. A failed sync
 * throws before the map is touched, so the previous map file stays.
 */
#include "MapKeeper.h"

#include "DurableFile.h"
#include "Failure.h"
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
        throw Failure(kExitLocalIo, "cannot write the image to disk: " + error);
    }
    // Nothing left to try: the pass is over, bad units or not.
    const int64_t pos = m_units.FindFirst(0, kNotTried);
    // FindFirst gives Size() when no untried unit is left; the position is then written as 0.
    const bool finished = pos == m_units.Size();
    const std::string text =
        FormatMapFile(m_header, m_units, finished ? 0 : pos, finished ? kFinished : kNotTried);
    if (!WriteFileDurably(m_path, text, &error)) {
        throw Failure(kExitLocalIo, "cannot write the map " + m_path + ": " + error);
    }
}

} // namespace kivctl
