/*
 * Holds the format table and the small adapters that fit each archive reader to one opener
 * signature. Detection asks best_bid for the row with the highest confidence in a file's first
 * bytes, then that row's opener turns an OpenInput into an OpenedArchive. The remaining lookups,
 * by kind or by name, read the same rows, so names, traits and openers are kept in one place.
 * Lookup by kind is plain indexing, which is why the row order is checked at compile time.
 */
#include "core/archive/formats.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/archive/codec/raw_stream.hpp"
#include "core/archive/filter/bzip2.hpp"
#include "core/archive/filter/gzip.hpp"
#include "core/archive/filter/raw.hpp"
#include "core/archive/filter/xz.hpp"
#include "core/archive/filter/zstd.hpp"
#include "core/archive/rar/bid.hpp"
#include "core/archive/rar/rar.hpp"
#include "core/archive/sevenz/bid.hpp"
#include "core/archive/sevenz/sevenz.hpp"
#include "core/archive/tar/bid.hpp"
#include "core/archive/tar/tar.hpp"
#include "core/archive/zip/bid.hpp"
#include "core/archive/zip/zip.hpp"
#include "core/base/text.hpp"

namespace kestrune::inline archive {

namespace {

// ---- Bids ----

// The confidences, best first (see the header).
constexpr int SEVEN_Z_SIGNATURE = 4;
// Above a ZIP local header, so a head that both rows claim goes to the tar: 3 beats 1.
constexpr int USTAR_HEADER = 3;
constexpr int MAGIC_AT_START = 2;
constexpr int ZIP_LOCAL_HEADER = 1;

// Turns a yes/no test into a confidence. Both arguments are template parameters, so each instance
// is a plain function whose address fits the table's bid pointer.
template <bool (*Bid)(std::span<const uint8_t>), int Confidence>
int bid_of(std::span<const uint8_t> head) {
  return Bid(head) ? Confidence : 0;
}

// ---- Openers ----

// A reader's opening as the table hands it on.
template <class O>
OpenedArchive opened_as(O opened, Kind kind, uint64_t data_end) {
  // The end is a separate parameter because the readers' results name it differently: 7z has
  // data_end, RAR has length.
  OpenedArchive out;
  out.units = std::move(opened.units);
  out.kind = kind;
  out.reader = std::move(opened.reader);
  out.data_end = data_end;
  return out;
}

// For results that carry their own kind. Kind and end are copied out first, because the order in
// which call arguments are initialised is unspecified and the move could otherwise come before the
// reads.
template <class O>
OpenedArchive from_opened(O opened) {
  const Kind kind = opened.kind;
  const uint64_t end = opened.data_end;
  return opened_as(std::move(opened), kind, end);
}

// Passes a stream reader's result on, its error through `adjust`.
template <class R, class F>
Result<OpenedArchive> stream_result(Result<raw::Opened<R>> r, F adjust) {
  // Only a failure passes through adjust; a success goes on untouched.
  if (!r) return fail(adjust(std::move(r.error())));
  return from_opened(std::move(*r));
}

Error unchanged(Error e) { return e; }

// The password is moved out of the input, so one OpenInput serves one opening.
Result<OpenedArchive> open_zip(OpenInput& in) {
  return from_opened(TRY(zip::open_zip(in.storage, in.tail, std::move(in.password), in.encoding)));
}

Result<OpenedArchive> open_split(OpenInput& in) {
  return from_opened(TRY(open_split_zip(in.storage, in.tail, std::move(in.password), in.encoding)));
}

// 7z takes the journal's restart point as well as the saved tail; the ZIP and RAR openers are not
// given the restart point.
Result<OpenedArchive> open_7z(OpenInput& in) {
  auto opened = TRY(sevenz::open_sevenz(in.storage, in.tail, in.resume, std::move(in.password)));
  const uint64_t end = opened.data_end;
  return opened_as(std::move(opened), Kind::SevenZ, end);
}

Result<OpenedArchive> open_rar(OpenInput& in) {
  // The RAR library opens volumes by name, never a descriptor.
  if (in.storage->handed_over)
    return fail("{} is a RAR archive, which Kestrune can only open by its path. Nothing was modified",
                storage::first_volume(*in.storage));
  // This opener is told only whether a tail was saved, not handed the tail itself.
  auto opened = TRY(rar::open_reader(in.storage, in.tail != nullptr, std::move(in.password), in.encoding));
  const uint64_t end = opened.length;
  return opened_as(std::move(opened), Kind::Rar, end);
}

// The header walk yields everything at once: the units go to the caller, while the table and the
// passed-over entries move into the reader. The restart point is not used here.
Result<OpenedArchive> open_tar(OpenInput& in) {
  auto layout = TRY(walk_tar_headers(in.storage, in.tail));
  OpenedArchive out;
  out.units = std::move(layout.units);
  out.kind = Kind::Tar;
  out.reader =
      std::make_shared<tar::PlainTarReader>(in.storage, std::move(layout.table), std::move(layout.passed_over));
  out.data_end = layout.data_end;
  return out;
}

Result<OpenedArchive> open_tar_gz(OpenInput& in) {
  return stream_result(gzip::open_reader(in.storage, in.resume, false, in.tail), unchanged);
}
Result<OpenedArchive> open_gz(OpenInput& in) {
  return stream_result(gzip::open_reader_explained(in.storage, in.resume, in.tail), unchanged);
}
Result<OpenedArchive> open_tar_bz2(OpenInput& in) {
  return stream_result(bzip2::open_reader(in.storage, in.resume, false, in.tail), unchanged);
}
Result<OpenedArchive> open_bz2(OpenInput& in) {
  return stream_result(bzip2::open_reader_explained(in.storage, in.resume, in.tail), unchanged);
}
Result<OpenedArchive> open_tar_zst(OpenInput& in) {
  // A stream found by its content under another name may be no tar at
  // all: its advice then speaks of the data, not of files.
  bool advise = in.detected && !name_has_suffix(raw::archive_name(*in.storage), ZSTD_TAR_SUFFIXES);
  // With detection, data.bin gets the advice on failure, while data.tar.zst and data.tar.zst.001
  // keep the plain error. Capturing by reference is fine because stream_result calls the lambda
  // before it returns.
  return stream_result(zstd::open_reader(in.storage, in.resume, false, in.tail),
                       [&](Error e) { return advise ? damage_advice(e) : e; });
}
// The true asks for a single compressed file instead of a tar. The advice is added to every error,
// however the kind was found.
Result<OpenedArchive> open_zst(OpenInput& in) {
  return stream_result(zstd::open_reader(in.storage, in.resume, true, in.tail),
                       [](Error e) { return damage_advice(e); });
}
Result<OpenedArchive> open_tar_xz(OpenInput& in) {
  return stream_result(xz::open_reader(in.storage, in.resume, false, in.tail), unchanged);
}
Result<OpenedArchive> open_xz(OpenInput& in) {
  return stream_result(xz::open_reader_explained(in.storage, in.resume, in.tail), unchanged);
}

// ---- Traits ----

constexpr FormatTraits CONTAINER{};
// A stream with no filter: there is nothing to probe and no single-file kind to choose instead.
constexpr FormatTraits PLAIN_TAR{.stream = true};
constexpr FormatTraits SINGLE{.stream = true, .single = true};

// Builds the traits of a compressed tar row. The filter names the single-file kind that detection
// may pick instead, so each such row is tied to a second row in the table.
constexpr FormatTraits over_tar(Kind single, std::span<const std::string_view> suffixes,
                                Result<std::vector<uint8_t>> (*probe)(const storage::ArchiveStorage&),
                                bool failed_probe_is_tar) {
  return FormatTraits{
      .stream = true, .single = false, .filter = FilterTraits{single, suffixes, probe, failed_probe_is_tar}};
}

// One row per kind, in the order of `Kind`.
constexpr std::array<Format, 13> FORMATS = {{
    {Kind::SevenZ, "7z", bid_of<sevenz::bid, SEVEN_Z_SIGNATURE>, open_7z, CONTAINER},
    {Kind::Zip, "zip", bid_of<zip::bid, ZIP_LOCAL_HEADER>, open_zip, CONTAINER},
    {Kind::SplitZip, "split-zip", nullptr, open_split, CONTAINER},
    {Kind::Rar, "rar", bid_of<rar::bid, MAGIC_AT_START>, open_rar, CONTAINER},
    {Kind::Tar, "tar", bid_of<tar::bid, USTAR_HEADER>, open_tar, PLAIN_TAR},
    {Kind::TarGz, "tar.gz", bid_of<gzip::bid, MAGIC_AT_START>, open_tar_gz,
     over_tar(Kind::Gz, GZIP_TAR_SUFFIXES, gzip::probe, false)},
    {Kind::TarXz, "tar.xz", bid_of<xz::bid, MAGIC_AT_START>, open_tar_xz,
     over_tar(Kind::Xz, XZ_TAR_SUFFIXES, xz::probe, true)},
    {Kind::TarBz2, "tar.bz2", bid_of<bzip2::bid, MAGIC_AT_START>, open_tar_bz2,
     over_tar(Kind::Bz2, BZIP2_TAR_SUFFIXES, bzip2::probe, false)},
    {Kind::TarZst, "tar.zst", bid_of<zstd::bid, MAGIC_AT_START>, open_tar_zst,
     over_tar(Kind::Zst, ZSTD_TAR_SUFFIXES, zstd::probe, true)},
    {Kind::Gz, "gz", nullptr, open_gz, SINGLE},
    {Kind::Xz, "xz", nullptr, open_xz, SINGLE},
    {Kind::Bz2, "bz2", nullptr, open_bz2, SINGLE},
    {Kind::Zst, "zst", nullptr, open_zst, SINGLE},
}};

// Proves that row i holds the kind with value i, which format_of relies on. The size test takes
// Zst as the last kind, so the 13 rows need Zst to have the value 12.
constexpr bool in_kind_order() {
  for (size_t i = 0; i < FORMATS.size(); ++i)
    if (static_cast<size_t>(FORMATS[i].kind) != i) return false;
  return FORMATS.size() == static_cast<size_t>(Kind::Zst) + 1;
}
static_assert(in_kind_order(), "a row for every kind, in the order of Kind");

}  // namespace

// Strips at most one numeric extension: Backup.TAR.GZ.001 is judged as backup.tar.gz and matches
// .tar.gz, but x.tgz.1.2 becomes x.tgz.1 and does not match .tgz. The size test keeps a name
// ending in a dot whole, since all_of is true for an empty range. The view points into the lowered
// copy, which has to outlive it.
bool name_has_suffix(std::string_view name, std::span<const std::string_view> suffixes) {
  const std::string lower = text::ascii_lowered(name);
  std::string_view judged = lower;
  size_t dot = lower.rfind('.');
  if (dot != std::string::npos && dot + 1 < lower.size() &&
      std::all_of(lower.begin() + dot + 1, lower.end(), [](char c) { return c >= '0' && c <= '9'; }))
    judged = judged.substr(0, dot);
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return judged.ends_with(s); });
}

std::span<const Format> formats() { return FORMATS; }

// The index is not checked, so the kind must be a real enumerator; a value from elsewhere needs a
// range test first, as in kind_name.
const Format& format_of(Kind kind) { return FORMATS[static_cast<size_t>(kind)]; }

// Starting from 0 with a strict comparison leaves out rows that bid nothing and keeps the earlier
// row on a tie. A row without a bid counts as 0. With ZIP at 1 and tar at 3 the result is the tar
// row; with no claim at all it is null.
const Format* best_bid(std::span<const uint8_t> head) {
  const Format* best = nullptr;
  int best_confidence = 0;
  for (const Format& f : FORMATS) {
    const int confidence = f.bid ? f.bid(head) : 0;
    if (confidence > best_confidence) {
      best = &f;
      best_confidence = confidence;
    }
  }
  return best;
}

// ---- The kind names and traits (kind.hpp) ----

std::string_view kind_name(Kind k) {
  // A value past the table gives an empty name instead of an out-of-range read.
  return static_cast<size_t>(k) < FORMATS.size() ? format_of(k).name : std::string_view();
}

std::optional<Kind> kind_from_name(std::string_view name) {
  // The match is exact and case-sensitive, so "tar.gz" is found and "TAR.GZ" is not.
  for (const Format& f : FORMATS)
    if (f.name == name) return f.kind;
  return std::nullopt;
}

Result<Kind> recorded_kind(std::string_view name) {
  // A name with no row becomes an error here, so a journal with an unknown kind is refused instead
  // of being opened as something else.
  if (auto k = kind_from_name(name)) return *k;
  return fail("unknown archive format '{}' in the journal", name);
}

bool is_single_compressed(Kind k) { return format_of(k).traits.single; }

// True for a plain tar, the compressed tars and the single compressed files; false for 7z, ZIP,
// split ZIP and RAR.
bool is_stream_kind(Kind k) { return format_of(k).traits.stream; }

}  // namespace kestrune::inline archive
