// The one record through which a window shows a job: its texts, progress
// fraction, run-state code and the flags that choose the view's buttons.
// A plain value, rebuilt from the job's state at every refresh.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::gui::inline model {

// Run-state codes; there is no code 0.
enum RunState : uint8_t {
  STATE_CHECKING = 1,       // checking disk space or reading the archive
  STATE_VERIFYING = 2,      // verifying the archive before extracting
  STATE_RUNNING = 3,
  STATE_PAUSING = 4,        // pausing after the current batch
  STATE_PAUSED = 5,         // progress is saved
  STATE_FINISHED = 6,       // extraction complete, test passed, restore or discard done
  STATE_FAILED = 7,         // failed or cancelled
  STATE_NO_SPACE = 8,       // not enough disk space
  STATE_WAITING_SPACE = 9,  // waiting for free space
};

// The runner counts these as a job still running.
inline bool is_busy(uint8_t state) {
  return state == STATE_CHECKING || state == STATE_VERIFYING || state == STATE_RUNNING || state == STATE_PAUSING ||
         state == STATE_WAITING_SPACE;
}

struct StatusLines {
  std::string bytes_text;         // "{} of {}"
  std::string archive_left_text;  // "Archive remaining: {}"
  std::string checking_text;      // "Checking disk space…" or "Reading archive… {}%"
  std::string damaged_lines;      // one line per damaged entry
  std::string damaged_note;       // what going past damaged entries does
  std::string damaged_count;
  std::string damaged_list;  // "This list is saved in {}."
  std::string detail;        // destination, test or restore description
  std::string title;
  std::string window_title;  // the title, and the archive's name where the title lacks it
  std::string inside_button;  // extracts the archives found inside; empty when none
  std::string message;
  // In a batch where some archive did not end as it should: the line of those that did, not a failure's.
  std::string batch_passed;
  std::string rate_text;       // speed and time left, or "Waiting for disk"
  std::string failure_detail;  // the engine's message of a failed run whose progress is saved
  std::string reserve_size;    // the reduced reserve; empty when it is 0
  std::string batch_list;
  std::string saved_size;
  std::string space_text;  // "Required: {}. Available: {}."
  std::string batch_text;
  std::string warning_text;
  std::string part_note;    // the part picked from another folder may be the wrong one
  std::string choose_part;  // the button that asks for that part again; empty when not offered
  float fraction = 0.0f;
  uint8_t state = STATE_CHECKING;
  bool offer_restore = false;
  bool can_open_folder = false;
  bool can_retry = false;
  bool confirm_removal = false;
  bool damaged_stop = false;
  bool is_test = false;
  bool reserve_choice = false;
  bool waiting_answer = false;  // a prompt waits for the person: the busy line does not turn
  bool cancelled = false;     // the user's cancel ended it: no failure to show
  bool batch_failed = false;  // an archive of the ended batch failed: the sentence is a failure's
  bool operator==(const StatusLines&) const = default;
};

}  // namespace kestrune::gui::inline model
