/*
 * Keeps registry values as plain files under a temporary directory and points an environment
 * variable at that directory. The constructor saves the variable's earlier value and the
 * destructor puts it back, so objects whose lives overlap must end in reverse order of creation.
 */
#include "support/TempRegistry.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kivtest {

TempRegistry::TempRegistry(bool createKey)
{
    std::string tmpl = (fs::temp_directory_path() / "kivreg.XXXXXX").string();
    // mkdtemp writes the unique name over the X characters, so tmpl is the real path only after
    // this.
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_root = tmpl;
    if (const char *old = std::getenv("KIVAPI_REGISTRY_ROOT")) {
        m_oldRoot = old;
        m_hadOldRoot = true;
    }
    setenv("KIVAPI_REGISTRY_ROOT", m_root.c_str(), 1);
    if (createKey) {
        fs::create_directories(KeyDir());
    }
}

TempRegistry::~TempRegistry()
{
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(m_root, ec);
    if (m_hadOldRoot) {
        setenv("KIVAPI_REGISTRY_ROOT", m_oldRoot.c_str(), 1);
    } else {
        unsetenv("KIVAPI_REGISTRY_ROOT");
    }
}

std::string TempRegistry::KeyDir() const
{
    return m_root + "/HKEY_LOCAL_MACHINE/SOFTWARE/Orvantis/ZEK";
}

std::string TempRegistry::ValuePath() const { return KeyDir() + "/KivNetworkAdapterIpAddress"; }

void TempRegistry::SetAdapterRaw(const std::string &bytes)
{
    fs::create_directories(KeyDir());
    std::ofstream out(ValuePath(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool TempRegistry::HasAdapterValue() const { return fs::exists(ValuePath()); }

std::string TempRegistry::AdapterRaw() const
{
    // A missing file reads as an empty string, the same as an empty value; HasAdapterValue tells
    // them apart.
    std::ifstream in(ValuePath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace kivtest
