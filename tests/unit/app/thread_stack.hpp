#pragma once
// The calling thread's stack, as the system reserved it.

#include <cstddef>

std::size_t current_thread_stack_size();
