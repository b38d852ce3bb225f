/*
 * Reads the calling thread's stack size and name through non-portable pthread calls.
 */
#include <pthread.h>

#include "thread_stack.hpp"

std::size_t current_thread_stack_size() {
    std::size_t stack = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return stack;
}

std::string current_thread_name() {
    // Linux names hold 15 bytes plus the terminator.
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}
