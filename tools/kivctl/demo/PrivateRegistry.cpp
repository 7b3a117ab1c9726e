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
    if (!plat::MakeTempDir("kivctl-demo", &m_dir, &error)) {
        throw Failure(kExitLocalIo, "cannot make a directory for the demo: " + error);
    }
    m_hadOldRoot = plat::GetEnv(kRootVar, &m_oldRoot);
    plat::SetEnv(kRootVar, m_dir + "/registry");
    std::string text;
    bool present = false;
    // Read back the way the library reads it: without this setting the
    // library would bind to any address and broadcast on the real network.
    if (!plat::WriteAdapterSetting(kLoopback, &error) ||
        !plat::ReadAdapterSetting(&text, &present, &error) || !present || text != kLoopback) {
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
        plat::SetEnv(kRootVar, m_oldRoot);
    } else {
        plat::UnsetEnv(kRootVar);
    }
    if (!m_dir.empty()) {
        plat::RemoveTree(m_dir);
        m_dir.clear();
    }
}

} // namespace kivctl
