#include <cstdio>
#include <cstdlib>

#include "app/run.hpp"

int main() {
    const int code = cvh::app::run();
    std::fflush(nullptr);
    // Skip static destructors: command tasks may still be running on the pool's threads.
    std::quick_exit(code);
}
