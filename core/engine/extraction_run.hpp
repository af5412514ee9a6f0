// The records one extraction is built from, handed and gives back: the
// Session an opened archive becomes, the ExtractionRun its caller hands to
// run(), its RunOutcome, and the progress sinks the engine reports to. The
// few member functions of Note, PunchProbeSlot and ComponentLess are in
// open.cpp, which builds the Session.
//
// The unit records (Unit, UnitEntry, EntryKind, Time) live in
// core/archive/unit.hpp, which the reader interfaces include.
//
// The extraction use case (and the put-back and the preview) hands
// `engine::run` an `ExtractionRun` (a `Session`, the journal,
// its paths, the stop flag, two `ProgressSink`s, the reserve) and gets a
// `RunOutcome` (paused, failed, completed).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/archive/kind.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/stream.hpp"
#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"
#include "core/records/journal_paths.hpp"
#include "core/records/journal_record.hpp"

namespace kestrune::inline engine {

namespace fs = std::filesystem;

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
  // Bytes told earlier whose file is gone again before its commit (a batch
  // dropped to be done again, or to pause): a count of bytes done takes
  // them back. Other sinks ignore it.
  virtual void withdraw(uint64_t) {}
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
  // Removes the probe file the probe could not remove; its path when it is
  // still there.
  std::optional<fs::path> remove_leftover();

 private:
  std::once_flag once_;
  std::atomic<bool> answered_{false};
  storage::HolePunchProbe value_;
};

// A cut and a punch a journal committed that a crash left undone, and the
// entries of the units the cut releases.
struct PendingCut {
  std::optional<uint64_t> cut_to;
  std::pair<uint64_t, uint64_t> punch;  // empty when first >= second
  std::vector<UnitEntry> released;
};

// An opened archive as the engine sees it. The opening steps build it, the
// session layer adds the selection and the flags and moves it into a run.
struct Session {
  // Where the entry being extracted when the last run stopped stands.
  std::optional<stream::Resume> resume;
  WritersSetting writers;
  // Every unit still to extract, in extraction order: from the end of the
  // archive towards its start.
  UnitTable units;
  std::optional<Selection> only;
  storage::StoragePtr storage;
  std::shared_ptr<archive::ArchiveReader> reader;
  archive::Kind kind = archive::Kind::Zip;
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
  // The entries the journal records as gone past damaged: what decoded of
  // them (NAME.damaged) is that run's output, never a stale working file.
  std::vector<std::string> recorded_damaged;
  // Entries of units already committed, when the reader still lists them: at
  // most COMMITTED_SAMPLE, spread over those units, so that a resume can see
  // its earlier work is still where it was written.
  std::vector<UnitEntry> committed_sample;
  // What a resume found committed in the journal but not yet done to the
  // archive (a crash came between the journal's save and the cut): made by
  // the run, or by restore, once every check before it has passed.
  PendingCut pending;
  // The mark of each unit (unit_marks), when the journal keeps the listing's.
  std::vector<uint64_t> marks;

  // The archive's whole length over its volumes, as opened; 0 without them.
  uint64_t archive_length() const {
    if (!storage || !storage->volumes || storage->volumes->empty()) return 0;
    const storage::VolumeRow& last = storage->volumes->back();
    return last.start + last.length;
  }
  // The entries of every unit still to extract.
  uint64_t entry_count() const {
    uint64_t n = 0;
    for (size_t i = 0; i < units.size(); ++i) n += units.entry_count(i);
    return n;
  }
};

inline constexpr size_t COMMITTED_SAMPLE = 64;

// Everything the caller hands over for one run.
struct ExtractionRun {
  Session session;
  journal::Journal journal;
  journal::Paths paths;
  // The stop flag: the caller sets it, the engine only reads it.
  std::shared_ptr<const std::atomic<bool>> stop;
  std::unique_ptr<ProgressSink> bytes_sink;    // bytes just written (increments), and the run's warnings
  std::unique_ptr<ProgressSink> archive_sink;  // the archive's length after each cut
  uint64_t reserve = 0;                        // free space the run must leave untouched
  // Set by the engine while a batch is being committed, which a stop then
  // lets finish; a stop at any other time drops the batch in flight. May be null.
  std::shared_ptr<std::atomic<bool>> committing;
  // What the resume's space plan asks beyond the free space, given the
  // session as the resume opens it: a stop for room asks no less. May be empty.
  std::function<uint64_t(Session&)> resume_shortfall;
};

// The run stopped at a stop request; everything committed stays committed.
// What the pause kept, for the front ends to say: a pause must not claim
// progress that was not saved.
struct Paused {
  bool saved = false;  // this run saved some of its progress (a commit or a restart point)
  bool redo = false;   // what was being extracted when the stop came was not saved: a resume does it again
};
struct Failed {
  Error error;
  // The journal holds no committed work, this run's or an earlier one's:
  // nothing is extracted and the archive is as it was.
  bool nothing_saved = false;
};
struct Completed {
  std::vector<journal::DamagedEntry> damaged;
  std::vector<std::pair<std::string, std::string>> renames;  // entry path, new name of the archive's copy
  std::optional<std::string> warning;
  std::optional<fs::path> report_path;
};
using RunOutcome = std::variant<Paused, Failed, Completed>;

}  // namespace kestrune::inline engine
