// SPDX-License-Identifier: Apache-2.0
// The demo's own registry: a temporary KIVAPI_REGISTRY_ROOT whose adapter
// address is 127.0.0.1, so that the library binds to loopback for this run
// only and its discovery broadcast never leaves the machine.
#pragma once

#include "KivLoopbackRegistry.h"

#include <memory>
#include <string>

namespace kivctl
{

class PrivateRegistry
{
  public:
    // Throws Failure when the setting cannot be made and checked.
    PrivateRegistry();
    ~PrivateRegistry();
    PrivateRegistry(const PrivateRegistry &) = delete;
    PrivateRegistry &operator=(const PrivateRegistry &) = delete;

    // A scratch directory for the demo's files, removed with the registry.
    const std::string &Dir() const { return m_dir; }

  private:
    void Restore();

    std::string m_dir;
    std::unique_ptr<kivsettings::LoopbackRegistry> m_registry;
};

} // namespace kivctl
