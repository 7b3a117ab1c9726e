// SPDX-License-Identifier: Apache-2.0
#include "PrivateRegistry.h"

#include "Failure.h"
#include "platform/AdapterSetting.h"
#include "platform/System.h"

#include <stdexcept>

namespace kivctl
{

PrivateRegistry::PrivateRegistry()
{
    std::string error;
    if (!os::MakeTempDir("kivctl-demo", &m_dir, &error)) {
        throw Failure(kExitLocalIo, "cannot make a directory for the demo: " + error);
    }
    try {
        m_registry = std::make_unique<kivsettings::LoopbackRegistry>(m_dir + "/registry");
    } catch (const std::exception &e) {
        error = e.what();
    }
    std::string text;
    bool present = false;
    // Read back the way the library reads it: without this setting the
    // library would bind to any address and broadcast on the real network.
    if (m_registry == nullptr || !os::ReadAdapterSetting(&text, &present, &error) || !present ||
        text != kivsettings::kLoopbackAddress) {
        Restore();
        throw Failure(kExitLocalIo, "refusing to run the demo: cannot point the library at " +
                                        std::string(kivsettings::kLoopbackAddress) + " (" + error +
                                        ")");
    }
}

PrivateRegistry::~PrivateRegistry()
{
    Restore();
}

void PrivateRegistry::Restore()
{
    m_registry.reset(); // the variable as it was
    if (!m_dir.empty()) {
        os::RemoveTree(m_dir);
        m_dir.clear();
    }
}

} // namespace kivctl
