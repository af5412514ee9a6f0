// The kinds of archive Kestrune reads: the vocabulary every layer shares,
// with the names the journal stores. Deciding what a file is lives in
// detect.hpp; code that only names a kind includes this header alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::inline archive {

enum class Kind : uint8_t { SevenZ, Zip, SplitZip, Rar, Tar, TarGz, TarXz, TarBz2, TarZst, Gz, Xz, Bz2, Zst };

// "7z", "zip", "split-zip", "rar", "tar", "tar.gz", "tar.xz", "tar.bz2",
// "tar.zst", "gz", "xz", "bz2", "zst".
std::string_view kind_name(Kind k);
// The kind of exactly that text (as a journal stores it), or none.
std::optional<Kind> kind_from_name(std::string_view name);

}  // namespace kestrune::inline archive
