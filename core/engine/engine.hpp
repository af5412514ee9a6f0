// The in-place extraction engine: the records a run is handed and returns,
// the engine's errors and their classification, and what the session layer
// runs before anything changes (opening an archive for extraction, the layout
// and entry checks, name collisions, selection, the space plan's rows).
//
// The unit records (Unit, UnitEntry, EntryKind, Time) live in
// core/engine_units.hpp, which the reader interfaces include.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/archive/decode.hpp"
#include "core/archive/name_encoding.hpp"
#include "core/archive/open.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/storage.hpp"
#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"
#include "core/records/journal.hpp"
#include "core/archive/stream.hpp"

namespace kestrune::inline engine {

namespace fs = std::filesystem;

// ============================================================ the run's records

// How many writer threads may write what one decoder produces.
struct WritersSetting {
  enum class Mode : uint8_t { Auto, Off, Count };
  Mode mode = Mode::Auto;
  uint32_t count = 0;  // Count: 2 to MAX_WRITERS
  // The writer threads this setting allows; auto and off allow none.
  uint32_t threads() const { return mode == Mode::Count ? count : 0; }
  bool operator==(const WritersSetting&) const = default;
};
inline constexpr uint32_t MAX_WRITERS = 16;

// Where the engine reports progress. `report` may be called from several
// threads at once and must not block.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // A last value; the owner releases the sink afterwards.
  virtual void finish(uint64_t value) = 0;
  virtual void update(uint64_t value) = 0;
  virtual void report(uint64_t value) = 0;
  // A failure the engine goes on past without returning it, such as a file
  // it could not remove after an earlier error; the front end shows it at
  // once. Sinks that only count ignore it.
  virtual void warn(const Error&) {}
};

// The sink that hears nothing: what stands in for the bytes sink while a
// stream unit has borrowed it.
class NullSink final : public ProgressSink {
 public:
  void finish(uint64_t) override {}
  void update(uint64_t) override {}
  void report(uint64_t) override {}
};

// Orders relative paths by their components: "a/b" < "a-b" < "a0".
struct ComponentLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// What the entry checks found about names that differ only in case or in
// the encoding of their accented letters.
struct CaseIndex {
  // Folders (relative to the output folder) to confirm before `folders`.
  std::vector<std::string> recorded;
  // The first pair noted in which either path holds a byte beyond ASCII.
  std::optional<std::pair<std::string, std::string>> beyond_ascii;
  // Per folder where two paths first differ while folding alike, the first
  // pair noted for it; "" stands for the output folder.
  std::map<std::string, std::pair<std::string, std::string>, ComponentLess> folders;
  bool operator==(const CaseIndex&) const = default;
};

// The entries chosen for a run that extracts only some of them.
struct Selection {
  std::vector<std::string> paths;  // normal form, in the order given, then hard-link targets
  // Every unit of which only some entries were chosen, whole, by its start.
  std::map<uint64_t, Unit> whole_units;
};

// A remark recorded at most once while the run writes files.
class Note {
 public:
  // False when a note was set already (the first one stays).
  bool set(std::string text);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex lock_;
  std::optional<std::string> text_;
};

// The damaged entries of the batch being extracted.
struct DamagedList {
  std::mutex lock;
  std::vector<journal::DamagedEntry> entries;
};

// The hole-punching probe beside the archive, run on first use and then kept.
class PunchProbeSlot {
 public:
  const storage::HolePunchProbe& get(const storage::ArchiveStorage& s, const std::optional<fs::path>& handed_folder);
  // An answer known beforehand; a slot already answered keeps its answer.
  void preset(storage::HolePunchProbe probe);

 private:
  std::once_flag once_;
  storage::HolePunchProbe value_;
};

// An opened archive as the engine sees it. The opening steps build it, the
// session layer adds the selection and the flags and moves it into a run.
struct Session {
  // Where the entry being extracted when the last run stopped stands.
  std::optional<stream::Resume> resume;
  WritersSetting writers;
  // Every unit still to extract, in extraction order: from the end of the
  // archive towards its start.
  std::vector<Unit> units;
  std::optional<Selection> only;
  storage::StoragePtr storage;
  std::shared_ptr<archive::ArchiveReader> reader;
  std::string kind;  // the reader's kind, as a journal records it ("zip", "tar", ...)
  std::shared_ptr<Note> note = std::make_shared<Note>();
  uint64_t data_end = 0;       // the end of the last entry's data
  uint64_t opened_length = 0;  // the archive's length when it was opened
  uint64_t cut_point = 0;      // the length from which the units were kept
  std::shared_ptr<PunchProbeSlot> punch_probe = std::make_shared<PunchProbeSlot>();
  // The folder the probe runs in for an archive handed over open.
  std::optional<fs::path> handed_folder;
  std::shared_ptr<DamagedList> damaged = std::make_shared<DamagedList>();
  CaseIndex case_index;
  // Folders extracted under another name, from the journal.
  std::optional<journal::RenamedFolders> renames;
  bool moved_aside = false;
  bool put_back = false;
  bool skip_damaged = false;
  // Entries of units already committed, when the reader still lists them: at
  // most COMMITTED_SAMPLE, spread over those units, so that a resume can see
  // its earlier work is still where it was written.
  std::vector<UnitEntry> committed_sample;
};

inline constexpr size_t COMMITTED_SAMPLE = 64;

// Everything a front end hands over for one run.
struct ExtractionRun {
  Session session;
  journal::Journal journal;
  journal::Paths paths;
  // The stop flag: the front end sets it, the engine only reads it.
  std::shared_ptr<const std::atomic<bool>> stop;
  std::unique_ptr<ProgressSink> bytes_sink;    // bytes just written (increments), and the run's warnings
  std::unique_ptr<ProgressSink> archive_sink;  // the archive's length after each cut
  uint64_t reserve = 0;                        // free space the run must leave untouched
};

// The run stopped at a stop request; everything committed stays committed.
struct Paused {};
struct Failed {
  Error error;
};
struct Completed {
  std::vector<journal::DamagedEntry> damaged;
  std::vector<std::pair<std::string, std::string>> renames;  // entry path, new name of the archive's copy
  std::optional<std::string> warning;
  std::optional<fs::path> report_path;
};
using RunOutcome = std::variant<Paused, Failed, Completed>;

// ============================================================ errors

// Chain tests, outermost link first.
bool is_disk_full(const Error& err);  // storage full or quota exceeded
bool is_interrupted(const Error& err);
std::optional<Fault> find_decode_failure(const Error& err);
bool is_skipped_damage(const Error& err);
bool is_earlier_failure(const Error& err);
// A full disk under a context composed with values ("writing {}"), as
// opposed to a fixed context (fixed_context) or a typed error.
bool is_disk_full_with_context(const Error& err);
bool is_probe_done(const Error& err);
bool is_password_needed(const Error& err);
const Error* find_io_error(const Error& err);
bool is_unexpected_eof(const Error& err);
bool is_already_exists(const Error& err);

// A context of fixed text over `cause`: is_disk_full_with_context passes it by.
Error fixed_context(Error cause, std::string_view text);

// Whether an error met while an entry's data was read reports damage, and
// which; `entry_check` is the reader's answer for the unit.
std::optional<Fault> classify_io_error(const Error& err, EntryCheck entry_check);

// Builders.
Error disk_full_error(Error err, const fs::path& name);
Error unstable_decode_error(std::string_view unit_label, bool second_clean);
Error archive_read_during_decode_error(const Error& err);
// The storage answered reads with zeros while `label` was decoded. Partial:
// a road that may have committed restart points of it before.
Error read_fault_error(std::string_view label, bool partial);
Error data_damage_error(EntryCheck entry_check, std::string_view text);
Error classify_entry_error(Error err, EntryCheck entry_check, uint64_t remaining, bool trust_tail);

// Within this many bytes of an entry's end a Decode fault counts only when
// the pass trusts the tail.
inline constexpr uint64_t UNTRUSTED_TAIL = 1024;

}  // namespace engine

namespace kestrune::inline engine::writers {

// What a writer's later files fail with after an earlier failure of the
// batch: Earlier for IoKind::None; otherwise an I/O error of that kind
// carrying Earlier, so that a full disk stays visible.
Error kind_to_error(IoKind kind);

}  // namespace writers

namespace kestrune::pack {

// Storage full only; an exceeded quota does not count here.
bool is_disk_full(const Error& err);
// An I/O error carrying the pack writer's Stopped.
bool chain_has_stopped(const Error& err);

}  // namespace pack

namespace kestrune::inline engine {

// ============================================================ opening for extraction

// More than this after the last entry's data is refused.
inline constexpr uint64_t MAX_TAIL = 1'000'000'000;
// Recorded sizes adding up to more than this are damage.
inline constexpr uint64_t MAX_TOTAL_SIZE = uint64_t{1} << 62;
inline constexpr size_t MAX_NAME_BYTES = 255;

// Finds the volume set, opens it, opens the reader, checks layout and entries.
Result<Session> open_for_extraction(const fs::path& path, storage::Access access, std::optional<std::string> password,
                                    std::optional<archive::NameEncoding> encoding,
                                    std::shared_ptr<storage::ReadStats> counters);
inline Result<Session> open_for_extraction(const fs::path& path, bool writable, std::optional<std::string> password,
                                           std::optional<archive::NameEncoding> encoding,
                                           std::shared_ptr<storage::ReadStats> counters) {
  return open_for_extraction(path, writable ? storage::Access::Cut : storage::Access::Look, std::move(password),
                             encoding, std::move(counters));
}
// Opens the reader over a storage, refuses too long a tail, checks layout.
// `counters` null keeps the storage's own block.
Result<Session> open_archive(storage::StoragePtr storage, std::optional<std::string> password,
                             std::optional<archive::NameEncoding> encoding,
                             std::shared_ptr<storage::ReadStats> counters,
                             std::optional<journal::RenamedFolders> renames);
// Checks the reader's view of the archive and builds the Session; units that
// start at or past `cut_at` were extracted already and are left out.
Result<Session> check_layout(storage::StoragePtr storage, archive::OpenedArchive&& opened, uint64_t cut_at,
                             std::optional<journal::RenamedFolders> renames);
// The entry as it is to be written, its path and hard-link target taken
// through the renamed folders; none when nothing changes (use the entry).
std::optional<UnitEntry> renamed_entry(const std::optional<journal::RenamedFolders>& renames, const UnitEntry& entry);
// "opening the archive: {}" over the flattened chain.
Error opening_archive_error(const Error& err);

// ============================================================ entry list checks

Result<CaseIndex> check_entries(const std::vector<Unit>& units);
// The working-file suffix a component of the path ends in (lower case).
std::optional<std::string> find_working_file_name(std::string_view path);
// The target as text, or why a link cannot have it.
Result<std::string> check_link_target(std::optional<std::string_view> target);
inline constexpr size_t MAX_LINK_TARGET = 4095;
// The first leading part of `rel` that is a symbolic link below `base`.
std::optional<std::string> check_parent_chain(const fs::path& base, std::string_view rel);

// The path's components ("" and "." dropped) joined with "/".
std::string normal_path(std::string_view path);

// ============================================================ name collisions

inline constexpr size_t MAX_CASE_FOLDERS = 1000;

Result<void> check_name_collisions(const CaseIndex& index, const fs::path& output);
Result<void> case_sensitivity_of_folders(const fs::path& output, const std::vector<std::string>& folders);
std::vector<std::string> case_folder_list(const CaseIndex& index);
bool same_name_folded(const fs::path& path, std::string_view name);

// ============================================================ selection

Result<std::string> find_entry(std::string_view path);
// Narrows the session in place; nothing changes when it refuses.
Result<void> select_entries(Session& session, const std::vector<std::string>& paths);

// ============================================================ space plan rows

inline constexpr uint64_t ENTRY_ALLOWANCE = 1024;
inline constexpr uint64_t PROGRESSIVE_THRESHOLD = 536870912;  // 512 MiB in one unit
inline constexpr uint64_t STREAM_MARGIN = 0x10100000;         // 257 MiB
inline constexpr uint64_t STREAM_ROUNDING = 4096;

using Int128 = __int128;

struct PlanTotals {
  uint64_t peak = 0;
  Int128 net = 0;
  bool archive_on_destination = false;  // volume_space_on_destination only
  bool operator==(const PlanTotals&) const = default;
};

struct LargestFile {
  uint64_t size = 0;
  uint64_t volumes = 1;
  bool only_file = false;
  bool operator==(const LargestFile&) const = default;
};

// What a stream says of the space it takes when extracted.
struct StreamFigures {
  Int128 peak_excess = 0;
  uint64_t file_bytes = 0;
  uint64_t other_bytes = 0;
  uint64_t restart_gap = 0;
};
// None when the stream's summary carries no space figures.
std::optional<StreamFigures> stream_figures(const stream::ResumableStream& s);
// The decoded bytes the stream's listing found between the restart points a
// run commits at; empty when it kept none.
std::span<const stream::DecodedSpan> listed_spans(const stream::ResumableStream& s);

// Where a unit's single entry lies unchanged or deflated in the archive.
struct DirectRange {
  uint64_t start = 0;
  uint64_t len = 0;
  bool deflate = false;
  std::optional<uint32_t> crc32;
  bool operator==(const DirectRange&) const = default;
};

// Per-unit sums; additions saturate.
struct UnitNeeds {
  uint64_t need_u = 0;     // sizes rounded up to u, plus the allowance, for non-folders
  uint64_t need_4096 = 0;  // the same rounded to 4096, no allowance
  uint64_t bytes = 0;      // plain sizes
};
UnitNeeds unit_needs(const Unit& unit, uint64_t u);

PlanTotals space_plan_rows(Session& session, bool in_place, bool frees_here, uint64_t u);
PlanTotals volume_space_on_destination(Session& session, const fs::path& destination, bool in_place);
std::optional<LargestFile> find_largest_unit(Session& session, uint64_t available, bool frees_here);
bool has_unstreamable_block(Session& session, uint64_t limit, bool frees_here);
uint64_t remaining_bytes(const Session& session);
std::vector<uint64_t> new_folders_per_unit(const std::vector<Unit>& units);
const stream::ResumableStream* stream_for_unit(Session& session, size_t unit, bool frees_here);
std::optional<DirectRange> direct_data_for_unit(Session& session, size_t unit, bool frees_here);

}  // namespace engine

// ============================================================ the run (added with the batch road)
