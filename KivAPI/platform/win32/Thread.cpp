// SPDX-License-Identifier: Apache-2.0
// Win32 threads and per-thread COM initialisation.
#include "platform/Thread.h"

#include "platform/win32/LastError.h"

#include <new>
#include <objbase.h>
#include <windows.h>

namespace plat
{

namespace
{

struct StartRecord {
    ThreadProc proc;
    void *arg;
};

// Only a successful CoInitializeEx may be balanced by CoUninitialize.
thread_local bool t_comInitialised = false;

// Bridges the calling conventions: ThreadProc is cdecl, a Win32 thread
// routine stdcall.
DWORD WINAPI Trampoline(LPVOID p)
{
    const StartRecord rec = *static_cast<StartRecord *>(p);
    delete static_cast<StartRecord *>(p);
    return rec.proc(rec.arg);
}

} // namespace

ThreadHandle ThreadStart(ThreadProc proc, void *arg, uint32_t *threadId)
{
    auto *rec = new (std::nothrow) StartRecord{proc, arg};
    if (rec == nullptr) {
        win32::SetPlatformError(ERROR_NOT_ENOUGH_MEMORY);
        return kNoThread;
    }
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, &Trampoline, rec, 0, &id);
    if (h == nullptr) {
        win32::SetPlatformError(static_cast<int>(GetLastError()));
        delete rec;
        return kNoThread;
    }
    if (threadId != nullptr) {
        *threadId = id;
    }
    return reinterpret_cast<ThreadHandle>(h);
}

void ThreadClose(ThreadHandle t, uint32_t waitMs)
{
    if (t == kNoThread) {
        return;
    }
    HANDLE h = reinterpret_cast<HANDLE>(t);
    // Bounded: at unload the loader lock may keep the thread from ending.
    WaitForSingleObject(h, waitMs);
    CloseHandle(h);
}

void SleepMs(uint32_t ms)
{
    Sleep(ms);
}

void ComInitThread()
{
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    t_comInitialised = SUCCEEDED(hr); // S_FALSE too must be balanced
}

void ComUninitThread()
{
    if (t_comInitialised) {
        CoUninitialize();
        t_comInitialised = false;
    }
}

} // namespace plat
