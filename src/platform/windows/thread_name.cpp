#include "platform/thread_name.hpp"

#include <windows.h>

#include <pthread.h>

#include "platform/windows/wide.hpp"

namespace cvh::platform {
namespace {
// SetThreadDescription came with Windows 10 1607; older systems simply keep threads
// unnamed.
void describe(HANDLE thread, const char* name) {
    using describe_fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto fn = reinterpret_cast<describe_fn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (fn) fn(thread, windows::to_wide(name).c_str());
}
}  // namespace

void name_thread(std::thread& thread, const char* name) {
    describe(pthread_gethandle(thread.native_handle()), name);
}
void name_this_thread(const char* name) { describe(GetCurrentThread(), name); }

}  // namespace cvh::platform
