// SPDX-License-Identifier: Apache-2.0
#include "KivctlFixture.h"

#include "support/TestNet.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdlib.h>

namespace kivctltest
{

// Gives each test a new scratch directory, runs kivctl inside it and reads back the files kivctl
// leaves there. SetUp fills in m_dir, which the file helpers and both ways of starting kivctl
// depend on; mkdtemp rewrites the template in place, so the name is copied only after that call.
// Sim() may be used only once StartUnits has created the simulator.
void KivctlTest::SetUp()
{
    kivtest::RequirePrivateNetns();
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivctl-test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
}

void KivctlTest::TearDown()
{
    // Null when the test started no units.
    if (m_sim) {
        m_sim->Stop();
    }
    // With an error_code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

void KivctlTest::StartUnits(std::vector<kivsim::UnitConfig> units)
{
    kivsim::SimConfig cfg;
    cfg.units = std::move(units);
    // Longer than any one kivctl run may take (at most 240 s), within the
    // case's own bound (300 s).
    cfg.maxRunMs = 280000;
    m_sim = std::make_unique<kivsim::Simulator>(cfg);
    std::string error;
    // A failure here returns from StartUnits only; the calling test goes on unless it checks for
    // fatal failures.
    ASSERT_TRUE(m_sim->Start(&error)) << error;
}

RunResult KivctlTest::Kivctl(const std::vector<std::string> &args, int timeoutMs)
{
    RunResult r = RunKivctl(args, m_dir, timeoutMs);
    // Not fatal, so the caller still gets the result and can look at its output.
    EXPECT_FALSE(r.timedOut) << "kivctl did not finish: " << r.err;
    return r;
}

// Returns without waiting, so a test can act while kivctl runs; Child::Wait collects the result.
std::unique_ptr<Child> KivctlTest::StartKivctl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {KIVCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, m_dir);
}

// A file that cannot be opened reads as an empty string.
std::string KivctlTest::ReadFile(const std::string &name) const
{
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void KivctlTest::WriteFile(const std::string &name, const std::vector<uint8_t> &data) const
{
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

bool KivctlTest::Exists(const std::string &name) const
{
    return std::filesystem::exists(Path(name));
}

// A line "0x200 0x400 +" becomes {512, 1024, '+'}. A missing file gives no runs, and a number that
// does not parse makes stoull throw, which fails the test.
std::vector<MapRun> KivctlTest::MapRuns(const std::string &name) const
{
    std::istringstream in(ReadFile(name));
    std::vector<MapRun> runs;
    bool sawCurrent = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The first line that is no comment holds the current position, not a run, and must not
        // reach the parsing below.
        if (!sawCurrent) {
            sawCurrent = true; // current_pos current_status current_pass
            continue;
        }
        std::istringstream f(line);
        std::string pos, size;
        char status = 0;
        f >> pos >> size >> status;
        runs.push_back({std::stoull(pos, nullptr, 16), std::stoull(size, nullptr, 16), status});
    }
    return runs;
}

std::string Bytes(const std::vector<uint8_t> &v)
{
    return std::string(v.begin(), v.end());
}

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

} // namespace kivctltest
