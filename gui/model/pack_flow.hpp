// The main window's pack flow without the window: a folder's pack state read
// on a worker, a pack (keeping or removing the folder's files, or continuing
// an interrupted one) and a putting back each on a worker of its own, and the
// transitions of the flow's state as plain functions over `PackFlow`. The
// controller keeps one PackFlow, calls these from its handlers and sets the
// window from what they return. Workers report only through ui_post. QtCore only.
//
// The main window's pack flow without the window. `work::pack_state` gives a
// folder's `FolderPackState` (named apart from the window's `pack_state`
// record); `interrupted_pack` is the removal check's own outcome (a journal of
// this folder to continue), never `removal_possible`, and the plain plan is
// made even when the removal check passes, so a folder that could be emptied
// can still be packed keeping it. The engine's check has no refusal with
// figures: a check that passes with too little room for its first batch counts
// as one. `PackFlow` holds what `MainApp` keeps of the flow (`PackStep` 0-9,
// `PackShared`, the generation, `quit_after`, `reserve`, `launch` — detached
// threads unless a test holds the body); the `pack_flow::` functions are the
// handlers' logic and return what the controller must still do with the window
// (`PackButton`, `AfterResult`, `BackAction`). Workers (`work::pack_job`,
// `work::put_back_job`, the reading) post through `ui_post` to a `deliver`
// callback of the controller's; every pack is deflate level 6.
// A default archive name taken by a file that is no pack of ours
// (`name_taken`) is no dead end: the view says so in its own words as its
// `plan_error` and keeps "Save as" and Browse… for another name.
// `pack_flow::display` is the one conversion to `PackDisplay`: the reading's
// failure is `plan_error` (state 1 with no state known), a pack's
// `failure_text` (state 7), the size line is empty while a putting back is
// pending. For a pack that removes files, while a written batch is read back
// and its files removed (`PackShared::settling`, from the engine's
// `settling`), the bar and figures follow that, and `pause_text` says what a
// pause costs now, what it waits for, what it kept and dropped, or that it
// came after the last removal (`paused_too_late`). Its bar is one measure
// over the run (each byte half when written, half as its batch is read back
// and removed), so it never goes back from a batch's removal to the next
// batch or to the pause after it. Once the files are put back the state is
// read again with the result, so the header tells the folder as it now is.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/errors.hpp"
#include "core/pack/journal_records.hpp"
#include "gui/model/display.hpp"

namespace kestrune::gui::inline model {

namespace fs = std::filesystem;

// What a folder's pack would be, as the pack view shows it before a pack.
struct FolderPackState {
  fs::path archive;
  Need keep_need = std::string();     // the plain pack's need, or why there is none
  Need removal_need = std::string();  // the removing pack's need, or why there is none
  uint64_t file_count = 0, total_size = 0, available = 0;
  uint64_t reserve = 0;
  pack::journal::FolderId folder_id;
  bool removal_possible = false;
  bool restore_pending = false;   // the journal beside the archive is putting this folder's files back
  bool interrupted_pack = false;  // the removing pack would continue one of this folder
  bool nothing_packed = false;    // ... and its journal records no file: every file is still in the folder
  // The archive's name is taken by a file that is no pack of ours, which a
  // pack never replaces: nothing else is known until another name is chosen.
  bool name_taken = false;
};

// The running pack's counters, shared with its worker.
struct PackShared {
  std::atomic<uint64_t> done{0};
  // A pack that removes files: `done` as its last commit left it, and
  // whether the archive holds any file of it.
  std::atomic<uint64_t> kept{0};
  std::atomic<bool> packed{false};
  std::atomic<uint64_t> total{0};  // written once, before the engine starts; 0 while putting back
  std::atomic<bool> stop{false};
  // A written batch being read back, then its files removed: `settled` of
  // its 2 × `batch` steps (each entry read back, then each removed), one
  // counter so that a look never takes one step's count for the other's;
  // `settling` is false while a batch is written.
  std::atomic<bool> settling{false};
  std::atomic<uint64_t> settled{0}, batch{0};
  std::atomic<uint64_t> dropped{0};  // bytes written of the batch a pause dropped
};

enum class PackMode : uint8_t { Keep = 0, Remove = 1, Continue = 2 };

// The flow's states; Packing, Pausing and PuttingBack count as a pack in progress.
enum class PackStep : uint8_t {
  Reading = 0,
  Ready = 1,
  Packing = 2,
  Pausing = 3,
  Paused = 4,
  Cancelled = 5,
  Packed = 6,
  Failed = 7,
  PuttingBack = 8,
  PutBack = 9
};
bool pack_busy(PackStep step);

struct PackResult {
  enum class Code : uint8_t {
    KeptDone = 0,
    RemovedDone = 1,
    RemovalPaused = 2,
    KeptStopped = 3,
    NoSpace = 4,
    PutBackDone = 5,
    NothingToContinue = 6,
    FolderChanged = 7,
    PackGone = 8,
    PutBackPaused = 9,
    Failed = 10
  };
  Code code = Code::Failed;
  uint64_t count = 0;                    // files left (1), files changed (5)
  std::optional<FolderPackState> state;  // read again (4, 5)
  std::string error;                     // the failure's sentence (10)
  bool folder_removed = false;           // the emptied folder went too (1)
};

// A pack-state reading: the state, or the sentence of its failure.
using PackReading = std::variant<FolderPackState, std::string>;

// Runs a worker's body; the default starts a detached thread.
using PackLaunch = std::function<void(std::function<void()>)>;
void detached(std::function<void()> body);

// What the pack flow keeps between handlers.
struct PackFlow {
  std::optional<fs::path> folder;
  std::optional<fs::path> output;  // chosen with "Save as"
  PackStep step = PackStep::Reading;
  bool removes_files = false;
  std::optional<FolderPackState> info;
  std::string error;  // of the reading, or of a pack that ended Failed
  uint64_t generation = 0;
  std::shared_ptr<PackShared> shared = std::make_shared<PackShared>();
  uint64_t files_left = 0;
  bool folder_removed = false;
  uint64_t files_changed = 0;
  // Put back from a pack that had removed no file: the files never left the folder.
  bool nothing_to_put_back = false;
  // The pack ended complete while its pause waited for the last batch's removal.
  bool paused_too_late = false;
  bool quit_after = false;
  uint64_t reserve = 0;
  PackLaunch launch = detached;
};

namespace work {

// The folder's pack state for the pack view; every pack at deflate level 6.
Result<FolderPackState> pack_state(const fs::path& folder, const std::optional<fs::path>& output, uint64_t reserve);
// The error with its causes as one sentence.
std::string error_sentence(const Error& error);

// The worker bodies, run on their thread; `shared` hears their progress.
PackResult pack_job(const fs::path& folder, const fs::path& archive, PackMode mode,
                    const pack::journal::FolderId& folder_id, uint64_t reserve, PackShared& shared);
PackResult put_back_job(const fs::path& archive, const fs::path& folder, const pack::journal::FolderId& folder_id,
                        uint64_t reserve, const std::shared_ptr<PackShared>& shared);

}  // namespace work

namespace pack_flow {

// The save dialog's answer as the archive's path: ".zip" added unless the
// name's extension is zip in any case.
fs::path zip_named(const fs::path& answer);

// The reading of the state: a new generation, the known state forgotten, and
// a worker whose result reaches `deliver` on the UI thread with its
// generation. Nothing happens without a folder.
using DeliverReading = std::function<void(PackReading, uint64_t)>;
void read_state(PackFlow& flow, DeliverReading deliver);
// Takes a reading of the current generation; false (nothing changed) for a stale one.
bool take_reading(PackFlow& flow, PackReading reading, uint64_t generation);
// A new reserve (the settings' "Reserved space"): the flow keeps it, and a
// state shown before a pack, or being read, is read again with it, so that
// its plan and its Pack button follow; true when it is read again.
bool reserve_changed(PackFlow& flow, uint64_t reserve, DeliverReading deliver);

// The pack view opened for a folder: no archive chosen yet, and its state read.
void open_folder(PackFlow& flow, const fs::path& folder, DeliverReading deliver);
// A save dialog's answer, taken only in Ready: the archive chosen and the
// state read again for it; false when ignored.
bool choose_output(PackFlow& flow, const fs::path& answer, DeliverReading deliver);
// The archive a save dialog's answer names when a file is already there that
// a pack would not go on with (none of ours stopped beside it): a pack never
// replaces a file, so another name is to be asked for.
std::optional<fs::path> taken_output(const fs::path& answer);

// What the pack button does: nothing unless the need fits with the reserve in Ready.
enum class PackButton : uint8_t { Nothing, AskConfirmation, StartKeeping };
PackButton pack_button(const PackFlow& flow, bool remove_chosen);
// Whether the typed text is exactly the folder's last name.
bool confirms_name(const PackFlow& flow, std::string_view typed);

// Starts a pack or a putting back; false when it is refused. `deliver` takes
// the worker's result on the UI thread.
using DeliverResult = std::function<void(PackResult)>;
bool start_pack(PackFlow& flow, PackMode mode, bool runner_busy, DeliverResult deliver);
bool put_files_back(PackFlow& flow, bool runner_busy, DeliverResult deliver);

// What the controller does after a result, besides stopping the pack timer:
// show the error message (when any), untick "remove files" and read the state
// again, refresh the view, end the event loop.
struct AfterResult {
  std::optional<std::string> error_message;
  bool read_again = false;
  bool refresh = false;
  bool quit = false;
};
AfterResult take_result(PackFlow& flow, PackResult result);

// "Pause": the stop flag, and Pausing for a pack that removes files; true when the view must be refreshed.
bool pause(PackFlow& flow);
// Quit while a pack is in progress: the pack stops and the flow ends the loop at its result.
bool quit_during_pack(PackFlow& flow);
// The folder the pack view's "Open folder" shows: the packed folder once its
// files were put back, else the one that holds the archive; none without either.
std::optional<fs::path> folder_to_open(const PackFlow& flow);

enum class BackAction : uint8_t { Nothing, ReadAgain, Leave };
// "Back": Leave has already forgotten the folder and its state.
BackAction back(PackFlow& flow);

// The record behind the pack view; none without a folder.
std::optional<PackDisplay> display(const PackFlow& flow);

}  // namespace pack_flow

}  // namespace kestrune::gui::inline model
