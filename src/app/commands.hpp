#pragma once
#include <vector>

#include "app/dispatch.hpp"

namespace cvh::app {

// The page's commands, one row each.
std::vector<CommandRow> command_table();

}  // namespace cvh::app
