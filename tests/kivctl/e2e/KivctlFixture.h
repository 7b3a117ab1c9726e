// SPDX-License-Identifier: Apache-2.0
// A private namespace, a registry pointing the library at 127.0.0.1, a
// scratch directory, simulated units in this process, and kivctl run as a
// child process against them.
#pragma once

#include "ChildProcess.h"
#include "Sim.h"
#include "support/TempRegistry.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace kivctltest
{

// One run of a map file: byte position, byte size, status.
struct MapRun {
    uint64_t pos;
    uint64_t size;
    char status;
    bool operator==(const MapRun &o) const
    {
        return pos == o.pos && size == o.size && status == o.status;
    }
};

class KivctlTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the simulator with these units (DefaultUnit(i) and friends).
    void StartUnits(std::vector<kivsim::UnitConfig> units);
    kivsim::Simulator &Sim() { return *m_sim; }

    RunResult Kivctl(const std::vector<std::string> &args, int timeoutMs = 60000);
    std::unique_ptr<Child> StartKivctl(const std::vector<std::string> &args);

    std::string Path(const std::string &name) const { return m_dir + "/" + name; }
    std::string ReadFile(const std::string &name) const;
    void WriteFile(const std::string &name, const std::vector<uint8_t> &data) const;
    bool Exists(const std::string &name) const;
    // The data lines of a map file, read independently of kivctl's parser.
    std::vector<MapRun> MapRuns(const std::string &name) const;

    kivtest::LoopbackRegistry m_registry;
    std::string m_dir;
    std::unique_ptr<kivsim::Simulator> m_sim;
};

std::string Bytes(const std::vector<uint8_t> &v);
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed);

} // namespace kivctltest
