// A private registry tree for one test: KIVAPI_REGISTRY_ROOT points at a
// fresh temporary directory while the object lives.
#pragma once

#include <string>

namespace kivtest {

class TempRegistry {
public:
    // With createKey, the key SOFTWARE\Orvantis\ZEK exists (empty).
    explicit TempRegistry(bool createKey = true);
    ~TempRegistry();

    std::string Root() const { return m_root; }
    std::string KeyDir() const;
    std::string ValuePath() const; // the adapter address value's file
    // Writes the adapter address value's raw bytes.
    void SetAdapterRaw(const std::string &bytes);
    // Writes a string value: text plus its terminating NUL.
    void SetAdapter(const std::string &text) { SetAdapterRaw(text + std::string(1, '\0')); }
    bool HasAdapterValue() const;
    std::string AdapterRaw() const;

private:
    std::string m_root;
    std::string m_oldRoot;
    bool m_hadOldRoot = false;
};

// A registry whose adapter address is 127.0.0.1: the usual test setting.
class LoopbackRegistry : public TempRegistry {
public:
    LoopbackRegistry() { SetAdapter("127.0.0.1"); }
};

} // namespace kivtest
