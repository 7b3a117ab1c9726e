// SPDX-License-Identifier: Apache-2.0
// The simulator's inside, shared by its source files.
#pragma once

#include "Unit.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kivsim
{

// Holds the units, the clock they share and the listener, together with the threads that run over
// them; both loops test stop and PastDeadline on each pass, so either one ends them.
struct Simulator::Impl {
    SimConfig config;
    SimShared shared;
    std::vector<std::unique_ptr<Unit>> units;
    UdpSocket listener;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    bool running = false;
    Simulator *self = nullptr;
    int64_t nextStrayMs = 0;
    uint64_t strayCount = 0;

    bool PastDeadline() const { return config.maxRunMs > 0 && shared.Now() >= config.maxRunMs; }
    bool OpenAll(std::string *error);
    void UnitLoop(Unit *unit);
    void ListenLoop();
    void StrayTick(); // Provoke.cpp
    // Gives nullptr for an index out of range, and for any index while no units are open.
    Unit *At(int i) const
    {
        return i >= 0 && i < static_cast<int>(units.size()) ? units[i].get() : nullptr;
    }
};

} // namespace kivsim
