// SPDX-License-Identifier: Apache-2.0
// Test network rule: a test that opens the stream first checks that it runs
// in a private namespace whose only interface is loopback.
#pragma once

namespace kivtest
{

// Fails the current test (fatally) unless the only interface is `lo`.
void RequirePrivateNetns();

} // namespace kivtest
