// The program's folders in the system temporary folder: removing one with
// everything in it, and the start-up sweep of those earlier runs left. Any
// local user can create names there, so both walk by descriptor, follow no
// link and touch only what the running user owns.
//
// The program's folders in the system temporary folder, which any local user
// can create names in. `remove_tree_at` walks by descriptor (`openat`,
// `fstatat` without following, `unlinkat`): links are removed, never followed,
// and entries of another owner are left. The start-up sweep
// (`remove_stale_temp_folders`, with a `Sweep` of folder, uid and clock a test
// sets) removes the user's preview folders more than a day old whose `.in-use`
// no instance holds locked, old drag folders but the process's own, and the
// drag folders named in `kestrune-drops` files: a named path is opened
// component by component from the root, no link under the temporary folder
// (none at all outside it) and every folder below the temporary folder the
// user's; only its journal, tail, folders and out files may be in it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace kestrune::gui::inline process::temp_folders {

namespace fs = std::filesystem;

// Removes the entry `name` of the open folder `parent_fd` with everything in
// it: links are removed, never followed; entries of another owner are left
// (and with them the folders that hold them). False when anything stayed.
bool remove_tree_at(int parent_fd, const std::string& name, uid_t owner);
// The same for a path: its folder is opened as it stands, its last component is not followed.
bool remove_tree(const fs::path& path, uid_t owner);

// Where and as whom the sweep runs; the process's values unless a test sets them.
struct Sweep {
  fs::path temp_folder;
  uid_t owner = 0;
  std::chrono::system_clock::time_point now;
  std::string own_drag_folder;  // the name of this process's drag folder
  static Sweep process();
};

inline constexpr std::chrono::seconds STALE_AGE{86400};

// Removes the preview and drag folders older than a day whose lock no
// running instance holds, and the drag folders named in "kestrune-drops".
// Every error skips the item at hand.
void remove_stale_temp_folders(const Sweep& sweep = Sweep::process());

}  // namespace kestrune::gui::inline process::temp_folders
