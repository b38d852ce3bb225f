/*
 * Names threads through pthread_setname_np, cutting names to 15 bytes because Linux refuses longer
 * ones; the zeroed sixteenth byte keeps the text terminated.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <cstring>

namespace cvh::platform {
namespace {
void set_name(pthread_t t, const char* name) {
    char cut[16] = {};
    std::strncpy(cut, name, 15);
    pthread_setname_np(t, cut);
}
}  // namespace

void name_thread(std::thread& thread, const char* name) { set_name(thread.native_handle(), name); }
void name_this_thread(const char* name) { set_name(pthread_self(), name); }

}  // namespace cvh::platform
