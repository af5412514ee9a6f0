// Proof that a written archive reads back as it was written: the ZIP reader
// finds exactly the entries written under their names, and the listing an
// extraction makes finds each of them as one item of the same kind at the
// path its name gives.
//
// The ZIP reader reads every local header and compares every name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/errors.hpp"

namespace kestrune::pack {

namespace fs = std::filesystem;

enum class ExpectedKind { File, Folder, Link, HardLink };

struct ExpectedItem {
  std::string name;  // as written, without a folder's trailing "/"
  ExpectedKind kind = ExpectedKind::File;
  std::string target;  // a hard link's
};

// `fd` holds every byte of the archive at its final length; `path` names it
// in messages. Failures read "the archive written does not read back: {}".
Result<void> read_back_index(int fd, const fs::path& path, const std::vector<ExpectedItem>& items);

}  // namespace kestrune::pack
