// The session layer: what the front ends call to turn an archive, a volume set
// or a list of parts into a Session, and what checks the destination,
// computes the space plan and starts an extraction for `extraction::extract`
// (core/session/extraction.hpp), which takes these steps and hands the run
// to engine::run.
//
// Nothing here changes the archive or the destination on a refusal; the only
// writes are the run record, the first journal (start_extraction), the stale
// files a started run left (scan_destination) and the undo of an interrupted
// restore (open).
//
// `session::open` makes a `session::Session` (`New`, `Resumed`, `AllExtracted`,
// or `Finished` when only the run record of a finished extraction is left:
// `extract` then removes it and reports the extraction complete, and a new
// start of an archive of that name simply replaces it) by name, by a `--parts`
// list (kept as the user spelled it; volumes bound and locked) or from a
// journal beside the archive, trusted only when the state folder holds the
// record of starting that run. Before anything is written the entry-path
// checks, the destination scan (names compared in NFC, stale working files of a
// started run removed) and `session::plan_space` (a `SpacePlan` whose sums
// saturate) make every refusal. A resume checks what a fresh run checks: a
// destination that is now a link is refused, and so is one where an entry
// already committed is no longer as the run wrote it (a folder, or a regular
// file of its size, at any depth: `engine::check_extracted`, one rule and one
// message that points to `restore`), looked at for every entry of the units a
// pending cut releases and for a sample of the others
// (`Session::committed_sample`, kept by `check_layout` while the reader still
// lists them; otherwise an empty destination after committed work).
// `session::open` refuses files in the way too (`session::refuse_in_the_way`),
// and the use case makes the pending cut (`engine::complete_pending_cut`, in
// `extraction::settle_before_plan`) once the front end's checks have passed
// and before the space plan, which then counts what the cut frees; the run
// makes it before its first unit when nobody did. At the
// final paths of entries still to extract, a file counts as the stopped run's
// own only when it is a single regular file with the entry's time (to two
// seconds) and size, or no bytes, and `compare_with_archive` finds the
// archive's bytes in it; anything else is refused with the fresh run's words
// unless the journal records a replace policy, which then holds it as at the
// start (recorded in `keep` or `both` before it moves).
// `session::open_and_prove` proves an encrypted archive's password on its
// smallest encrypted unit once every other check has passed (or as soon as the
// archive is read, when an `EntryMatcher` needs its entries), and opens again
// with the next password of its `PasswordSource` after a wrong or missing one;
// `session::open` itself proves nothing.
// `session::start_extraction` makes the last refusals, runs the SFV check
// (remembered on the storage), writes the run record and the first journal and
// returns the parts the use case moves into `engine::ExtractionRun`.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/archive/name_encoding.hpp"
#include "core/base/arith.hpp"
#include "core/base/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/plan.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal.hpp"
#include "core/session/password.hpp"

namespace kestrune::inline session {

namespace fs = std::filesystem;

// The archive is extracted whole already; `text` says so to the user.
struct AllExtracted {
  std::string text;
};
std::string error_text(const AllExtracted&);
std::string error_debug(const AllExtracted&);

// Progress files beside an archive whose run this state folder has no record
// of: a resume and a restore refuse them alike, so a front end offers neither.
struct UnrecordedRun {
  fs::path output;  // where the journal says the entries go
};
std::string error_text(const UnrecordedRun&);
std::string error_debug(const UnrecordedRun&);

// A look at an archive whose restore was interrupted: restore completes it,
// and an extraction resumes after undoing it, so a front end offers both.
struct RestoreInterrupted {};
std::string error_text(const RestoreInterrupted&);
std::string error_debug(const RestoreInterrupted&);

// The default destination of an archive whose name has no ending we know.
inline constexpr std::string_view DEFAULT_FOLDER_SUFFIX = "-extracted";
// The longest destination path of an entry that is still accepted.
inline constexpr size_t MAX_ENTRY_PATH = 4081;
// Above this many bytes the archive's name leaves no room for the progress files.
inline constexpr size_t MAX_ARCHIVE_NAME = 234;
inline constexpr size_t MAX_ARCHIVE_NAME_NO_FOLDERS = 237;
// Keeping the archive asked for one that a run is extracting in place.
inline constexpr std::string_view CANNOT_KEEP =
    "this archive is partially extracted in place, so part of it is already removed and it cannot be kept. Resume "
    "without --keep-archive, or run restore first";
// Keeping the archive asked for one that a run extracts in place but that it
// stopped in before it removed anything.
inline constexpr std::string_view CANNOT_KEEP_UNTOUCHED =
    "this archive's extraction in place stopped before any of the archive was removed, and that extraction goes "
    "on in place. Resume without --keep-archive, or run restore first, which leaves the archive as it is, and then "
    "extract it with --keep-archive";

// ============================================================ opening

// Where the entries go.
struct DestinationChoice {
  enum class Kind : uint8_t {
    Default,  // derived from the archive's name; must not be a link
    Folder,   // given; must not be a link
    AsGiven,  // given; taken as it is
  };
  Kind kind = Kind::Default;
  fs::path folder;
  static DestinationChoice default_folder() { return {}; }
  static DestinationChoice no_link(fs::path p) { return {Kind::Folder, std::move(p)}; }
  static DestinationChoice as_given(fs::path p) { return {Kind::AsGiven, std::move(p)}; }
};

// The other parts of a split set named one by one (the first part is the
// archive itself); empty means the set is found by name.
struct GivenParts {
  std::vector<fs::path> paths;
  bool keep = false;  // no identification; the storage is kept
  // A new extraction is refused at once when the archive must be kept
  // whole; a stream reader may then stop at a reason its layout gives.
  bool stop_at_keep_reason = false;
};

// An opened archive: a new extraction with its destination, a resumed one
// with its journal, only a journal whose entries are all extracted, or only
// the run record of an extraction that finished. Moved from step to step,
// never copied.
struct Session {
  struct New {
    engine::Session archive;
    fs::path destination;
  };
  struct Resumed {
    engine::Session archive;
    journal::Journal journal;
    std::shared_ptr<const storage::SavedTail> tail;
  };
  struct AllExtracted {
    journal::Journal journal;
  };
  // The archive and every file beside it are gone; the record is left.
  struct Finished {
    fs::path output;   // where the record says the entries went
    fs::path archive;  // the archive the record is kept under
    bool kept = false;
    // The run went past damaged entries (`damaged_entries`, none in records
    // written before they were kept); their list was saved at `report`.
    bool damaged = false;
    std::optional<fs::path> report;
    bool selection = false;  // only the entries chosen were extracted
    std::vector<journal::DamagedEntry> damaged_entries;
  };
  std::variant<New, Resumed, AllExtracted, Finished> form;
  // The password that opened it, proven on an encrypted archive.
  std::optional<std::string> password = std::nullopt;

  bool is_new() const { return std::holds_alternative<New>(form); }
  bool is_all_extracted() const { return std::holds_alternative<AllExtracted>(form); }
  // The opened archive of a new or resumed session; null otherwise.
  engine::Session* archive();
  // Each form, or null when the session is of another.
  New* as_new() { return std::get_if<New>(&form); }
  Resumed* as_resumed() { return std::get_if<Resumed>(&form); }
  const Resumed* as_resumed() const { return std::get_if<Resumed>(&form); }
  const AllExtracted* as_all_extracted() const { return std::get_if<AllExtracted>(&form); }
  const Finished* as_finished() const { return std::get_if<Finished>(&form); }
  // The journal of a resumed run or of one whose entries are all extracted;
  // null otherwise.
  const journal::Journal* run_journal() const;
};

struct Resolved {
  fs::path archive;  // absolute path of the set's first volume
  journal::Paths paths;
};

inline constexpr std::string_view PACKING_SUFFIX = ".kestrune-packing";

// The first step of every front end: the absolute first volume and its Paths.
Result<Resolved> resolve_archive_path(const fs::path& given);

// The path made absolute against the current folder without resolving links;
// an empty path fails with "cannot make an empty path absolute".
Result<fs::path> make_absolute(const fs::path& path);

// A selection made from the archive's own entries (the command line's
// patterns), once its password is proven.
class EntryMatcher {
 public:
  virtual ~EntryMatcher() = default;
  // The entries a new extraction takes.
  virtual Result<std::vector<std::string>> choose(const engine::Session& archive) = 0;
  // A resumed one extracts what its journal selected: the matcher may only agree.
  virtual Result<void> agree(const journal::Journal& journal, const engine::Session& archive) = 0;
};

// What `open` is asked for, given with designated initializers.
struct OpenOptions {
  fs::path archive;  // the set's first volume, absolute
  journal::Paths paths;
  DestinationChoice destination;
  std::optional<std::vector<std::string>> selection;
  // To extract (the archive opened to be cut, the journal's refusals asked),
  // not only to list or test.
  bool for_extraction = false;
  // Tried and proven, asked again while wrong or missing.
  PasswordSource password;
  std::optional<archive::NameEncoding> name_encoding;
  GivenParts given_parts;
  std::shared_ptr<storage::ReadStats> archive_state;
  // A pack whose sources were removed is put back from the archive.
  bool for_pack_restore = false;
  // Instead of `selection`: the entries matched once the archive is open.
  EntryMatcher* matcher = nullptr;
};

// One opening with the password given (`password.given`); the password is not
// proven here, and every error comes back unchanged.
Result<Session> open(OpenOptions request);
// What the front ends call: `open`, the password proven on the smallest
// encrypted unit, and the archive opened again with the source's next password
// after a wrong or missing one.
Result<Session> open_and_prove(OpenOptions request);

// The password loop of `open_and_prove`, for an opening made another way (restore, the
// window's re-binding of picked volumes): `attempt` works with one password
// and calls `prove` on the archive it opened. Gives the password that served.
using PasswordProof = std::function<Result<void>(engine::Session&)>;
using PasswordAttempt =
    std::function<Result<void>(const std::optional<std::string>& password, const PasswordProof& prove)>;
Result<std::optional<std::string>> try_passwords(const PasswordSource& source, const PasswordAttempt& attempt);
Result<Session> open_for_pack_restore(const fs::path& archive, const journal::Paths& paths,
                                      const DestinationChoice& destination,
                                      std::shared_ptr<storage::ReadStats> archive_state);

// A resumed run whose volumes the user picked elsewhere: `checked` is the
// journal of the stopped run's `to_rebind` (`extraction::stopped_run`). The recorded volumes whose
// data the run still needs and that are gone are replaced by the picked ones
// of the same name; the archive is reopened from them without writing, the
// password proven, and the paths checked against the journal's output as a
// resume checks them. None when no picked volume replaced a recorded one.
// `prove` proves the password, as `try_passwords` hands it to an attempt.
Result<std::optional<Session>> open_rebound(journal::Checked checked, const std::vector<fs::path>& picked,
                                            std::optional<std::string> password,
                                            std::shared_ptr<storage::ReadStats> archive_state,
                                            const PasswordProof& prove);

// The archive an extraction with --keep-archive left as it was, opened anew
// for a test; none for a session of any other journal.
std::optional<Result<engine::Session>> reopen_kept_whole(const Session& s, const std::optional<std::string>& password);

// An open that ran out of data without naming a volume that is missing,
// moved or not found.
bool ran_out_of_data(const Error& failure);

// "game.7z.001 (+2 more parts)", or the first volume's file name alone.
std::string display_name(const engine::Session& archive);

// The record of a finished extraction, when only it is left: the journal and
// its side files are gone (the record is removed last), the folder the record
// names is there, and the archive is gone, or is kept and is still the one the
// record sampled. A split ZIP named by its last part once its first part is
// gone is found under the first part, as its run recorded it. Opening for an
// extraction asks more of it: it answers only the request that made it.
std::optional<Session::Finished> finished_record(const fs::path& archive, const journal::Paths& paths);

// Why --keep-archive cannot keep the archive of this journal's run: one that
// extracts it in place, whether it has cut part of it yet or not; none for a
// run that keeps it or is done, with only its clean-up left.
std::optional<Error> keep_refusal(const journal::Journal& j);

// The refusal a resume or a restore of the journal's run gives when this
// state folder holds no record of starting it (an `UnrecordedRun`); nothing
// when it holds one. `archive` is the set's first volume, absolute.
Result<void> check_run_recorded(const journal::Journal& j, const fs::path& archive);

// "CP437", "CP932 (Shift-JIS)", ...
std::string_view shown_encoding_name(archive::NameEncoding e);

// Whether the progress files are where a later run looks for them: beside
// the set's first volume.
bool progress_files_beside(const journal::Paths& paths);

// The journal's own words for what it records, for the front ends' reports.
std::string_view format_name(const journal::Journal& j);
std::string_view damage_reason_name(journal::DamageReason why);
std::string damaged_entry_line(const journal::DamagedEntry& entry);

// ============================================================ volume sets named on the command line

struct SplitFirstPart {
  fs::path first;
  std::vector<fs::path> others;  // in the order given
};
Result<SplitFirstPart> find_split_first_part(const std::vector<fs::path>& given);

// A numbered set whose data ran out while the piece after the last one found
// is absent: that piece is named, not the reader's own advice for an archive
// cut short. None for any other failure, or with the archive's journal there.
std::optional<Error> missing_later_piece(const Error& failure, const fs::path& first, const journal::Paths& paths);

// For the nested extraction: the first volume of the set that a written file
// begins, when the whole set was written and no run is under way on it.
std::optional<fs::path> find_volume_set(const fs::path& written_file, const std::set<fs::path>& written);
bool volume_set_was_written(const fs::path& first_volume, const std::set<fs::path>& written);

// ============================================================ entry paths against the destination

Result<Session> check_entry_paths(engine::Session archive, const journal::Paths& paths,
                                  const DestinationChoice& destination,
                                  const std::optional<std::vector<std::string>>& selection, bool for_extraction);
fs::path folder_name_for(const fs::path& archive);
Result<void> check_not_onto_archive(const engine::Session& archive, const fs::path& destination);
Result<void> refuse_paths_through_links(const archive::UnitTable& units, const fs::path& destination);

// ============================================================ destination scan

struct ScanResult {
  std::vector<fs::path> differing;   // relative to the destination
  std::vector<fs::path> uncompared;  // relative to the destination
  // Without a reader: what stands at the final paths of entries still to
  // extract that the stopped run did not leave there (relative). While it is
  // not empty the scan removes nothing.
  std::vector<fs::path> in_the_way;
};

// The resumed road's scan of the journal's output folder. What stands in the
// way of an entry still to extract and was not left by the stopped run is
// refused as a fresh run refuses it, unless the journal records a replace
// policy, which then settles it as it settled the files there at the start.
Result<void> check_destination(engine::Session& archive, journal::Journal& journal, const journal::Paths& paths);
// Destination files that entries would land on (relative paths, as the
// archive records them), refused when they could not be moved aside.
Result<std::vector<fs::path>> find_existing_files(const engine::Session& archive, const fs::path& destination);

// ============================================================ space plan

struct LargestUnit {
  uint64_t size = 0;
  uint64_t parts = 1;
  bool whole_archive = false;
  bool operator==(const LargestUnit&) const = default;
};

struct SpacePlan {
  uint64_t available = 0;
  uint64_t required = 0;
  uint64_t reserve = 0;
  uint64_t available_after = 0;
  uint64_t standard_need = 0;
  uint64_t in_place_need = 0;
  std::optional<LargestUnit> largest_unit;
  bool fits = false;
  bool keep_archive = false;
  bool other_mode_possible = false;
  bool on_destination_drive = false;
  bool solid_block_too_large = false;
  bool stream_kept_whole = false;
  // Why this archive can only be extracted while keeping it, when it can.
  std::optional<std::string> in_place_refusal;
  bool operator==(const SpacePlan&) const = default;
};

// `have` at least `need` plus `reserve`, the sum saturating.
bool fits_within(uint64_t have, uint64_t need, uint64_t reserve);
// What the plan asks beyond what is available, the reserve included.
uint64_t shortfall(const SpacePlan& plan);

Result<SpacePlan> plan_space(engine::Session& archive, const fs::path& destination, bool resuming, uint64_t reserve,
                             bool keep_archive);
// The plan of a fresh extraction of only `selection` (paths as the archive
// lists them), as one opened with that selection plans it: the archive kept.
// Planned on a narrowed copy, so `archive` still plans as a whole.
Result<SpacePlan> plan_selection(const engine::Session& archive, const std::vector<std::string>& selection,
                                 const fs::path& destination, uint64_t reserve);
Result<void> check_destination_folder(const fs::path& destination, bool resuming);

// ============================================================ starting an extraction

// Which existing files the skip-existing and keep-both policies apply to; the
// others are replaced. Giving a policy is what allows existing files.
struct ReplacePolicy {
  std::vector<fs::path> keep;
  std::vector<fs::path> both;
};

struct StartRequest {
  bool keep_archive = false;
  std::optional<ReplacePolicy> replace;
  bool in_use_folder = false;
  bool leave_archive = false;
  std::vector<fs::path> nested_files;  // noted in the run record (core/session/nested.hpp)
};

// What engine::run needs besides the stop flag, the sinks and the reserve.
struct Started {
  engine::Session archive;
  journal::Journal journal;
  journal::Paths paths;
  fs::path destination;
};

// Journals and run records hold paths as UTF-8: the first of `recorded`
// with a name that is not refuses the `task` ("extraction", "pack") before
// anything changes, naming the path up to that name.
Result<void> refuse_unrecordable_paths(const std::vector<fs::path>& recorded, std::string_view task);
// The same for the archive's volumes and the destination of an extraction.
Result<void> refuse_unrecordable_extraction(const storage::ArchiveStorage& s, const journal::Paths& paths,
                                            const fs::path& destination);
Result<Started> start_extraction(engine::Session archive, const journal::Paths& paths, fs::path destination,
                                 const StartRequest& request);
Result<Started> start_extraction_in_use_folder(engine::Session archive, const journal::Paths& paths,
                                               fs::path destination, bool opened_for_folder_in_use);

// Runs a started extraction to its end with nothing shown: no progress, only
// the stop flag and the reserve (the desktop program's copy of one entry).
engine::RunOutcome run_unseen(Started started, std::shared_ptr<const std::atomic<bool>> stop, uint64_t reserve);

// "{} already exists" or "{} and {} other {} already exist".
std::string existing_files_text(const fs::path& destination, const std::vector<fs::path>& existing);

}  // namespace kestrune::inline session
