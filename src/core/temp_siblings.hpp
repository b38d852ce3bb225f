#pragma once
// The temporary files a replacing write (`write_file_replace`) leaves beside its target
// when the launcher dies between creating and renaming them: "<name>.<pid>.<n>.tmp".

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace cvh {

// Whether `name` is one of `file_name`'s temporary siblings: the file name, a dot, the
// writer's process id and a counter (both decimal), and ".tmp".
bool is_temp_sibling_name(std::string_view name, std::string_view file_name);

// Whether the process whose decimal id a leftover carries in its name still runs (this
// one does): a running writer may be in the middle of its write. A number no process can
// have answers no. A reused id keeps a leftover a while longer, which costs nothing.
bool writer_running(std::string_view pid_digits);

// Removes `file`'s temporary siblings whose writer has ended and answers how many went. A
// running writer's, this process's or another launcher's, may be in the middle of its
// write and stays. Nothing else in the folder is touched; a folder that cannot be read or
// a file that cannot be removed is left alone.
std::size_t remove_temp_siblings(const std::filesystem::path& file);

}  // namespace cvh
