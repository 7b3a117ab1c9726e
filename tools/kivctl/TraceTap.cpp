// SPDX-License-Identifier: Apache-2.0
#include "TraceTap.h"

#include "DurableFile.h"
#include "Failure.h"
#include "platform/File.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kivctl
{

TraceTap::TraceTap(const std::string &traceFile)
{
    if (!traceFile.empty()) {
        std::string error;
        m_file = os::CreateStream(traceFile, &error);
        if (m_file == nullptr) {
            throw Failure(kExitLocalIo, CannotWrite(traceFile, "the trace file ", error));
        }
    }
    // Unbuffered, so that each trace call reaches the pipe at once and the
    // scanner sees an operation's end when it happens.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::string error;
    if (!os::RedirectStdout(&m_pipe, &error)) {
        if (m_file != nullptr) {
            std::fclose(m_file);
        }
        throw Failure(kExitLocalIo, "cannot capture the library's trace: " + error);
    }
    m_reader = std::thread([this] { ReadLoop(); });
}

TraceTap::~TraceTap()
{
    Stop();
}

void TraceTap::Stop()
{
    if (!m_reader.joinable()) {
        return;
    }
    os::RestoreStdout(&m_pipe);
    m_reader.join();
    os::ClosePipe(m_pipe.readFd);
    m_pipe.readFd = -1;
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

void TraceTap::ReadLoop()
{
    std::vector<char> buf(1 << 16);
    std::string keep;
    for (;;) {
        const int64_t n = os::ReadPipe(m_pipe.readFd, buf.data(), buf.size());
        if (n <= 0) {
            break;
        }
        keep.clear();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_scanner.Feed(buf.data(), static_cast<size_t>(n), &keep);
        }
        m_scanned.notify_all();
        if (m_file != nullptr && !keep.empty()) {
            std::fwrite(keep.data(), 1, keep.size(), m_file);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
    }
    m_scanned.notify_all();
}

bool TraceTap::Sync(int timeoutMs)
{
    uint64_t seq = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_ended) {
            return true;
        }
        seq = ++m_syncSent;
    }
    // Through the same stream as the library's trace, so it comes after it.
    const std::string marker = m_scanner.SyncMarker(seq); // the key never changes
    std::fwrite(marker.data(), 1, marker.size(), stdout);
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_scanned.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_ended || m_scanner.SyncSeen() >= seq; });
}

void TraceTap::ExpectOwnSend(bool write)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scanner.ExpectOwnSend(write);
}

TraceCounts TraceTap::Counts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scanner.Counts();
}

std::vector<std::string> TraceTap::UnitAddresses()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scanner.UnitAddresses();
}

std::string TraceTap::UnitAddressOf(size_t index, const KivInfo &info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scanner.AddressOf(index, info);
}

std::string TraceTap::LastFailureLine()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scanner.LastFailureLine();
}

UnprovenList TraceTap::LastUnproven()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scanner.LastUnproven();
}

RefusedChunks TraceTap::Refused()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scanner.Refused();
}

} // namespace kivctl
