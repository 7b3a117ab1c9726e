// SPDX-License-Identifier: Apache-2.0
#include "KivLoopbackRegistry.h"

#include "KivRegistryTree.h"
#include "KivSettings.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;
namespace tree = kivsettings::tree;

namespace kivsettings
{

TempRegistry::TempRegistry(bool createKey, const std::string &root)
{
    if (root.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "kivreg.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary directory for the registry");
        }
        m_root = tmpl;
    } else {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) {
            throw std::runtime_error(root + ": " + ec.message());
        }
        m_root = root;
    }
    if (const char *old = std::getenv(kRegistryRootVariable)) {
        m_oldRoot = old;
        m_hadOldRoot = true;
    }
    setenv(kRegistryRootVariable, m_root.c_str(), 1);
    if (createKey) {
        MakeKey();
    }
}

TempRegistry::~TempRegistry()
{
    std::error_code ec;
    fs::remove_all(m_root, ec);
    if (m_hadOldRoot) {
        setenv(kRegistryRootVariable, m_oldRoot.c_str(), 1);
    } else {
        unsetenv(kRegistryRootVariable);
    }
}

void TempRegistry::MakeKey() const
{
    if (const int err = tree::MakeKeyDirs(KeyDir()); err != 0) {
        throw std::runtime_error(KeyDir() + ": " + std::strerror(err));
    }
}

std::string TempRegistry::KeyDir() const
{
    return tree::SettingsKeyDir(m_root);
}

std::string TempRegistry::ValuePath() const
{
    return KeyDir() + "/" + kAdapterValue;
}

void TempRegistry::SetAdapterRaw(const std::string &bytes)
{
    MakeKey();
    if (const int err = tree::WriteValue(KeyDir(), kAdapterValue, bytes.data(), bytes.size());
        err != 0) {
        throw std::runtime_error(ValuePath() + ": " + std::strerror(err));
    }
}

bool TempRegistry::HasAdapterValue() const
{
    return fs::exists(ValuePath());
}

std::string TempRegistry::AdapterRaw() const
{
    std::ifstream in(ValuePath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace kivsettings
