/*
 * Reads the calling thread's stack limits and its description through Win32, the description
 * converted to UTF-8.
 */
#include <windows.h>

#include "platform/windows/wide.hpp"
#include "thread_stack.hpp"

std::size_t current_thread_stack_size() {
    ULONG_PTR low = 0, high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::size_t>(high - low);
}

std::string current_thread_name() {
    using read_fn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time, so a kernel32 without this function gives an empty name.
    const auto read = reinterpret_cast<read_fn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR name = nullptr;
    if (read == nullptr || FAILED(read(::GetCurrentThread(), &name))) return {};
    std::string out = cvh::platform::windows::to_utf8(name);
    ::LocalFree(name);
    return out;
}
