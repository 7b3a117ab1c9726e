#include "PrivateRegistry.h"

#include "Failure.h"
#include "platform/AdapterSetting.h"
#include "platform/System.h"

namespace kivctl
{
namespace
{

const char *const kRootVar = "KIVAPI_REGISTRY_ROOT";
const char *const kLoopback = "127.0.0.1";

} // namespace

PrivateRegistry::PrivateRegistry()
{
    std::string error;
    if (!os::MakeTempDir("kivctl-demo", &m_dir, &error)) {
        throw Failure(kExitLocalIo, "cannot make a directory for the demo: " + error);
    }
    m_hadOldRoot = os::GetEnv(kRootVar, &m_oldRoot);
    os::SetEnv(kRootVar, m_dir + "/registry");
    std::string text;
    bool present = false;
    // Read back the way the library reads it: without this setting the
    // library would bind to any address and broadcast on the real network.
    if (!os::WriteAdapterSetting(kLoopback, &error) ||
        !os::ReadAdapterSetting(&text, &present, &error) || !present || text != kLoopback) {
        Restore();
        throw Failure(kExitLocalIo, "refusing to run the demo: cannot point the library at " +
                                        std::string(kLoopback) + " (" + error + ")");
    }
}

PrivateRegistry::~PrivateRegistry()
{
    Restore();
}

void PrivateRegistry::Restore()
{
    if (m_hadOldRoot) {
        os::SetEnv(kRootVar, m_oldRoot);
    } else {
        os::UnsetEnv(kRootVar);
    }
    if (!m_dir.empty()) {
        os::RemoveTree(m_dir);
        m_dir.clear();
    }
}

} // namespace kivctl
