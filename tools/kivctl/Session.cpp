// SPDX-License-Identifier: Apache-2.0
#include "Session.h"

#include "Address.h"
#include "Console.h"
#include "Explain.h"
#include "Failure.h"
#include "KivAPI.h"
#include "KivLimits.h"
#include "KivSettings.h"
#include "platform/AdapterSetting.h"
#include "platform/Interrupt.h"
#include "platform/System.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kivctl
{
namespace
{

using kivlimits::kSocketRecvBufferBytes; // what the library asks for
using kivsettings::kRecoveryVariable;
// The sleep between two looks in the waiting loops, so an interrupt or a new unit is noticed after
// about this long.
constexpr int kPollMs = 20;
// A discovery datagram or its answer may be lost: ask again while waiting,
// every half second, and at least three times in a shorter wait (never
// faster than the poll, so the asks stay bounded by the wait).
constexpr long long kRebroadcastMs = 500;
constexpr int kAsksPerWait = 3;

// A wait of 3000 ms asks every 500 ms, one of 900 ms every 300 ms, and one of 30 ms every 20 ms,
// since 30 / 3 = 10 is below the poll.
long long RebroadcastInterval(int waitMs)
{
    return std::max<long long>(kPollMs, std::min<long long>(kRebroadcastMs, waitMs / kAsksPerWait));
}

// Taken from the steady clock, so a change of the system's time can't stretch or cut a wait. The
// value only has meaning as a difference from another one.
long long NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Tells an index from an address: a dot or a sign makes it fail. Nine digits reach at most
// 999999999, which fits uint32_t and also the int32_t cast in Present. *index is written only on
// success.
bool ParseIndex(const std::string &unitArg, uint32_t *index)
{
    if (unitArg.empty() || unitArg.size() > 9) {
        return false;
    }
    uint32_t v = 0;
    for (const char c : unitArg) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    *index = v;
    return true;
}

void CheckInterrupt()
{
    if (os::Interrupted()) {
        throw Failure(kExitInterrupted, "interrupted");
    }
}

// The library reads its variable at Open: --recovery-ms when given, else
// what the user's environment already says, else kivctl's default.
void SetRecoveryTimer(int recoveryMs)
{
    // A negative recoveryMs means the option was not given, while 0 is a value and is set. A
    // variable that exists but is empty counts as unset and gets the default.
    std::string inherited;
    if (recoveryMs >= 0) {
        os::SetEnv(kRecoveryVariable, std::to_string(recoveryMs));
    } else if (!os::GetEnv(kRecoveryVariable, &inherited) || inherited.empty()) {
        os::SetEnv(kRecoveryVariable, std::to_string(kDefaultRecoveryMs));
    }
}

} // namespace

std::string NoUnitRemedy()
{
    return "check the adapter address (kivctl config show; set it with kivctl config adapter IP)";
}

// The order matters: the tap is made before Open so that it is there for the library's trace, and
// both environment variables are settled before Open as well. If this throws, the destructor does
// not run, so m_open is set only after Open succeeded.
Session::Session(const Options &options)
{
    m_tap = std::make_unique<TraceTap>(options.traceFile);
    if (options.checkReceiveBuffer) {
        WarnAboutReceiveBuffer();
    }
    // kivctl reads the unit addresses from the trace it captures: a trace
    // sent elsewhere by the user's environment would leave it blind.
    os::UnsetEnv(kivsettings::kTraceVariable);
    SetRecoveryTimer(options.recoveryMs);
    if (Open() != KIV_OPEN_OK) {
        // Brings the tap up to date first, so that the failure line is looked up in what the
        // library has written so far.
        m_tap->Sync();
        const std::string why = m_tap->LastFailureLine();
        std::string msg = "open failed: " +
                          (why.empty() ? "the library gave no reason" : ExplainFailureLine(why));
        // A reason that mentions bind() points to the local address, so the message adds what the
        // adapter setting holds and how to change it.
        if (why.find("bind()") != std::string::npos) {
            std::string adapter, error;
            bool present = false;
            os::ReadAdapterSetting(&adapter, &present, &error);
            msg += present && !adapter.empty()
                       ? "; the adapter address in the setting is \"" + Printable(adapter) +
                             "\": set this machine's with kivctl config adapter IP, or remove it "
                             "with kivctl config adapter --clear"
                       : "; check the adapter address with kivctl config show";
        }
        throw Failure(kExitLocalIo, msg);
    }
    m_open = true;
    // Counts the interval from the opening, so the first repeated ask comes one full interval
    // later.
    m_lastBroadcastMs = NowMs();
}

Session::~Session()
{
    Close();
}

void Session::Close()
{
    // The flag lets Close be called early and again by the destructor without closing the library
    // twice. The :: picks the library's function; without it this method would call itself. The
    // tap stops last, so it is still running while the library closes.
    if (m_open) {
        ::Close();
        m_open = false;
    }
    if (m_tap) {
        m_tap->Stop();
    }
}

void Session::WarnAboutReceiveBuffer()
{
    const long long got = os::ProbeReceiveBuffer(kSocketRecvBufferBytes);
    // A negative result gives no warning, and neither does a quarter or more of the size asked
    // for. This only prints a note; the session opens either way.
    if (got >= 0 && got < kSocketRecvBufferBytes / 4) {
        const std::string remedy = os::ReceiveBufferRemedy(kSocketRecvBufferBytes);
        Note("warning: sockets get a receive buffer of " + std::to_string(got / 1024) +
             " KiB where the library asks for 95 MiB, so a fast read may lose datagrams and slow "
             "down" +
             (remedy.empty() ? "" : "; to let it have what it asks for, " + remedy));
    }
}

// The time of the last ask is kept in the session, so a Listen followed by a Select does not ask
// again sooner than the interval allows.
void Session::Rebroadcast(long long intervalMs)
{
    const long long now = NowMs();
    if (now - m_lastBroadcastMs >= intervalMs) {
        m_lastBroadcastMs = now;
        RefreshAvailableKIVs();
    }
}

// Waits the full time even when units have answered, unlike Select, which stops at the first
// match. An interrupt leaves it by an exception.
void Session::Listen(int waitMs)
{
    const long long end = NowMs() + waitMs;
    const long long interval = RebroadcastInterval(waitMs);
    while (NowMs() < end) {
        CheckInterrupt();
        Rebroadcast(interval);
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    m_tap->Sync();
}

std::vector<UnitView> Session::Units()
{
    m_tap->Sync();
    std::vector<UnitView> units;
    const int32_t n = GetNumberOfKIVs();
    for (int32_t i = 0; i < n; ++i) {
        KivInfo info{};
        // A unit whose details can't be read is left out, so a place in the result may differ from
        // the unit's index. Use UnitView's index for library calls.
        if (GetKivInfo(static_cast<uint32_t>(i), &info) != 1) {
            continue;
        }
        // The trace's unit line at this place must be this unit's: a line
        // that another unit's texts forged names no unit here.
        const std::string addr = m_tap->UnitAddressOf(static_cast<size_t>(i), info);
        units.push_back(ViewOf(static_cast<uint32_t>(i), addr, info));
    }
    return units;
}

// A cheap test that ends Select's wait. By index it needs more units than the index, so index 0
// needs one.
bool Session::Present(const std::string &unitArg, bool byIndex, uint32_t index)
{
    if (byIndex) {
        return GetNumberOfKIVs() > static_cast<int32_t>(index);
    }
    for (const std::string &a : m_tap->UnitAddresses()) {
        if (a == unitArg) {
            return true;
        }
    }
    return false;
}

UnitView Session::Select(const std::string &unitArg, int waitMs)
{
    uint32_t index = 0;
    const bool byIndex = ParseIndex(unitArg, &index);
    if (!byIndex && !IsDottedIPv4(unitArg)) {
        throw Failure(kExitUsage, "UNIT must be an index (0, 1, ...) or a dotted address such as "
                                  "192.168.1.20, not \"" +
                                      Printable(unitArg) + "\"");
    }
    const long long end = NowMs() + waitMs;
    const long long interval = RebroadcastInterval(waitMs);
    // The test comes before the clock, so a unit already known costs no wait, and a waitMs of 0
    // still finds it.
    while (!Present(unitArg, byIndex, index) && NowMs() < end) {
        CheckInterrupt();
        Rebroadcast(interval);
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    const std::vector<UnitView> units = Units();
    if (units.empty()) {
        throw Failure(kExitNoUnit, "no unit answered within " + std::to_string(waitMs) +
                                       " ms: " + NoUnitRemedy());
    }
    const std::string others = std::to_string(units.size()) +
                               (units.size() == 1 ? " unit" : " units") +
                               " answered (see kivctl list)";
    for (const UnitView &u : units) {
        if ((byIndex && u.index == index) || (!byIndex && u.address == unitArg)) {
            // A failed connection ends the search and leads to the exception below, so a returned
            // unit is always a connected one.
            if (ConnectToKIV(u.index) != 1) {
                break;
            }
            return u;
        }
    }
    throw Failure(kExitNoUnit, byIndex ? "no unit with index " + unitArg + ": " + others
                                       : "no unit at " + unitArg + " answered: " + others);
}

UnitView Session::SelectForWrite(const std::string &unitArg, int waitMs)
{
    uint32_t index = 0;
    // The number itself isn't used here, only whether the argument is an index. An address names
    // one unit whatever the order of answers, so it goes straight to Select.
    if (!ParseIndex(unitArg, &index)) {
        return Select(unitArg, waitMs);
    }
    Listen(waitMs); // every unit that answers, not the first
    const std::vector<UnitView> units = Units();
    if (units.size() > 1) {
        std::string list;
        for (const UnitView &u : units) {
            list += (list.empty() ? "" : ", ") + u.address;
        }
        throw Failure(kExitUsage, "a write names its unit by address: " +
                                      std::to_string(units.size()) + " units answered (" + list +
                                      "), and their indexes follow the order of their answers, "
                                      "which can change; nothing was written");
    }
    // Listen has used up the wait, so Select gets 0 and works with the units already known. It
    // also turns down an index other than that of the one unit found.
    return Select(unitArg, 0);
}

} // namespace kivctl
