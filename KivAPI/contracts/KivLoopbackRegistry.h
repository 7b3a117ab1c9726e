// SPDX-License-Identifier: Apache-2.0
// A private registry for one process on POSIX, where the library's registry
// is a directory tree: kivsettings::kRegistryRootVariable names a fresh tree
// while the object lives, and the variable is restored and the tree removed
// after. The tests, the benchmarks and kivctl's demo use it, so that the
// library binds to loopback and its discovery broadcast never leaves the
// machine.
#pragma once

#include <string>

namespace kivsettings
{

class TempRegistry
{
  public:
    // In `root` (made here), or with an empty root in a fresh temporary
    // directory. With createKey, the library's key exists (empty). Throws
    // std::runtime_error when the tree cannot be made.
    explicit TempRegistry(bool createKey = true, const std::string &root = "");
    ~TempRegistry();
    TempRegistry(const TempRegistry &) = delete;
    TempRegistry &operator=(const TempRegistry &) = delete;

    const std::string &Root() const { return m_root; }
    std::string KeyDir() const;
    std::string ValuePath() const; // the adapter address value's file
    // Writes the adapter address value's raw bytes, as the library writes a
    // value. Throws std::runtime_error when it cannot.
    void SetAdapterRaw(const std::string &bytes);
    // Writes a string value: text plus its terminating NUL.
    void SetAdapter(const std::string &text) { SetAdapterRaw(text + std::string(1, '\0')); }
    bool HasAdapterValue() const;
    std::string AdapterRaw() const;

  private:
    void MakeKey() const;

    std::string m_root;
    std::string m_oldRoot;
    bool m_hadOldRoot = false;
};

// The address every test, benchmark and demo binds the library to.
constexpr const char *kLoopbackAddress = "127.0.0.1";

// A registry whose adapter address is kLoopbackAddress.
class LoopbackRegistry : public TempRegistry
{
  public:
    explicit LoopbackRegistry(const std::string &root = "") : TempRegistry(true, root)
    {
        SetAdapter(kLoopbackAddress);
    }
};

} // namespace kivsettings
