// SPDX-License-Identifier: Apache-2.0
// Fuzz target: opening and closing the stream, with the adapter setting
// read from a registry tree of the input's making: the value's bytes, or no
// value, a directory in its place, a link, no key. In a private namespace.
// Whatever the setting holds, an open either succeeds with a socket bound
// to an address of this namespace or fails having left nothing running, a
// second open of an open stream refuses, and after the close the process
// has the descriptors and threads it had before.
#include "FuzzNet.h"
#include "KivSettings.h"
#include "stream/KivDataStrm.h"
#include "support/KivDataStrmTestSeam.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace
{

namespace fs = std::filesystem;

constexpr size_t kMaxValueBytes = 96;

[[noreturn]] void Broken(const char *why)
{
    std::fprintf(stderr, "open/close target: %s\n", why);
    __builtin_trap();
}

enum Shape : uint8_t {
    kValueFile = 0,
    kNoValue = 1,
    kValueIsDirectory = 2,
    kNoKey = 3,
    kValueIsLink = 4,
    kKeyIsFile = 5,
    kShapeCount = 6,
};

void Arrange(const std::string &keyDir, uint8_t shape, const std::string &bytes)
{
    std::error_code ec;
    fs::remove_all(keyDir, ec);
    const std::string value = keyDir + "/" + kivsettings::kAdapterValue;
    switch (shape % kShapeCount) {
    case kNoKey:
        return;
    case kKeyIsFile:
        std::ofstream(keyDir, std::ios::binary) << bytes;
        return;
    default:
        break;
    }
    fs::create_directories(keyDir);
    switch (shape % kShapeCount) {
    case kValueFile:
        kivfuzz::WriteAdapterValue(keyDir, bytes);
        break;
    case kValueIsDirectory:
        fs::create_directories(value);
        break;
    case kValueIsLink:
        std::ofstream(keyDir + "/target", std::ios::binary) << bytes;
        fs::create_symlink(keyDir + "/target", value);
        break;
    default:
        break;
    }
}

// Counts settle once the workers' threads have ended.
bool SettlesTo(int fds, int threads)
{
    for (int i = 0; i < 200; ++i) {
        if (kivfuzz::CountOpenDescriptors() == fds && kivfuzz::CountThreads() == threads)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool BoundHere(uint32_t addrNet)
{
    const uint32_t a = plat::NetToHost32(addrNet);
    return a == 0 || (a >> 24) == 127; // any address, or loopback: all the namespace has
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static kivfuzz::TraceCounter trace; // keeps the trace off standard output
    static const std::string keyDir = [] {
        kivfuzz::RequireLoopbackOnly();
        std::string key = kivfuzz::MakeRegistryRoot();
        // One open and close first: a sanitizer's runtime may start a thread
        // of its own with the first thread of the process.
        kivfuzz::WriteAdapterValue(key, std::string("127.0.0.1") + '\0');
        CKivDataStrm warmUp;
        if (warmUp.Open())
            warmUp.Close();
        return key;
    }();
    if (size == 0)
        return 0;
    const std::string bytes(reinterpret_cast<const char *>(data) + 1,
                            std::min(size - 1, kMaxValueBytes));
    Arrange(keyDir, data[0], bytes);

    const int fds = kivfuzz::CountOpenDescriptors();
    const int threads = kivfuzz::CountThreads();
    {
        CKivDataStrm s;
        if (s.Open()) {
            if (KivDataStrmTestSeam::Socket(s).load() == plat::kNoSocket ||
                !BoundHere(KivDataStrmTestSeam::LocalAddr(s).sin_addr))
                Broken("open succeeded without a socket bound to an address of this namespace");
            if (s.Open())
                Broken("a second open of an open stream succeeded");
            s.Close();
        } else if (KivDataStrmTestSeam::Socket(s).load() != plat::kNoSocket ||
                   KivDataStrmTestSeam::RecvRun(s).load() != 0 ||
                   KivDataStrmTestSeam::TimerRun(s).load() != 0) {
            Broken("a failed open left its socket or a worker");
        }
        if (KivDataStrmTestSeam::Socket(s).load() != plat::kNoSocket ||
            KivDataStrmTestSeam::StatusEvent(s).load() != plat::kNoEvent)
            Broken("the close left the socket or the event");
    }
    if (!SettlesTo(fds, threads))
        Broken("descriptors or threads left after the close");
    return 0;
}
