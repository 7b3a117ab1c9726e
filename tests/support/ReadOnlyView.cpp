// SPDX-License-Identifier: Apache-2.0
#include "support/ReadOnlyView.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

namespace kivtest
{

// Bind-mounts a directory onto itself inside a mount namespace just unshared, then remounts it
// read-only; the destructor detaches it again.
ReadOnlyView::ReadOnlyView(const std::string &dir) : m_dir(dir)
{
    // Private propagation first, so that the bind mount stays in this
    // namespace.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ADD_FAILURE() << "no private mount namespace: " << std::strerror(errno);
        return;
    }
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "bind mount of " << dir << ": " << std::strerror(errno);
        return;
    }
    // Set before the remount, so that the destructor detaches the bind mount even when that last
    // step fails.
    m_mounted = true;
    // The kernel ignores MS_RDONLY on the first MS_BIND call, so the flag needs a second one.
    if (mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        ADD_FAILURE() << "read-only remount of " << dir << ": " << std::strerror(errno);
    }
}

ReadOnlyView::~ReadOnlyView()
{
    if (m_mounted) {
        umount2(m_dir.c_str(), MNT_DETACH);
    }
}

} // namespace kivtest
