// The records the windows pass on unchanged to the components that show
// them, as QML value types (planRecord, statusRecord, packRecord): QML reads
// their fields by name and qmllint checks each name against these. A
// default-made record is the empty one: texts empty, flags false, numbers 0.
//
// Records (`plan_display`, `status_lines`, `pack_state`) are QML value types of
// Kestrune.Windows (`gui/qt/qml_values.hpp`): `PlanRecord` (`planRecord`),
// `StatusRecord` (`statusRecord`) and `PackRecord` (`packRecord`, its
// `keep_plan` and `remove_plan` plan records), each a `Q_GADGET` with one
// `MEMBER` property per field and `operator==`, so a setter signals only a
// change; the title reads `pack_state.folder_name`. Qt 6.4 makes no record from
// a JS object, so tests make theirs with `Kestrune.Fixtures`' `Fixture`
// (`tests/qml/fixture_records.hpp`: `Fixture.plan({...})`, `status`, `pack`),
// which fills the record through its meta-object and stops the test program on
// a key that is not a field; `ui-probe` and `window-harness` turn a JSON object
// for a record's property into the record the same way.
//
// `set_plan_display` fills `plan_display` through `plan_record`, the one
// conversion, which keeps every field of `SpacePlanDisplay` under its own name;
// `status_record` does the same for `StatusLines`, and `set_pack_display` fills
// `pack_state` from a `PackDisplay` (the pack page's record,
// `gui/model/display.hpp`) through `pack_record`, its two plans as plan
// records.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace kestrune::gui::inline model {
struct SpacePlanDisplay;
struct PackDisplay;
struct StatusLines;
}  // namespace kestrune::gui::inline model

namespace kestrune::gui::inline qt {

// A space plan as the verdict, the amounts and the notes show it.
class PlanRecord {
  Q_GADGET
  QML_VALUE_TYPE(planRecord)
  Q_PROPERTY(QString after_text MEMBER after_text)
  Q_PROPERTY(QString available_text MEMBER available_text)
  Q_PROPERTY(QString in_place_text MEMBER in_place_text)
  Q_PROPERTY(QString reserve_text MEMBER reserve_text)
  Q_PROPERTY(QString after_any_text MEMBER after_any_text)
  Q_PROPERTY(QString required_text MEMBER required_text)
  Q_PROPERTY(QString standard_text MEMBER standard_text)
  Q_PROPERTY(QString big_file_text MEMBER big_file_text)
  Q_PROPERTY(QString only_text MEMBER only_text)
  Q_PROPERTY(QString reason_text MEMBER reason_text)
  Q_PROPERTY(QString missing_text MEMBER missing_text)
  Q_PROPERTY(double fill MEMBER fill)
  Q_PROPERTY(int big_file_parts MEMBER big_file_parts)
  Q_PROPERTY(bool fits MEMBER fits)
  Q_PROPERTY(bool keeps_archive MEMBER keeps_archive)
  Q_PROPERTY(bool whole_archive MEMBER whole_archive)
  Q_PROPERTY(bool could_keep MEMBER could_keep)
  Q_PROPERTY(bool cannot_release MEMBER cannot_release)
  Q_PROPERTY(bool other_drive MEMBER other_drive)
  Q_PROPERTY(bool solid_block MEMBER solid_block)
  Q_PROPERTY(bool known MEMBER known)
  Q_PROPERTY(bool refused MEMBER refused)
  Q_PROPERTY(bool nothing_left MEMBER nothing_left)
  Q_PROPERTY(bool reserve_only MEMBER reserve_only)

 public:
  QString after_text;
  QString available_text;
  QString in_place_text;
  QString reserve_text;
  QString after_any_text;
  QString required_text;
  QString standard_text;
  QString big_file_text;
  QString only_text;
  QString reason_text;
  QString missing_text;
  double fill = 0;
  int big_file_parts = 0;
  bool fits = false;
  bool keeps_archive = false;
  bool whole_archive = false;
  bool could_keep = false;
  bool cannot_release = false;
  bool other_drive = false;
  bool solid_block = false;
  bool known = false;
  bool refused = false;
  bool nothing_left = false;
  bool reserve_only = false;
  bool operator==(const PlanRecord&) const = default;
};

// A run's status lines; state 0 (RunState.None) when no run is shown.
class StatusRecord {
  Q_GADGET
  QML_VALUE_TYPE(statusRecord)
  Q_PROPERTY(QString bytes_text MEMBER bytes_text)
  Q_PROPERTY(QString archive_left_text MEMBER archive_left_text)
  Q_PROPERTY(QString checking_text MEMBER checking_text)
  Q_PROPERTY(QString damaged_lines MEMBER damaged_lines)
  Q_PROPERTY(QString damaged_note MEMBER damaged_note)
  Q_PROPERTY(QString damaged_count MEMBER damaged_count)
  Q_PROPERTY(QString damaged_list MEMBER damaged_list)
  Q_PROPERTY(QString detail MEMBER detail)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString window_title MEMBER window_title)
  Q_PROPERTY(QString inside_button MEMBER inside_button)
  Q_PROPERTY(QString message MEMBER message)
  Q_PROPERTY(QString batch_passed MEMBER batch_passed)
  Q_PROPERTY(QString rate_text MEMBER rate_text)
  Q_PROPERTY(QString failure_detail MEMBER failure_detail)
  Q_PROPERTY(QString reserve_size MEMBER reserve_size)
  Q_PROPERTY(QString batch_list MEMBER batch_list)
  Q_PROPERTY(QString saved_size MEMBER saved_size)
  Q_PROPERTY(QString space_text MEMBER space_text)
  Q_PROPERTY(QString batch_text MEMBER batch_text)
  Q_PROPERTY(QString warning_text MEMBER warning_text)
  Q_PROPERTY(QString part_note MEMBER part_note)
  Q_PROPERTY(QString choose_part MEMBER choose_part)
  Q_PROPERTY(double fraction MEMBER fraction)
  Q_PROPERTY(int state MEMBER state)
  Q_PROPERTY(bool offer_restore MEMBER offer_restore)
  Q_PROPERTY(bool can_open_folder MEMBER can_open_folder)
  Q_PROPERTY(bool can_retry MEMBER can_retry)
  Q_PROPERTY(bool confirm_removal MEMBER confirm_removal)
  Q_PROPERTY(bool damaged_stop MEMBER damaged_stop)
  Q_PROPERTY(bool is_test MEMBER is_test)
  Q_PROPERTY(bool reserve_choice MEMBER reserve_choice)
  Q_PROPERTY(bool waiting_answer MEMBER waiting_answer)
  Q_PROPERTY(bool cancelled MEMBER cancelled)
  Q_PROPERTY(bool batch_failed MEMBER batch_failed)

 public:
  QString bytes_text;
  QString archive_left_text;
  QString checking_text;
  QString damaged_lines;
  QString damaged_note;
  QString damaged_count;
  QString damaged_list;
  QString detail;
  QString title;
  QString window_title;
  QString inside_button;
  QString message;
  QString batch_passed;
  QString rate_text;
  QString failure_detail;
  QString reserve_size;
  QString batch_list;
  QString saved_size;
  QString space_text;
  QString batch_text;
  QString warning_text;
  QString part_note;
  QString choose_part;
  double fraction = 0;
  int state = 0;
  bool offer_restore = false;
  bool can_open_folder = false;
  bool can_retry = false;
  bool confirm_removal = false;
  bool damaged_stop = false;
  bool is_test = false;
  bool reserve_choice = false;
  bool waiting_answer = false;
  bool cancelled = false;
  bool batch_failed = false;
  bool operator==(const StatusRecord&) const = default;
};

// The pack page's record, its two plans as plan records.
class PackRecord {
  Q_GADGET
  QML_VALUE_TYPE(packRecord)
  Q_PROPERTY(QString progress_text MEMBER progress_text)
  Q_PROPERTY(QString archive_path MEMBER archive_path)
  Q_PROPERTY(QString archive_name MEMBER archive_name)
  Q_PROPERTY(QString changed_files_text MEMBER changed_files_text)
  Q_PROPERTY(QString plan_error MEMBER plan_error)
  Q_PROPERTY(QString size_line MEMBER size_line)
  Q_PROPERTY(QString folder_name MEMBER folder_name)
  Q_PROPERTY(QString available_text MEMBER available_text)
  Q_PROPERTY(QString required_kept_text MEMBER required_kept_text)
  Q_PROPERTY(QString files_left_text MEMBER files_left_text)
  Q_PROPERTY(QString failure_text MEMBER failure_text)
  Q_PROPERTY(QString required_removed_text MEMBER required_removed_text)
  Q_PROPERTY(QString reserved_text MEMBER reserved_text)
  Q_PROPERTY(QString pause_text MEMBER pause_text)
  Q_PROPERTY(kestrune::gui::qt::PlanRecord keep_plan MEMBER keep_plan)
  Q_PROPERTY(kestrune::gui::qt::PlanRecord remove_plan MEMBER remove_plan)
  Q_PROPERTY(int changed_files_count MEMBER changed_files_count)
  Q_PROPERTY(double progress MEMBER progress)
  Q_PROPERTY(int files_left_count MEMBER files_left_count)
  Q_PROPERTY(int state MEMBER state)
  Q_PROPERTY(bool put_back_interrupted MEMBER put_back_interrupted)
  Q_PROPERTY(bool journal_exists MEMBER journal_exists)
  Q_PROPERTY(bool pack_interrupted MEMBER pack_interrupted)
  Q_PROPERTY(bool nothing_packed MEMBER nothing_packed)
  Q_PROPERTY(bool folder_removed MEMBER folder_removed)
  Q_PROPERTY(bool name_taken MEMBER name_taken)

 public:
  QString progress_text;
  QString archive_path;
  QString archive_name;
  QString changed_files_text;
  QString plan_error;
  QString size_line;
  QString folder_name;
  QString available_text;
  QString required_kept_text;
  QString files_left_text;
  QString failure_text;
  QString required_removed_text;
  QString reserved_text;
  QString pause_text;
  PlanRecord keep_plan;
  PlanRecord remove_plan;
  int changed_files_count = 0;
  double progress = 0;
  int files_left_count = 0;
  int state = 0;
  bool put_back_interrupted = false;
  bool journal_exists = false;
  bool folder_removed = false;
  bool pack_interrupted = false;
  bool nothing_packed = false;
  bool name_taken = false;
  bool operator==(const PackRecord&) const = default;
};

// The window's records made from the model's, field for field.
PlanRecord plan_record(const SpacePlanDisplay& plan);
StatusRecord status_record(const StatusLines& lines);
PackRecord pack_record(const PackDisplay& pack);

}  // namespace kestrune::gui::inline qt
