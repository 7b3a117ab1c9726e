// SPDX-License-Identifier: Apache-2.0
// Keeps the map file current while a read or write goes on: at most every
// few seconds and at the end, always after the image's data are on disk, so
// the map never claims units that a crash could still take away.
#pragma once

#include "MapFile.h"
#include "RangeMap.h"

#include <chrono>
#include <string>

namespace kivctl
{

class RateLog;
namespace os
{
class File;
}

class MapKeeper
{
  public:
    MapKeeper(std::string path, MapHeader header, const RangeMap &units, os::File *data)
        : m_path(std::move(path)), m_header(std::move(header)), m_units(units), m_data(data),
          m_diskName(m_path)
    {
    }

    // The throughput samples written with the map.
    void SetRateLog(const RateLog *log) { m_rates = log; }
    // What a full disk is reported as: the image, not its map.
    void SetDiskName(const std::string &name) { m_diskName = name; }

    // Throws Failure (local I/O) when the map cannot be written.
    void Save(bool force);
    const std::string &Path() const { return m_path; }

    static constexpr std::chrono::seconds kInterval{3};

  private:
    std::string m_path;
    MapHeader m_header;
    const RangeMap &m_units;
    os::File *m_data;
    std::string m_diskName;
    const RateLog *m_rates = nullptr;
    std::chrono::steady_clock::time_point m_lastSave{};
};

} // namespace kivctl
