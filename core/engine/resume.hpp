// What the engine answers about an archive before a run changes anything:
// why it must be kept whole, reopening it from its journal to continue, what
// earlier attempts left at the output paths, and where its large units could
// be resumed. The password probe is in probe.hpp, verify first and the
// comparison with the destination in verify.hpp.
//
// `engine::check_kept_volumes` reopens an archive from its journal and, only
// when writable, first proves it is the archive the journal left: no other hard
// link (unless it is kept), the spans its run record sampled at the start
// (`engine::sample_content`: ever longer prefixes of its first bytes, then 33
// spans spread to its last) unchanged wherever it must still hold them (below
// the cut, outside the range behind a restart point), a cut still due at
// `committed_len` at the start of an entry of the archive's own listing with
// entries left below it, and a restart point inside the next entry, and, when
// the journal keeps a `listing`, the same sum of the marks of the units left.
// It changes nothing: a cut back to `committed_len` and a punch behind the
// restart point that a crash between the journal's save and the cut left undone
// go into the `Session`'s `pending` with the entries the cut releases, for the
// caller to make after its own checks (the session's resume, restore, or else
// the run before its first unit). A run record written before samples were
// taken holds none, and none are compared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/archive/reader.hpp"
#include "core/base/errors.hpp"
#include "core/base/json.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal_record.hpp"

namespace kestrune::inline records::journal {
struct Handover;
}

namespace kestrune::inline engine {

namespace fs = std::filesystem;

// ============================================================ kept archives and reopening

// Why the archive must be kept whole instead of cut, or none.
std::optional<std::string> keep_reason(const Session& session);

// Reopens the archive a journal describes so its extraction can go on (or be
// put back): the kept volumes proven against their samples, the storage and
// the reader reopened, the committed units dropped, the journal's state
// carried into the Session. Nothing changes unless `writable`, and then only
// last, once the archive proved to be the one the journal left: a cut the
// journal committed that a crash left undone, and the punch behind a restart
// point, are left in the Session's `pending` for the caller to make once its
// own checks have passed (complete_pending_cut).
// `whole`: every unit is kept and the resume point ignored (restore).
// `handed`: the descriptors of an archive handed over open, or null.
Result<Session> check_kept_volumes(const journal::Journal& journal, std::shared_ptr<const storage::SavedTail> tail,
                                   bool writable, std::optional<std::string> password,
                                   std::shared_ptr<storage::ReadStats> counters, bool whole,
                                   const journal::Handover* handed = nullptr);
// Makes the cut and the punch a resume found committed but undone
// (`Session::pending`); nothing when there is none.
Result<void> complete_pending_cut(Session& session);

// `path` equals `base` or lies below it, compared component by component.
bool equal_or_below(std::string_view path, std::string_view base);

// Who asks whether extracted entries are still in place: the advice differs.
enum class ExtractedCheck : uint8_t { Resume, Restore };
// Refuses unless every entry given stands in the journal's output folder as
// the extraction wrote it: a folder as a folder, a file as a regular file of
// its size. Links are made last, and entries set aside as damaged or not
// selected are never there, so those are passed over.
Result<void> check_extracted(const std::vector<UnitEntry>& entries, const journal::Journal& j, ExtractedCheck who);
// Whether every entry of the archive (narrowed to its selection) stands in
// `output` as `check_extracted` asks, but those at or below `set_aside`
// (the damaged entries a run went past).
bool holds_extracted(const Session& archive, const fs::path& output,
                     const std::vector<journal::DamagedEntry>& set_aside);

// Restore's precondition for an extraction that kept its archive.
Result<Session> check_kept_archive(const journal::Journal& journal, std::shared_ptr<const storage::SavedTail> tail,
                                   std::optional<std::string> password, const journal::Handover* handed = nullptr);

// Spans of an archive whose extraction starts, kept in its run record: its
// first CONTENT_PREFIX, 2 CONTENT_PREFIX, ... bytes below CONTENT_SPAN, then
// up to CONTENT_SAMPLES spans of CONTENT_SPAN bytes spread evenly from its
// first bytes to its last. A resume compares those that lie in bytes it must
// still hold as they were before it changes anything. Each span is what two
// reads in a row agree on, at the start and at the resume alike.
inline constexpr uint64_t CONTENT_PREFIX = 32;
inline constexpr uint64_t CONTENT_SPAN = 4096;
inline constexpr uint64_t CONTENT_SAMPLES = 33;
Result<std::vector<json::Sample>> sample_content(const storage::ArchiveStorage& s);
// Whether the archive at `path`, opened only to read, gives exactly these
// samples again: it is the archive they were taken of, unchanged.
bool holds_sampled_content(const fs::path& path, const std::vector<json::Sample>& samples);

// ============================================================ the archive's listing

// A mark of each unit still to extract, in the session's order. It is made of
// what the reader lists of the unit (its start, and each entry's kind, size
// and path, unless the unit is a stream a resume may continue inside, which
// lists only the entries from there on: a compressed tar, a 7z block) and of
// the archive's bytes that no road frees while the unit is extracted: up to
// UNIT_EDGE bytes of the header before a unit's own data, where ZIP and RAR
// keep each entry's data CRC, or the first and last UNIT_EDGE bytes of a unit
// that is decoded whole, or the last STREAM_TRAILER bytes of a compressed
// stream (gzip's CRC and length). The journal keeps the sum of the marks of
// the units left (`listing`) and a resume compares it: another version of the
// archive under the same name lists the same names and sizes, but not the
// same marks. Its bytes are what two reads in a row agree on: one wrong read
// kept in the journal would refuse every later run. A resume reads once, and
// again so only where the sum differs.
inline constexpr uint64_t UNIT_EDGE = 512;
inline constexpr uint64_t STREAM_TRAILER = 8;
Result<std::vector<uint64_t>> unit_marks(const Session& session);
// The sum of marks, wrapping around.
uint64_t sum_of_marks(const std::vector<uint64_t>& marks, size_t from = 0, size_t to = SIZE_MAX);

// ============================================================ output paths

struct OutputPath {
  fs::path path;      // full
  uint64_t size = 0;  // as the file's status gives it
  bool operator==(const OutputPath&) const = default;
};

// Whatever stands at the final path of an entry still to extract, any kind of
// file, as a look-up that does not follow links found it.
struct FoundAtFinal {
  EntryView entry;    // viewed in the session's units
  fs::path path;      // full
  uint32_t mode = 0;  // type and permission bits
  uint64_t links = 0;
  platform::FileState state;
};

// What earlier attempts left at the output paths that a run replaces or
// removes: working files, saved damaged copies and, unless the destination is
// shared, the extracted files themselves. Nothing while a replace policy has
// yet to move the files in the way aside. With `at_final`, what stands at the
// final paths goes there instead, for the caller to tell the run's own files
// from the user's.
std::vector<OutputPath> collect_output_paths(const Session& session, const fs::path& destination, bool skip_resumed,
                                             std::vector<FoundAtFinal>* at_final = nullptr);
// The entry whose partial file the resume point continues (the first entry of
// its unit, when space measures count that file), viewed in the session's
// units; none when there is none.
std::optional<EntryView> resumed_entry(const Session& session);
// Space the partial file of the resumed entry takes beyond what is recorded as written.
uint64_t current_part_paths(const Session& session, const fs::path& destination);
// Refuses a resume inside an entry whose file in `destination` (the working
// file, or the file finished at its final name) is gone or holds fewer bytes
// than the resume point records, or (with `verify`, where the journal holds
// their CRC) whose bytes written so far changed: the run could not complete
// it, so nothing of the archive may be released for it. Made before any
// pending cut.
Result<void> check_resumed_working_file(const Session& session, const fs::path& destination, bool verify);

// ============================================================ restart points

inline constexpr uint64_t RESTART_ANALYSIS_MIN_SIZE = 536870912;  // 512 MiB
inline constexpr uint64_t RESTART_ANALYSIS_BUDGET = 4194304;

// The callback object a reader's restart-point search asks whether to stop.
class RestartPointCallback {
 public:
  enum class Mode { Counting, Forwarding };
  // Counting: stops once `limit` calls were made. Forwarding: asks `caller`.
  RestartPointCallback(Mode mode, uint64_t limit, std::function<bool()> caller)
      : mode_(mode), limit_(limit), caller_(std::move(caller)) {}
  bool operator()();
  uint64_t calls() const { return calls_; }

 private:
  Mode mode_;
  uint64_t limit_;
  uint64_t calls_ = 0;
  std::function<bool()> caller_;
};

struct RestartAnalysis {
  uint64_t unit_start = 0;
  std::unique_ptr<archive::RestartReport> report;
};
// The reader's analysis of every unit of at least `min_size` bytes, in archive
// order; units the reader does not analyse are left out.
std::vector<RestartAnalysis> analyse_restart_points(const Session& session, uint64_t min_size,
                                                    std::function<bool()> stop);

// Why --skip-damaged cannot apply to this archive, or none.
std::optional<std::string> skip_damaged_refusal(const Session& session);
// Whether some unit holds two or more entries with data.
bool has_solid_block(const Session& session);

// The selection's own version of unit i, when it keeps one.
const Unit* whole_unit(const Session& session, size_t i);
// That version when there is one, else the unit.
Unit unit_to_decode(const Session& session, size_t i);

}  // namespace kestrune::inline engine
