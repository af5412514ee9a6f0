#include "gui/model/work.hpp"

#include <algorithm>

#include "core/base/text.hpp"
#include "gui/model/texts.hpp"

namespace kestrune::gui::inline model::work {

namespace {

using texts::Key;

std::string counted_text(uint64_t n) { return texts::group_thousands(n); }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

// The kind of line a damaged entry gets, as texts::damaged_entry_outcome takes it.
int damaged_kind(const journal::DamagedEntry& d) {
  if (d.why == journal::DamageReason::AfterDamage) return 1;
  if (d.saved == 0) return 0;
  if (d.why == journal::DamageReason::Checksum) return 2;
  return d.saved == d.size ? 4 : 3;
}

std::string damaged_lines(const std::vector<journal::DamagedEntry>& damaged) {
  std::string out;
  for (size_t i = 0; i < damaged.size(); ++i) {
    const journal::DamagedEntry& d = damaged[i];
    if (i > 0) out += '\n';
    const std::string name = text::to_text(d.path);
    out +=
        texts::damaged_entry_outcome(name, damaged_kind(d), size_text(d.saved), size_text(d.size), name + ".damaged");
  }
  return out;
}

std::string batch_text(const BatchProgress& b) {
  const auto cap = texts::capped_count;
  if (const auto* c = std::get_if<batch::Current>(&b)) return texts::archive_of(cap(c->index), cap(c->count));
  if (const auto* a = std::get_if<batch::AllDone>(&b)) return texts::archives_completed(cap(a->count));
  if (const auto* s = std::get_if<batch::SomeDone>(&b))
    return texts::archives_completed_of(cap(s->done), cap(s->total));
  if (const auto* r = std::get_if<batch::Running>(&b))
    return texts::archive_x_of_y_more(cap(r->index), cap(r->count), cap(r->more));
  return {};
}

bool completed(const ProgressState& job) { return job.lines.state == STATE_FINISHED; }

// The batch has ended, or stopped at this archive with more queued: its
// outcome is told over every archive it ran.
bool ended_batch(const ProgressState& s) {
  return !s.batch_before.empty() &&
         (std::holds_alternative<batch::AllDone>(s.batch) || std::holds_alternative<batch::SomeDone>(s.batch));
}

std::vector<std::string> batch_names(const ProgressState& s) {
  std::vector<std::string> names;
  for (const auto& job : s.batch_before) names.push_back(job->archive_name);
  names.push_back(s.archive_name);
  return names;
}

// Where an ended batch extracted its archives: the one folder they share, or each in turn.
std::string batch_destinations(const ProgressState& s) {
  std::vector<std::string> folders;
  const auto add = [&](const ProgressState& job) {
    if (!job.destination) return;
    std::string folder = text::to_text(*job.destination);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  };
  for (const auto& job : s.batch_before) add(*job);
  add(s);
  if (folders.size() == 1) return texts::destination(folders.front());
  const std::string all = joined(folders);
  return texts::lookup(Key::destinations, std::span<const std::string>(&all, 1));
}

// `from_menu`: the batch came from a file manager's menu, whose entry resumes
// an archive; in the main window it is opened again.
std::string not_completed_list(const std::vector<std::string>& names, bool test, bool from_menu) {
  if (test) return texts::not_passed(joined(names));
  return from_menu ? texts::not_completed(joined(names)) : texts::not_completed_open(joined(names));
}

// The tests of an ended batch that did not pass: those the person cancelled
// are told as cancelled, not among those that failed.
std::string tests_not_passed(const ProgressState& s, const std::vector<std::string>& names) {
  std::vector<std::string> failed, cancelled;
  for (const std::string& name : names) {
    bool was_cancelled = s.archive_name == name && s.cancelled;
    for (const auto& job : s.batch_before)
      if (job->archive_name == name && job->cancelled) was_cancelled = true;
    (was_cancelled ? cancelled : failed).push_back(name);
  }
  std::string list = failed.empty() ? std::string() : texts::not_passed(joined(failed));
  if (!cancelled.empty()) {
    const std::string all = joined(cancelled);
    const std::string told = texts::lookup(Key::tests_cancelled, std::span<const std::string>(&all, 1));
    list = list.empty() ? told : texts::pair(list, told);
  }
  return list;
}

std::string batch_list(const ProgressState& s) {
  if (const auto* d = std::get_if<batch::SomeDone>(&s.batch))
    return s.test ? tests_not_passed(s, d->not_completed) : not_completed_list(d->not_completed, false, s.from_menu);
  const auto* r = std::get_if<batch::Running>(&s.batch);
  if (!r) return {};
  std::string list = r->not_started.empty() ? std::string() : texts::not_started(joined(r->not_started));
  // The batch stopped at a failure: the archives that failed come first, this one among them.
  if (s.lines.state != STATE_FAILED && s.lines.state != STATE_NO_SPACE) return list;
  std::vector<std::string> failed;
  for (const auto& job : s.batch_before)
    if (!completed(*job)) failed.push_back(job->archive_name);
  failed.push_back(s.archive_name);
  const std::string named = not_completed_list(failed, s.test, s.from_menu);
  return list.empty() ? named : texts::pair(named, list);
}

}  // namespace

namespace {

// The title, the detail and the buttons' texts of the run.
void heading_lines(StatusLines& l, const ProgressState& s) {
  l.saved_size = s.show_saved ? size_text(s.saved_bytes) : "";
  if (const uint64_t n = s.nested_archives.size(); n > 0)
    l.inside_button = s.keep_archive ? texts::extract_archives_inside(texts::capped_count(n), counted_text(n))
                                     : texts::extract_and_remove_inside(texts::capped_count(n), counted_text(n));
  else l.inside_button.clear();
  l.space_text = s.plan_texts ? texts::required_available(s.plan_texts->required, s.plan_texts->available) : "";
  l.title = texts::run_title(l.state, l.is_test, s.restore, s.archive_name);
  l.checking_text = texts::lookup(Key::checking_disk_space);
  const bool ended = l.state == STATE_FINISHED || l.state == STATE_FAILED;
  if (s.restore) l.detail = texts::lookup(Key::converting_back);
  else if (s.test && ended && ended_batch(s)) l.detail = texts::tested_archives(joined(batch_names(s)));
  else if (s.test && ended) l.detail = texts::tested_archive(s.archive_name);
  else if (s.test) l.detail = texts::lookup(Key::verifying_every_entry);
  else if (s.destination && ended && ended_batch(s)) l.detail = batch_destinations(s);
  else if (s.destination) l.detail = texts::destination(text::to_text(*s.destination));
  else l.detail.clear();
}

// What became of a completed extraction's archives and of the files in the way.
struct Extracted {
  bool selection = false;
  bool kept = false;
  bool many = false;
  bool nothing = false;  // every file was in the way and skipped: none was written
};
std::string extracted_sentence(const Extracted& e, uint64_t skipped, uint64_t kept_both) {
  const Key fate = e.kept ? (e.many ? Key::archives_were_kept : Key::archive_was_kept)
                          : (e.many ? Key::archives_were_removed : Key::archive_was_removed);
  if (e.nothing && skipped > 0)
    return texts::pair(texts::none_extracted_all_skipped(counted_text(skipped), texts::capped_count(skipped)),
                       texts::lookup(fate));
  std::string sentence =
      texts::lookup(e.selection ? Key::selected_extracted_kept
                    : e.kept    ? (e.many ? Key::all_extracted_kept_many : Key::all_extracted_kept)
                                : (e.many ? Key::all_extracted_removed_many : Key::all_extracted_removed));
  if (skipped > 0)
    sentence = texts::pair(sentence, texts::files_skipped(counted_text(skipped), texts::capped_count(skipped)));
  if (kept_both > 0)
    sentence = texts::pair(sentence, texts::files_kept_both(counted_text(kept_both), texts::capped_count(kept_both)));
  return sentence;
}

// The message of the run's state.
void state_message(StatusLines& l, const ProgressState& s, bool extraction) {
  switch (l.state) {
    case STATE_VERIFYING:
      if (!s.test) l.message = texts::lookup(Key::verifying_before_extracting);
      break;
    case STATE_PAUSING:
      l.message = texts::lookup(Key::pausing);
      break;
    case STATE_PAUSED:
      l.message = texts::lookup(paused_sentence(s.paused));
      break;
    case STATE_FINISHED:
      if (extraction) {
        l.message =
            extracted_sentence({.selection = s.selection_only, .kept = s.keep_archive, .nothing = s.nothing_extracted},
                               s.skipped, s.kept_both);
        if (s.warning) l.warning_text = *s.warning;
      }
      break;
    case STATE_NO_SPACE:
      l.message = texts::more_space_required(s.plan_display.missing_text);
      // The shortfall counts the reserve, which the figures beside it need not show.
      if (!s.plan_display.reserve_text.empty() && s.plan_display.reserve_text != size_text(0))
        l.message = texts::pair(l.message, texts::reserve_counted(s.plan_display.reserve_text));
      break;
    case STATE_WAITING_SPACE:
      l.message = s.space_needed ? texts::waiting_for_space(size_text(*s.space_needed))
                                 : texts::lookup(Key::waiting_for_any_space);
      break;
    default:
      break;
  }
}

// What the run's end makes of the message: damage, a cancel, a failure, a
// refusal, a restore or a test that passed.
void outcome_message(StatusLines& l, const ProgressState& s) {
  if (const uint64_t n = s.damaged.size(); n > 0 && l.state == STATE_FINISHED) {
    l.message = texts::lookup(Key::complete_except_damaged);
    l.damaged_count = texts::damaged_not_extracted(texts::capped_count(n), counted_text(n));
    l.damaged_lines = damaged_lines(s.damaged);
    if (s.damaged_list_file) l.damaged_list = texts::list_saved_in(text::to_text(*s.damaged_list_file));
  }
  if (!s.nested_archives.empty() && s.only_new_files_checked)
    l.message = texts::pair(l.message, texts::lookup(Key::only_new_files_checked));

  l.cancelled = s.cancelled && l.state == STATE_FAILED && !s.restore;
  if (l.cancelled) l.title = texts::lookup(s.test ? Key::test_cancelled_title : Key::extraction_cancelled_title);
  if (s.cancelled) {
    l.message = texts::lookup(s.test ? Key::test_cancelled : Key::extraction_cancelled);
    if (s.saved_failure) l.message = texts::pair(l.message, texts::lookup(saved_failure_key(s)));
  } else if (s.saved_failure) {
    l.message = texts::lookup(saved_failure_key(s));
    l.failure_detail = texts::engine_sentence(*s.saved_failure);
  } else if (l.state == STATE_FAILED) {
    l.message = texts::engine_sentence(l.message);
  }
  if (s.files_appeared) l.message = texts::lookup(Key::files_appeared);
  if (s.keep_reason && l.state == STATE_FAILED) {
    l.message = texts::turn_off_remove(texts::first_upper(*s.keep_reason));
    // The task window has no such switch; the file manager's menu keeps the archive.
    if (s.from_menu) l.message = texts::pair(l.message, texts::lookup(Key::keep_archive_menu));
  }
  if (s.picked_part && l.state == STATE_FAILED) {
    l.part_note = texts::picked_part_may_be_wrong(text::to_text(*s.picked_part));
    // Choosing it again puts the archive back first, which another user's progress does not allow.
    if (!s.unrecorded_run) l.choose_part = texts::choose_part_again(text::to_text(s.picked_part->filename()));
  }
  if (l.damaged_stop) {
    l.confirm_removal = !s.keep_archive;
    l.damaged_note = texts::lookup(s.keep_archive ? Key::damaged_note_kept : Key::damaged_note_removed);
  }
  if (s.restore_outcome) l.message = restore_sentence(*s.restore_outcome, texts::language_index());
  if (s.verified) l.message = texts::test_passed(texts::capped_count(*s.verified), counted_text(*s.verified));
}

// The sentence of the archives that ended as they should, told together:
// a test counts all their entries, an extraction all the files in the way.
std::string together_sentence(const std::vector<const ProgressState*>& jobs, bool test) {
  uint64_t verified = 0, skipped = 0, kept_both = 0;
  for (const ProgressState* j : jobs) {
    verified += j->verified.value_or(0);
    skipped += j->skipped;
    kept_both += j->kept_both;
  }
  if (test) return texts::test_passed(texts::capped_count(verified), counted_text(verified));
  const bool nothing =
      std::all_of(jobs.begin(), jobs.end(), [](const ProgressState* j) { return j->nothing_extracted; });
  return extracted_sentence({.kept = jobs.front()->keep_archive, .many = jobs.size() > 1, .nothing = nothing}, skipped,
                            kept_both);
}

// An ended batch tells every archive it ran, not the last one alone: those
// that ended otherwise each by name with its own sentence, then the rest
// together; the title is a failure's when one failed before the last.
void batch_outcome(StatusLines& l, const ProgressState& s) {
  if (!ended_batch(s)) return;
  std::vector<const ProgressState*> together;
  std::vector<std::string> names, lines;
  bool failed = false, cancelled = false;
  const auto tell = [&](const ProgressState& job, const std::string& message) {
    if (completed(job) && (s.test || job.damaged.empty())) {
      together.push_back(&job);
      names.push_back(job.archive_name);
      return;
    }
    if (!completed(job)) (job.cancelled ? cancelled : failed) = true;
    lines.push_back(texts::archive_outcome(job.archive_name, message));
  };
  for (const auto& job : s.batch_before) {
    // The last archive's own detail is shown under the sentence; an earlier one's goes with its name.
    const StatusLines own = status_lines(*job);
    tell(*job, own.failure_detail.empty() ? own.message : texts::pair(own.message, own.failure_detail));
  }
  tell(s, l.message);
  std::string sentence = together.empty() ? std::string() : together_sentence(together, s.test);
  if (!sentence.empty() && !s.nested_archives.empty() && s.only_new_files_checked)
    sentence = texts::pair(sentence, texts::lookup(Key::only_new_files_checked));
  if (lines.empty()) {
    l.message = sentence;
    return;
  }
  // Those that ended as they should are told apart, in the text's colour.
  if (!sentence.empty()) l.batch_passed = texts::archive_outcome(joined(names), sentence);
  l.message.clear();
  for (const std::string& line : lines) l.message += (l.message.empty() ? "" : "\n") + line;
  l.batch_failed = failed;
  // The last archive's own failure keeps its title; a batch whose last one completed is titled by the others'.
  if (!completed(s) || (!failed && !cancelled)) return;
  if (failed) l.title = texts::lookup(s.test ? Key::test_failed : Key::extraction_failed);
  else l.title = texts::lookup(s.test ? Key::test_cancelled_title : Key::extraction_cancelled_title);
}

// A window of its own is told from another by its archives, whatever its state.
void window_title(StatusLines& l, const ProgressState& s) {
  const std::string names = ended_batch(s) ? joined(batch_names(s)) : s.archive_name;
  l.window_title = !names.empty() && l.title.find(names) == std::string::npos ? l.title + " - " + names : l.title;
}

// The figures of the progress as they stand.
void figure_lines(StatusLines& l, const StatusLines& base, const ProgressState& s) {
  if (s.read_percent) l.checking_text = texts::reading_archive(*s.read_percent);
  if (!base.bytes_text.empty() && s.bytes)
    l.bytes_text = texts::x_of_y(size_text(s.bytes->done), size_text(s.bytes->total));
  if (!base.archive_left_text.empty() && s.archive_left)
    l.archive_left_text = texts::archive_remaining(size_text(*s.archive_left));
  if (!base.rate_text.empty() && s.rate)
    l.rate_text = texts::rate_and_remaining(size_text(s.rate->bytes_per_second),
                                            time_left(s.rate->seconds_left, texts::language_index()));
}

}  // namespace

StatusLines status_lines(const ProgressState& s) {
  const StatusLines& base = s.lines;
  StatusLines l = base;
  const bool extraction = !s.test && !s.restore;

  heading_lines(l, s);

  // Samples that gained less than a byte a second over a second or more: the disk has stalled.
  if (!s.samples.empty() && !base.rate_text.empty()) {
    const auto& [first_at, first_bytes] = s.samples.front();
    const auto& [last_at, last_bytes] = s.samples.back();
    const double span = std::chrono::duration<double>(last_at - first_at).count();
    const uint64_t gained = last_bytes > first_bytes ? last_bytes - first_bytes : 0;
    if (span >= 1.0 && static_cast<double>(gained) / span < 1.0) l.rate_text = texts::lookup(Key::waiting_for_disk);
  }

  state_message(l, s, extraction);
  outcome_message(l, s);
  batch_outcome(l, s);
  window_title(l, s);
  figure_lines(l, base, s);
  l.batch_text = batch_text(s.batch);
  l.batch_list = batch_list(s);
  return l;
}

StatusLines waiting_for_answer(StatusLines lines) {
  lines.checking_text = texts::lookup(Key::waiting_for_answer);
  lines.waiting_answer = true;
  return lines;
}

}  // namespace kestrune::gui::inline model::work
