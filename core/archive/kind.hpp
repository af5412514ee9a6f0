// The kinds of archive Kestrune reads: the vocabulary every layer shares,
// with the names the journal stores. The names and traits are the rows of
// the format table (formats.cpp), which also holds each kind's bid and
// reader; deciding what a file is lives in detect.hpp. Code that only names
// a kind includes this header alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/errors.hpp"

namespace kestrune::inline archive {

enum class Kind : uint8_t { SevenZ, Zip, SplitZip, Rar, Tar, TarGz, TarXz, TarBz2, TarZst, Gz, Xz, Bz2, Zst };

// "7z", "zip", "split-zip", "rar", "tar", "tar.gz", "tar.xz", "tar.bz2",
// "tar.zst", "gz", "xz", "bz2", "zst".
std::string_view kind_name(Kind k);
// The kind of exactly that text (as a journal stores it), or none.
std::optional<Kind> kind_from_name(std::string_view name);
// The kind a journal names, or the refusal of a name no reader serves.
Result<Kind> recorded_kind(std::string_view name);

// A single compressed file: gz, xz, bz2 or zst.
bool is_single_compressed(Kind k);
// A plain tar, a single compressed file or a compressed tar.
bool is_stream_kind(Kind kind);

}  // namespace kestrune::inline archive
