#include <windows.h>

#include "thread_stack.hpp"

std::size_t current_thread_stack_size() {
    ULONG_PTR low = 0, high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::size_t>(high - low);
}
