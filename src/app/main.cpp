#include <cstdio>
#include <cstdlib>

#include "app/run.hpp"

int main() {
    const int code = cvh::app::run();
    std::fflush(nullptr);
    // Skip static destructors: tasks that outlasted the shutdown grace may still be running.
    std::_Exit(code);
}
