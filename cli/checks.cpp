/*
 * Words the notes and refusals about existing files, damage and checksums, and runs the checks
 * that read an archive through. The checksum checks run inside with_reading_progress and hand back
 * a value without printing the failure; report_checksum then prints a ChecksumResult and gives a
 * status when the run must end. verify_first decodes entries under a bar of its own. QUIET
 * silences notes and success lines, but not errors or lists of damage. A stop request is passed
 * into the checksum reading as stop_requested.
 */
#include "cli/checks.hpp"

#include <algorithm>

#include "cli/stop.hpp"
#include "core/base/display_text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/records/sfv.hpp"
#include "core/session/queries.hpp"
#include "core/session/session.hpp"

namespace kestrune::cli {

namespace {

// The last part of the path, with bytes that are not valid UTF-8 replaced, so that any file name
// can go into a message.
std::string file_name_text(const fs::path& p) {
  return text::lossy_utf8(std::string(platform::file_name_of(p.native())));
}

// "  note: ..." dimmed from "note:" on.
void note(Writer& w, std::string_view body) { w << "  " + w.styled(text::format("note: {}", body), Style::Dim) + "\n"; }

// Runs a whole-archive step while the "Reading" thread shows how far it is.
template <class F>
auto with_reading_progress(const storage::ArchiveStorage& s, F&& step) {
  // The counts are set back before the thread starts, or a second check of the same storage would
  // begin with the figures of the first.
  if (s.stats) {
    s.stats->bytes_read = 0;
    s.stats->total = 0;
  }
  // Storage without stats still needs an object for the thread to watch; this one stays at its
  // starting values, as the step does not know of it.
  ProgressThread t = spawn_progress_thread(s.stats ? s.stats : std::make_shared<ReadProgress>());
  auto r = step();
  // Joined before returning, so the thread has ended when the caller prints the outcome.
  join_progress_thread(t);
  return r;
}

}  // namespace

// ---- count texts

std::string entries_text(uint64_t n) { return n == 1 ? "1 entry" : text::format("{} entries", n); }
std::string existing_files_text(uint64_t n) {
  return n == 1 ? "1 existing file" : text::format("{} existing files", n);
}
std::string files_already_exist(uint64_t n) {
  return n == 1 ? "1 file already exists" : text::format("{} files already exist", n);
}
std::string keep_both_note(uint64_t n) {
  // Noun and pronoun must agree with the count: 1 gives "the archive's copy added beside it", 3
  // gives "the archive's copies added beside them".
  const bool one = n == 1;
  return text::format("{} will be kept, and the archive's {} added beside {} under a new name such as name (2).ext",
                      one ? std::string("1 existing file") : existing_files_text(n), one ? "copy" : "copies",
                      one ? "it" : "them");
}

// ---- keep-whole and damage

Error keep_reason_error(const std::string& reason) {
  // The reason opens the sentence and the full stop is added here, so it must come without one.
  return Error(text::format(
      "{}. Run the command again with --keep-archive to extract it and keep the archive, or extract it with "
      "another program",
      reason));
}

Result<void> check_keep_reason(const engine::Session& archive, bool keep_archive) {
  if (keep_archive) return {};
  if (auto reason = session::keep_reason(archive)) return fail(keep_reason_error(*reason));
  return {};
}

void print_damage_reasons(const std::vector<journal::DamagedEntry>& damaged, Writer& w) {
  // Control characters are escaped, so text that comes from the archive cannot act on the terminal
  // or break the line.
  for (const auto& d : damaged) w << "  " + display_text::escape_controls(session::damaged_entry_line(d)) + "\n";
}

void note_damaged_so_far(uint64_t n, Writer& w) {
  if (n == 0 || QUIET) return;
  note(w,
       text::format("{} so far damaged and not extracted whole (--skip-damaged); extract lists them when it completes",
                    entries_text(n)));
}

// ---- existing files

Error refuse_existing_files(const fs::path& destination, const std::vector<fs::path>& existing, bool skip_damaged) {
  // --skip-damaged takes no replace option: the advice is one that works with it.
  if (skip_damaged)
    return Error(
        text::format("{}. --skip-damaged does not replace existing files: move them away or choose another destination",
                     session::existing_files_text(destination, existing)));
  return Error(text::format("{}. Use --replace to replace existing files, or choose another destination",
                            session::existing_files_text(destination, existing)));
}

ExistingPolicy policy_of(const Replace& r) {
  // The order of the tests is the precedence: with skip_existing and replace both set, the answer
  // is SkipExisting and the files stay.
  if (r.skip_existing) return ExistingPolicy::SkipExisting;
  if (r.keep_both) return ExistingPolicy::KeepBoth;
  if (r.replace) return ExistingPolicy::Replace;
  return ExistingPolicy::None;
}

void note_existing_files_extract(ExistingPolicy policy, uint64_t n, Writer& w) {
  if (n == 0 || QUIET) return;
  switch (policy) {
    case ExistingPolicy::SkipExisting:
      note(w, text::format("{} will be kept instead of the archive's copies", existing_files_text(n)));
      break;
    case ExistingPolicy::KeepBoth:
      note(w, keep_both_note(n));
      break;
    case ExistingPolicy::Replace:
      note(w, text::format("{} will be replaced, and deleted when the extraction completes", existing_files_text(n)));
      break;
    case ExistingPolicy::None:
      break;
  }
}

void note_existing_files_check(ExistingPolicy policy, uint64_t n, Writer& w) {
  if (n == 0 || QUIET) return;
  switch (policy) {
    case ExistingPolicy::SkipExisting:
      note(w, text::format("{} will be kept instead of the archive's copies", existing_files_text(n)));
      break;
    case ExistingPolicy::KeepBoth:
      note(w, keep_both_note(n));
      break;
    case ExistingPolicy::Replace:
      note(w, text::format("{} will be replaced", existing_files_text(n)));
      break;
    case ExistingPolicy::None:
      // A check changes nothing, so having no replace option is worth a note here: 1 gives "1 file
      // already exists in the destination; ...".
      note(w, text::format("{} in the destination; extract with --replace to replace existing files",
                           files_already_exist(n)));
      break;
  }
}

// ---- checksums

ChecksumResult check_sha256(const storage::ArchiveStorage& s, const sha::Digest& expected) {
  sha256::ExpectedDigest whole{sha256::DigestKind::Sha256, std::vector<uint8_t>(expected.begin(), expected.end())};
  auto r = with_reading_progress(s, [&] { return sha256::check_archive(s, whole, {}, std::nullopt, stop_requested); });
  // The failure goes back as the Error alternative, unprinted; report_checksum writes it and picks
  // the status.
  if (!r) return r.error();
  return ChecksumPassed{"SHA-256", text::format("the archive is {}.", sha::to_hex(expected))};
}

ChecksumResult check_sums_file(const storage::ArchiveStorage& s, const sha256::SumsEntry& entry, Writer& w,
                               bool skippable) {
  const std::string name = file_name_text(entry.path);
  if (!QUIET)
    w << text::format(skippable ? "Found {}: checking the archive against it (--no-checksum-file skips this).\n"
                                : "Found {}: checking the archive against it.\n",
                      name);
  auto r = with_reading_progress(s, [&] { return sha256::verify_sums_entry(entry, s, stop_requested); });
  if (!r) {
    // These errors go back unchanged, so that the status can still be worked out from the
    // original. The advice below would not help them: the run was stopped, the command lacks the
    // option, or the system failed rather than the comparison.
    if (STOP_REQUESTED || !skippable || session::is_system_failure(r.error())) return r.error();
    return Error(
        text::format("{}. If {} is not for this archive, --no-checksum-file skips it", display(r.error()), name));
  }
  if (entry.whole)
    return ChecksumPassed{std::string(sha256::kind_name(entry.whole->kind)),
                          text::format("the archive is {}, as {} lists it.",
                                       sha::to_hex(entry.whole->bytes.data(), entry.whole->bytes.size()), name)};
  // An entry without a whole digest has one optional digest for each volume. Volumes the file does
  // not list count in the total alone: 3 listed out of 5 gives "3 of 5 volumes checked".
  const uint64_t listed = static_cast<uint64_t>(
      std::count_if(entry.volumes.begin(), entry.volumes.end(), [](const auto& v) { return v.has_value(); }));
  return ChecksumPassed{std::nullopt, text::format("{} of {} volumes checked against {}.", listed,
                                                   static_cast<uint64_t>(entry.volumes.size()), name)};
}

void note_unusable_sums_file(const storage::ArchiveStorage& s, Writer& w) {
  // Comes first so that a quiet run does not even look for the file.
  if (QUIET) return;
  if (auto p = sha256::find_unreadable_sums_file(s))
    note(w, text::format("{} was not read: no line in a format Kestrune reads", file_name_text(*p)));
}

// An empty result means go on, both after a match and when nothing was checked; a status means the
// run ends with it.
std::optional<ExitStatus> report_checksum(const ChecksumResult& r, Writer& w, Writer& e) {
  if (const auto* ok = std::get_if<ChecksumPassed>(&r)) {
    if (!QUIET)
      w << w.styled(text::format("{} matches:", ok->algorithm.value_or("Checksum")), Style::BoldGreen) + " " +
               ok->detail + "\n";
    return std::nullopt;
  }
  if (const auto* err = std::get_if<Error>(&r)) {
    e << error_line(*err, e);
    return check_failure_status(*err);
  }
  return std::nullopt;
}

Result<std::optional<std::string>> check_sfv(storage::ArchiveStorage& s) {
  auto r = with_reading_progress(s, [&] { return sfv::verify_volumes(s, stop_requested); });
  if (!r) return fail(std::move(r.error()));
  if (const auto* v = std::get_if<sfv::Verified>(&*r)) return std::optional<std::string>(file_name_text(v->sfv_file));
  // Empty says that no volumes were verified, which is not a match: report_sfv_match is for the
  // case where a name came back.
  return std::optional<std::string>();
}

void report_sfv_match(const std::string& name, Writer& w) {
  if (QUIET) return;
  w << w.styled("Checksums match:", Style::BoldGreen) + text::format(" volumes verified against {}.\n", name);
}

void note_skipped_checks(bool sha256_given, bool no_checksum_file, const storage::ArchiveStorage* s, Writer& w) {
  if (QUIET) return;
  // --sha256 is answered first and alone; a sums file beside the archive is then not mentioned.
  if (sha256_given) {
    w << "Skipping --sha256: this extraction was started already, so the archive is no longer as it was.\n";
    return;
  }
  if (no_checksum_file || !s) return;
  // The entry is looked up just to name its file in the note; the archive is not compared with it.
  if (auto entry = sha256::find_sums_entry(*s))
    w << text::format(
        "Skipping the check against {}: this extraction was started already, so the archive is no longer as it "
        "was.\n",
        file_name_text(entry->path));
}

Result<void> verify_first(engine::Session& archive, bool skip_damaged, Writer& e) {
  ProgressBar bar = byte_progress_bar(session::remaining_bytes(archive), "Verifying");
  auto sink = adding_sink(bar);
  Result<std::vector<std::string>> listed;
  // Both ways end in one result. With skip_damaged the summary gathers a line for each damaged
  // entry; otherwise the first damage found becomes the error, and no damage becomes an empty
  // list.
  if (skip_damaged) {
    listed = session::verify_summary(archive, *sink);
  } else if (auto damage = session::verify_first_damage(archive, *sink)) {
    listed = std::unexpected(std::move(*damage));
  } else {
    listed.emplace();
  }
  // Cleared before anything is written, so the bar does not mix with the messages below.
  bar.finish_and_clear();
  if (!listed) {
    // An entry this build cannot decode is no damage, and says so itself.
    if (holds<Unsupported>(listed.error())) return fail(std::move(listed.error()));
    // Failures of the system are sorted out before the last return, which calls whatever is left
    // damage.
    if (session::is_system_failure(listed.error()))
      return fail(std::move(listed.error())
                      .context("part of the archive could not be read, so it was not verified; no files were "
                               "extracted"));
    return fail(std::move(listed.error()).context("the archive is damaged; no files were extracted"));
  }
  // Damage found in this mode is a warning: the list is written even under --quiet, and the
  // function still returns success.
  if (skip_damaged && !listed->empty()) {
    const uint64_t k = listed->size();
    e << e.styled("Damage found before extracting:", Style::BoldRed) +
             text::format(
                 " {} {}. With --skip-damaged, what decodes of each is saved as NAME.damaged, and in a solid "
                 "block the entries after one that cannot be decoded are lost with nothing saved:\n",
                 k, k == 1 ? "entry does not verify" : "entries do not verify");
    // At most 50 lines are shown: 53 damaged entries give 50 lines and "and 3 more", and exactly
    // 50 give no last line.
    for (size_t i = 0; i < listed->size() && i < 50; ++i) e << "  " + (*listed)[i] + "\n";
    if (k > 50) e << text::format("  and {} more\n", k - 50);
  }
  return {};
}

// ---- the journal

bool can_restore(const journal::Journal& j) {
  // The order matters: a journal with keep set can be restored even when it is also marked done,
  // while done or resume rules out all the cases after it.
  if (j.keep) return true;
  if (j.done || j.resume) return false;
  if (j.has_held) return true;
  fs::path first;
  // With nothing held, the answer rests on the first archive file still being on disk. Its path is
  // taken from reopen, or from parts when reopen is empty; with neither there is nothing to go
  // back to.
  if (!j.reopen.empty()) first = j.reopen.front();
  else if (!j.parts.empty()) first = j.parts.front().first;
  else return false;
  std::error_code ec;
  // The error code keeps exists from throwing, and a path that cannot be looked at counts as gone.
  return fs::exists(first, ec) && !ec;
}

}  // namespace kestrune::cli
