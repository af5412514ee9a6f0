// The format table: one row per kind of archive, with its stored name, its
// bid, its opener and its traits. Detection asks every row's bid about the
// first bytes of a file and the best confidence wins; opening hands the kind
// to its row's opener; the kind names of kind.hpp are the rows' names.
//
// A bid is a confidence, 0 when the head is not of that format. The
// confidences say which format a head is taken for when two could claim it:
// 7z's signature first, then a ustar header at 257 (whatever the first bytes
// of its first name look like, though under a ZIP local header's signature
// only with a checksum that adds up), then the magic numbers at the start,
// which never share their first bytes, and a ZIP local header last. A kind with no
// bid is never named by the head alone: a split ZIP by its volume set, a
// single compressed file by the look at its decoded bytes that detection
// takes for the compressed tar's row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/archive/kind.hpp"
#include "core/archive/name_encoding.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/stream.hpp"
#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive {

struct OpenRequest {
  // The kind the journal recorded; absent on a first open.
  std::optional<Kind> kind;
  // The saved end of the archive; reads at and after its start are served from it.
  std::shared_ptr<const storage::SavedTail> saved_tail;
  // The journal's restart point; borrowed for the call.
  const stream::Resume* resume = nullptr;
};

struct OpenedArchive {
  archive::UnitTable units;
  Kind kind = Kind::Zip;
  // Shared with the run's threads once decoding starts.
  std::shared_ptr<ArchiveReader> reader;
  // Where the archive's own data ends (the saved tail's start on a resumed
  // open of a plain tar or a ZIP).
  uint64_t data_end = 0;
};

// ---- Name suffixes ----

inline constexpr std::string_view COMPRESSED_TAR_SUFFIXES[] = {".tar.gz",  ".tgz",  ".taz",     ".tar.xz", ".txz",
                                                               ".tar.zst", ".tzst", ".tar.bz2", ".tbz2",   ".tbz"};
inline constexpr std::string_view GZIP_TAR_SUFFIXES[] = {".tar.gz", ".tgz", ".taz"};
inline constexpr std::string_view XZ_TAR_SUFFIXES[] = {".tar.xz", ".txz"};
inline constexpr std::string_view ZSTD_TAR_SUFFIXES[] = {".tar.zst", ".tzst"};
inline constexpr std::string_view BZIP2_TAR_SUFFIXES[] = {".tar.bz2", ".tbz2", ".tbz"};
inline constexpr std::string_view SEVEN_Z_SUFFIXES[] = {".7z"};
inline constexpr std::string_view RAR_SUFFIXES[] = {".rar"};

// Whether the name (ASCII lower-cased) ends with one of the suffixes; a
// numeric last extension (a split-file number such as .001) is left out of
// the comparison.
bool name_has_suffix(std::string_view name, std::span<const std::string_view> suffixes);

// ---- The table ----

// What an opener is handed.
struct OpenInput {
  storage::StoragePtr storage;
  std::shared_ptr<const storage::SavedTail> tail;
  const stream::Resume* resume = nullptr;
  std::optional<std::string> password;
  std::optional<NameEncoding> encoding;
  // The kind was found by detection, not brought by a journal.
  bool detected = false;
};

// A compression filter over a tar: how detection tells the compressed tar
// from the single compressed file of the same filter.
struct FilterTraits {
  Kind single = Kind::Gz;                          // the filter's single compressed file
  std::span<const std::string_view> tar_suffixes;  // names that say it holds a tar
  // The first decoded bytes.
  Result<std::vector<uint8_t>> (*probe)(const storage::ArchiveStorage&) = nullptr;
  // Whether a probe that failed (but for a read the system failed) counts
  // as a tar, whose reader then tells the damage when it opens.
  bool failed_probe_is_tar = false;
};

struct FormatTraits {
  bool stream = false;                 // a plain tar, a single compressed file or a compressed tar
  bool single = false;                 // a single compressed file
  std::optional<FilterTraits> filter;  // a compressed tar
};

struct Format {
  Kind kind;
  std::string_view name;  // as the journal stores it
  // The confidence from the first bytes; null for a kind the head never names.
  int (*bid)(std::span<const uint8_t> head);
  Result<OpenedArchive> (*open)(OpenInput& in);
  FormatTraits traits;
};

// Every row, in the order of `Kind`.
std::span<const Format> formats();
// The row of a kind.
const Format& format_of(Kind kind);
// The row whose bid is best for the head (the first such row on a tie);
// none when every bid is 0.
const Format* best_bid(std::span<const uint8_t> head);

}  // namespace kestrune::inline archive
