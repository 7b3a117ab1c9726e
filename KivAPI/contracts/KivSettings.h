// SPDX-License-Identifier: Apache-2.0
// The names by which a host and its tools set the library up: the registry
// key and values that Open reads, and the environment variables. The
// library, kivctl, its demo, the benchmarks and the tests all take them from
// here, so that a setting cannot be written under one name and read under
// another.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivsettings
{

// The key under HKEY_LOCAL_MACHINE that holds the library's values.
constexpr const char *kKey = "SOFTWARE\\Orvantis\\ZEK";
// The local adapter address to bind to: a string value, dotted decimal.
constexpr const char *kAdapterValue = "KivNetworkAdapterIpAddress";
// The recovery timer's floor in milliseconds (opt-in): a string value.
constexpr const char *kRecoveryValue = "KivRecoveryMs";
// The read data queue's bound in blocks of 64 KiB (opt-in): a string value.
constexpr const char *kQueueBlocksValue = "KivQueueBlocks";
// Open reads at most this many bytes of a value.
constexpr uint32_t kValueBufferSize = 32;

// Overrides the registry's recovery value for one process.
constexpr const char *kRecoveryVariable = "KIVAPI_RECOVERY_MS";
// Overrides the registry's queue bound for one process.
constexpr const char *kQueueBlocksVariable = "KIVAPI_QUEUE_BLOCKS";
// Where the trace goes: unset or empty, standard output; kTraceOff, nowhere;
// kTraceDebug on Windows, the system's debug output; else a file to append to.
constexpr const char *kTraceVariable = "KIVAPI_TRACE";
constexpr const char *kTraceOff = "off";
constexpr const char *kTraceDebug = "debug";

// POSIX: the registry is a directory tree. A key is a directory under
// <root>/HKEY_LOCAL_MACHINE, a value a regular file holding its data bytes.
constexpr const char *kRegistryRootVariable = "KIVAPI_REGISTRY_ROOT";
constexpr const char *kRegistryRootDefault = "/etc/KivAPI/registry";
constexpr const char *kLocalMachineDir = "HKEY_LOCAL_MACHINE";
// kKey as the tree names it, below kLocalMachineDir.
constexpr const char *kKeyTreePath = "SOFTWARE/Orvantis/ZEK";

namespace detail
{
constexpr bool SameKey(const char *key, const char *path)
{
    for (;; ++key, ++path) {
        const char expected = *key == '\\' ? '/' : *key;
        if (expected != *path) {
            return false;
        }
        if (*key == '\0') {
            return true;
        }
    }
}
} // namespace detail
static_assert(detail::SameKey(kKey, kKeyTreePath), "the tree path is the key's");

} // namespace kivsettings
