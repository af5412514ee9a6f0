/*
 * Converts display structs made of standard strings and plain values into record structs whose
 * texts are QString, for the Qt side of the interface. Each function takes its source by const
 * reference, fills a fresh record field by field and returns it by value, so no state is kept
 * between calls and they can run in any order. The pack conversion calls the plan conversion for
 * its two nested plans, and text fields go through one shared helper.
 */
#include "gui/qt/qml_values.hpp"

#include <string>

#include "gui/model/display.hpp"
#include "gui/model/status_lines.hpp"

namespace kestrune::gui::inline qt {

namespace {

// Decodes the bytes as UTF-8, so callers must supply UTF-8; other byte sequences would not survive
// the conversion intact. An empty string gives an empty QString.
QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Copies by hand, so a field added to both structs also needs a line here; the compiler does not
// report a forgotten one.
PlanRecord plan_record(const SpacePlanDisplay& p) {
  PlanRecord r;
  r.after_text = text(p.after_text);
  r.available_text = text(p.available_text);
  r.in_place_text = text(p.in_place_text);
  r.reserve_text = text(p.reserve_text);
  r.after_any_text = text(p.after_any_text);
  r.required_text = text(p.required_text);
  r.standard_text = text(p.standard_text);
  r.big_file_text = text(p.big_file_text);
  r.only_text = text(p.only_text);
  r.reason_text = text(p.reason_text);
  r.missing_text = text(p.missing_text);
  // From here on values are assigned as they stand, with no clamping, rescaling or check that the
  // flags agree with each other or with the texts.
  r.fill = p.fill;
  r.big_file_parts = p.big_file_parts;
  r.fits = p.fits;
  r.keeps_archive = p.keeps_archive;
  r.whole_archive = p.whole_archive;
  r.could_keep = p.could_keep;
  r.cannot_release = p.cannot_release;
  r.other_drive = p.other_drive;
  r.solid_block = p.solid_block;
  r.known = p.known;
  r.refused = p.refused;
  r.nothing_left = p.nothing_left;
  r.reserve_only = p.reserve_only;
  return r;
}

// Texts are converted whatever the state or flags say, so an unused one is carried over too, not
// cleared.
StatusRecord status_record(const StatusLines& s) {
  StatusRecord r;
  r.bytes_text = text(s.bytes_text);
  r.archive_left_text = text(s.archive_left_text);
  r.checking_text = text(s.checking_text);
  r.damaged_lines = text(s.damaged_lines);
  r.damaged_note = text(s.damaged_note);
  r.damaged_count = text(s.damaged_count);
  r.damaged_list = text(s.damaged_list);
  r.detail = text(s.detail);
  r.title = text(s.title);
  r.window_title = text(s.window_title);
  r.inside_button = text(s.inside_button);
  r.message = text(s.message);
  r.batch_passed = text(s.batch_passed);
  r.rate_text = text(s.rate_text);
  r.failure_detail = text(s.failure_detail);
  r.reserve_size = text(s.reserve_size);
  r.batch_list = text(s.batch_list);
  r.saved_size = text(s.saved_size);
  r.space_text = text(s.space_text);
  r.batch_text = text(s.batch_text);
  r.warning_text = text(s.warning_text);
  r.part_note = text(s.part_note);
  r.choose_part = text(s.choose_part);
  r.fraction = s.fraction;
  r.state = s.state;
  r.offer_restore = s.offer_restore;
  r.can_open_folder = s.can_open_folder;
  r.can_retry = s.can_retry;
  r.confirm_removal = s.confirm_removal;
  r.damaged_stop = s.damaged_stop;
  r.is_test = s.is_test;
  r.reserve_choice = s.reserve_choice;
  r.waiting_answer = s.waiting_answer;
  r.cancelled = s.cancelled;
  r.batch_failed = s.batch_failed;
  return r;
}

PackRecord pack_record(const PackDisplay& p) {
  PackRecord r;
  r.progress_text = text(p.progress_text);
  r.archive_path = text(p.archive_path);
  r.archive_name = text(p.archive_name);
  r.changed_files_text = text(p.changed_files_text);
  r.plan_error = text(p.plan_error);
  r.size_line = text(p.size_line);
  r.folder_name = text(p.folder_name);
  // Comes from the pack itself, separately from the field of the same name inside each nested
  // plan; nothing here keeps the three equal.
  r.available_text = text(p.available_text);
  r.required_kept_text = text(p.required_kept_text);
  r.files_left_text = text(p.files_left_text);
  r.failure_text = text(p.failure_text);
  r.required_removed_text = text(p.required_removed_text);
  r.reserved_text = text(p.reserved_text);
  r.pause_text = text(p.pause_text);
  // Both plans share one conversion, so a change in plan_record reaches the two of them.
  r.keep_plan = plan_record(p.keep_plan);
  r.remove_plan = plan_record(p.remove_plan);
  // The count is copied beside its ready-made text, not used to build it.
  r.changed_files_count = p.changed_files_count;
  r.progress = p.progress;
  r.files_left_count = p.files_left_count;
  r.folder_removed = p.folder_removed;
  r.state = p.state;
  r.put_back_interrupted = p.put_back_interrupted;
  r.journal_exists = p.journal_exists;
  r.pack_interrupted = p.pack_interrupted;
  r.nothing_packed = p.nothing_packed;
  r.name_taken = p.name_taken;
  return r;
}

}  // namespace kestrune::gui::inline qt
