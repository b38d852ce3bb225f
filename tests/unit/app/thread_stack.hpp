#pragma once
// The calling thread's stack, as the system reserved it, and its name, as the system's
// tools show it.

#include <cstddef>
#include <string>

std::size_t current_thread_stack_size();
std::string current_thread_name();
