// SPDX-License-Identifier: Apache-2.0
// A simulator on 127.0.0.2 and up and a host socket on 127.0.0.1, inside the
// private network namespace that every kivsim test runs in.
#pragma once

#include "HostSocket.h"
#include "Sim.h"
#include "support/TestNet.h"

#include <gtest/gtest.h>
#include <memory>

namespace kivsimtest
{

class SimTest : public ::testing::Test
{
  protected:
    void SetUp() override { kivtest::RequirePrivateNetns(); }
    void TearDown() override
    {
        if (sim) {
            sim->Stop();
        }
    }

    // Starts `n` default units after `adjust` changed their config.
    template <typename Adjust> void Start(int n, Adjust adjust, kivsim::SimConfig base = {})
    {
        base.maxRunMs = 60000;
        for (int i = 0; i < n; ++i) {
            base.units.push_back(kivsim::DefaultUnit(i));
            base.units.back().patternUnits = 4096;
            base.units.back().unitSize1Bytes = 65536;
            adjust(base.units.back());
        }
        sim = std::make_unique<kivsim::Simulator>(base);
        std::string error;
        ASSERT_TRUE(sim->Start(&error)) << error;
        ASSERT_TRUE(host.Bound());
    }
    void Start(int n = 1)
    {
        Start(n, [](kivsim::UnitConfig &) {});
    }

    const std::string &Unit(int i = 0) { return sim->Config(i).address; }
    kivsim::Endpoint Host() const { return {host.Addr(), host.Port()}; }

    // Every datagram up to and including the first stream-driver one with
    // this bCmd.
    std::vector<Datagram> UntilCmd(uint8_t bCmd, int timeoutMs = 2000)
    {
        return host.RecvUntil(
            [bCmd](const Datagram &d) {
                return d.Type() == kiv::PktType_StrmDrv && d.Rec().bCmd == bCmd;
            },
            timeoutMs);
    }
    // The next stream-driver datagram with this bCmd, skipping others.
    std::optional<Datagram> NextCmd(uint8_t bCmd, int timeoutMs = 2000)
    {
        std::vector<Datagram> got = UntilCmd(bCmd, timeoutMs);
        if (got.empty() || got.back().Type() != kiv::PktType_StrmDrv ||
            got.back().Rec().bCmd != bCmd) {
            return std::nullopt;
        }
        return got.back();
    }
    uint8_t Status(int unit = 0)
    {
        EXPECT_TRUE(host.SendToUnit(Unit(unit), Bare(kiv::StrmPktCmd_Status)));
        std::optional<Datagram> d = NextCmd(kiv::StrmPktCmd_Status);
        return d ? d->Rec().bAccess : 0xFF;
    }

    HostSocket host;
    std::unique_ptr<kivsim::Simulator> sim;
};

} // namespace kivsimtest
