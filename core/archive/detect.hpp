// What an input file is, decided from its content: the best of the format
// table's bids (formats.hpp), a look at the first decoded bytes of a compressed stream to tell a
// compressed tar from a single compressed file, refusals (with an outside tool
// that extracts them) of the kinds we recognise but do not extract, and, for a
// file that matches nothing, an explanation when its name claims a kind that
// its content contradicts. Everything here reads and never writes.
//
// The kinds themselves are in kind.hpp.
//
// On a first open `archive::detect` asks every row's bid (each format's bid
// module: zip/bid.hpp, sevenz/bid.hpp, rar/bid.hpp, tar/bid.hpp, the filters'
// headers) about the first 512 bytes, the best confidence winning, and decodes
// a gzip, bzip2, zstd or xz stream just far enough to tell a compressed tar from a single compressed file. Kinds
// recognised but not extracted (lz4 frames and legacy lz4, lzip, lzop, the
// magic-less old .lzma format, cab, wim, xar, deb, ar, rpm, cpio, compress,
// LHA, ARJ, dmg, ISO) are refused with one sentence naming a tool that extracts
// them, unless a ZIP end record ends the file (self-extracting executables). A
// program (an MZ, ELF or Mach-O head), or a JPEG picture, that matches nothing,
// has no such record and holds a 7z signature header whose start CRC matches,
// or a RAR marker before a main header that checks out, within its first 4 MiB
// is a 7z or RAR self-extractor (or a picture with one behind it): refused the
// same way, naming what it holds, since its archive's offsets start inside the
// file and the readers and the cut from the end take them from its start. A RAR
// 1.4 archive (`RE~^`, before RAR's block format) is refused as a format
// version Kestrune does not read, naming unrar. The kind is one of thirteen
// values (`archive::Kind`), whose short texts the journal stores; a resumed run
// passes it back and nothing is detected again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/formats.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/kind.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive {

namespace fs = std::filesystem;

// ---- Decoded heads ----

// Whether decoded bytes begin a tar: "ustar" at 257, or a first block whose
// checksum adds up.
bool is_tar_head(std::span<const uint8_t> bytes);
// is_tar_head of a probe's bytes; a failed probe counts as a tar.
bool probe_is_tar(const Result<std::vector<uint8_t>>& probe);
// A failed probe made into the error detection shows: damage unless it is an
// input/output error, the "checking" context and the single-file advice; a
// read the system failed gets the context alone.
Result<std::vector<uint8_t>> probe_error_context(Result<std::vector<uint8_t>> probe, std::string_view name);

// ---- Refusals ----

// A kind we recognise but do not extract.
struct Refusal {
  std::string_view phrase;  // follows the file's name: "is a cabinet file (.cab)"
  std::string_view advice;  // names a tool that extracts it
  bool operator==(const Refusal&) const = default;
};

inline constexpr std::string_view REFUSAL_TEXT = "{} {}, which Kestrune doesn't extract yet. {}. Nothing was modified";
inline constexpr std::string_view RAR14_TEXT =
    "{} is a RAR 1.4 archive, a format version Kestrune does not read. unrar x extracts it. Nothing was modified";
inline constexpr std::string_view EMPTY_TEXT =
    "{} is empty (0 bytes), so there is nothing to extract; download it again. Nothing was modified";
inline constexpr std::string_view PIECES_TEXT =
    "{} is the first of {} numbered pieces, and joined they are not an archive Kestrune can read. Nothing was "
    "modified";
inline constexpr std::string_view MISNAMED_TEXT =
    "{} does not start like {} archive, so it is damaged or not what its name says; download it again. Nothing was "
    "modified";

// The refusal tests on the head, then (through a reader of its own) on the
// archive's end and middle; none when nothing matches.
Result<std::optional<Refusal>> find_refusal(const storage::ArchiveStorage& s, std::span<const uint8_t> head);

// The phrase ("a 7z", "a RAR", "a gzip-compressed tar", ...) of the kind the
// name claims when the content shows no sign of being one of ours.
std::optional<std::string_view> explain_misnamed(const storage::ArchiveStorage& s, std::span<const uint8_t> head,
                                                 std::string_view name);

// ---- Detection ----

// The kind of an archive that has none yet, or the sentence that refuses it.
Result<Kind> detect(const storage::ArchiveStorage& s);

// The content test of one path, no name consulted; never fails.
std::optional<Kind> sniff_format(const fs::path& path);
// The name test of one path; single compressed files have no kind by name.
std::optional<Kind> format_from_extension(const fs::path& path);
// What the session takes an input path for: the name and the content must
// agree (a split ZIP part is judged by its first bytes alone).
std::optional<Kind> classify_input(const fs::path& path);

// ---- Volumes in several folders ----

// Why the parts of a tar or compressed stream cannot be taken from several folders.
Error refuse_split_stream(const fs::path& first_volume, Kind kind);

}  // namespace kestrune::inline archive
