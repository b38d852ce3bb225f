#include "platform/detached_thread.hpp"

#include <windows.h>

#include <process.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <system_error>

#include "platform/thread_name.hpp"

namespace cvh::platform {
namespace {

struct Job {
    const char* name;
    std::function<void()> body;
};

unsigned __stdcall run_job(void* arg) {
    const std::unique_ptr<Job> job(static_cast<Job*>(arg));
    name_this_thread(job->name);
    // As for std::thread: an exception that leaves the body ends the program.
    try {
        job->body();
    } catch (...) {
        std::terminate();
    }
    return 0;
}

}  // namespace

void start_detached(const char* name, std::function<void()> body) {
    auto job = std::make_unique<Job>(Job{name, std::move(body)});
    const std::uintptr_t handle = _beginthreadex(nullptr, 0, &run_job, job.get(), 0, nullptr);
    if (handle == 0) throw std::system_error(errno, std::generic_category(), "cannot start a thread");
    job.release();  // the thread owns it now
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace cvh::platform
