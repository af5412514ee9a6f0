/*
 * Produces what the user reads about an archive: its listing, the space plan, the note on restart
 * points, and the JSON forms of these. print_listing and report_json open the given archives one
 * after another, turn a failure into a reported error and a status, and pass the opened session to
 * the writers. The space plan and the restart note instead work on a session that the caller
 * already holds open, and print to the Writer they are given. Figures come from the session layer;
 * the code here chooses the wording, the layout and what stays silent under QUIET.
 */
#include "cli/listing.hpp"

#include <algorithm>

#include "cli/checks.hpp"
#include "cli/open_archive.hpp"
#include "cli/status.hpp"
#include "cli/stop.hpp"
#include "core/base/display_text.hpp"
#include "core/base/thresholds.hpp"
#include "core/fs/files.hpp"
#include "core/session/queries.hpp"
#include "core/session/session.hpp"

namespace kestrune::cli {

namespace {

constexpr size_t LABEL_COLUMNS = 31;
constexpr size_t SIZE_COLUMNS = 10;

// Right-aligns by bytes; a text already at or over the width is returned unchanged rather than
// cut.
std::string pad_left(std::string s, size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

std::string size_text(uint64_t n) { return platform::format_size(n); }

// Gives nothing for Cp437 or when there is no reader, so the "names" line appears only for another
// known encoding.
std::optional<std::string> shown_encoding(const engine::Session& a) {
  if (!a.reader) return std::nullopt;
  auto e = a.reader->name_encoding();
  if (!e || *e == archive::NameEncoding::Cp437) return std::nullopt;
  return std::string(session::shown_encoding_name(*e));
}

std::string points_text(uint64_t n) { return n == 1 ? "1 restart point" : text::format("{} restart points", n); }
std::string blocks_text(uint64_t n) { return n == 1 ? "1 block" : text::format("{} blocks", n); }

}  // namespace

// The bytes are made valid UTF-8 before the separators are changed, so the result can go into JSON
// as it is.
std::string slash_path_text(const fs::path& p) {
  std::string s = text::lossy_utf8(p.native());
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Whichever volume was named, the text shows the path of the set's first one.
std::string archive_path_text(const fs::path& p) { return text::lossy_utf8(session::first_volume_path_of(p).native()); }

// The value starts after 31 columns, indent included: "  available" is 11 characters and gets 20
// spaces. Only the label is measured, so the value may be styled. A label of 29 characters or more
// would touch its value.
std::string labelled_line(std::string_view label, std::string_view value) {
  std::string s = "  " + std::string(label);
  if (s.size() < LABEL_COLUMNS) s.append(LABEL_COLUMNS - s.size(), ' ');
  return s + std::string(value) + "\n";
}

// The total is where the last volume ends, its start plus its length: volumes of 100 and 40 bytes
// give 100 + 40 = 140. It comes from the volume table held in the session, not from the disk, and
// is 0 when there is no such table.
uint64_t recorded_size(const engine::Session& a) {
  if (!a.storage || !a.storage->volumes || a.storage->volumes->empty()) return 0;
  const auto& last = a.storage->volumes->back();
  return add_sat(last.start, last.length);
}

// On a resumed run the archive may have shrunk, so its present size is shown with the recorded one
// behind it as "originally". If the check fails or both sizes agree, only the recorded size is
// printed; the failure is not reported here.
std::string archive_text(const engine::Session& a, std::string_view what, bool resuming) {
  const uint64_t size = recorded_size(a);
  if (resuming && a.storage) {
    auto current = session::check_unchanged(*a.storage);
    if (current && *current != size)
      return text::format("{} {} ({} originally)", size_text(*current), what, size_text(size));
  }
  return text::format("{} {}", size_text(size), what);
}

// ---- the space plan

Result<PlanVerdict> print_space_plan(engine::Session& a, const fs::path& destination, const journal::Journal* journal,
                                     uint64_t reserve, bool keep_archive, Writer& w) {
  // A failure to plan returns here, before anything is printed. The session layer needs only to
  // know whether a journal exists; the journal itself is used for the wording.
  session::SpacePlan plan = TRY(session::plan_space(a, destination, journal != nullptr, reserve, keep_archive));
  return write_space_plan(a, plan, journal, w);
}

// QUIET silences the figures and notes, but the explanation of missing space is printed
// regardless. The returned verdict holds the same shortfall that the message names, so the caller
// need not work it out again. A non-null journal means a resumed run and must stay valid during
// the call.
PlanVerdict write_space_plan(const engine::Session& a, const session::SpacePlan& plan, const journal::Journal* journal,
                             Writer& w) {
  const bool resuming = journal != nullptr;
  const uint64_t remaining = session::remaining_bytes(a);
  auto dim = [&](std::string_view s) { return w.styled(s, Style::Dim); };
  // Built once because both modes print it, at different places: straight after the available
  // space when the archive is kept, and after the standard need otherwise.
  const std::string required_line =
      labelled_line("required", w.styled(size_text(plan.required), Style::Bold) + " " +
                                    dim(text::format("(+{} reserved)", size_text(plan.reserve))));
  if (!QUIET) {
    // The archive's name is escaped because control characters in a file name would otherwise act
    // on the terminal.
    w << w.styled(display_text::escape_controls(session::display_name(a)), Style::Bold) + "  " +
             archive_text(a, session::kind_name(a.kind), resuming) + ", " + size_text(remaining) + " uncompressed in " +
             entries_text(session::entry_count(a)) + (resuming ? " remaining" : "") + "\n";
    if (resuming)
      w << text::format("  resuming: {} of {} remaining\n", size_text(remaining), size_text(journal->total_size));
    if (auto names = shown_encoding(a)) w << labelled_line("names", *names);
    w << labelled_line("available", size_text(plan.available));
    if (plan.keep_archive) {
      w << required_line;
      w << "  " + dim("note: the archive is kept, so space is required for all extracted files") + "\n";
    } else {
      w << labelled_line("standard extraction needs", size_text(plan.standard_need));
      w << required_line;
      if (!plan.on_destination_drive)
        w << "  " +
                 dim("note: the destination is on another drive, so removing the archive does not free space there") +
                 "\n";
      if (plan.stream_kept_whole)
        w << "  " +
                 dim("note: this drive cannot release space inside a file, so the compressed archive remains whole "
                     "until extraction completes and room is required for the archive and every extracted file") +
                 "\n";
    }
  }
  const uint64_t shortfall = session::shortfall(plan);
  if (plan.fits) {
    if (!QUIET) {
      w << labelled_line("available after", size_text(plan.available_after));
      // The other mode is mentioned only if it is possible and its full need fits beside the
      // reserve. The insufficient-space part below does the same in the other direction with the
      // in-place need.
      if (!plan.keep_archive && plan.other_mode_possible &&
          session::fits_within(plan.available, plan.standard_need, plan.reserve))
        w << "  " + dim("note: there is also enough space to keep the archive (--keep-archive)") + "\n";
    }
    return {true, shortfall};
  }
  w << w.styled("Insufficient disk space:", Style::BoldRed) +
           text::format(" {} more is required. Free up space or lower --keep-free.\n", size_text(shortfall));
  if (plan.keep_archive && plan.other_mode_possible &&
      session::fits_within(plan.available, plan.in_place_need, plan.reserve))
    w << text::format("Without --keep-archive, the archive is removed during extraction and only {} is required.\n",
                      size_text(plan.in_place_need));
  if (plan.solid_block_too_large)
    w << dim("Most of the required space is one solid block, which can only be released after it is fully extracted. "
             "Archives created with smaller solid blocks require much less space.") +
             "\n";
  // Two facts pick the wording: whether the file is the whole archive and whether it spans at
  // least two parts. With 3 parts in an archive that holds more, the text says that one file in
  // this archive is split across 3 parts, and the second sentence speaks of removing parts.
  if (plan.largest_unit) {
    const auto& l = *plan.largest_unit;
    const bool parts = l.parts >= 2;
    std::string first;
    if (l.whole_archive)
      first = parts ? text::format("This archive is one {} file split across {} parts", size_text(l.size), l.parts)
                    : text::format("This archive is one {} file", size_text(l.size));
    else
      first = parts ? text::format("One {} file in this archive is split across {} parts", size_text(l.size), l.parts)
                    : text::format("One file in this archive is {}", size_text(l.size));
    const char* second = parts ? "Parts can only be removed once that whole file is out"
                               : "Its space in the archive is only released once all of it is out";
    w << text::format("{}. {}, so it needs room for all of it. Free {} more, or extract it to another drive.\n", first,
                      second, size_text(shortfall));
  }
  return {false, shortfall};
}

// ---- restart points

uint64_t large_solid_block() { return thresholds().progressive; }

namespace {

// What keeps the unit starting at `start` off the stream road on this
// destination, as the run decides it.
RestartResult::Whole whole_reason(engine::Session& a, uint64_t start, const fs::path& destination) {
  using W = RestartResult::Whole;
  // Finds the unit by its start offset in a linear walk. An offset that matches no unit is
  // answered with NoStream instead of an index past the end.
  size_t i = 0;
  while (i < a.units.size() && a.units.start(i) != start) ++i;
  if (i == a.units.size()) return W::NoStream;
  // Missing storage counts as selected. That makes `frees` false without touching a.storage and
  // returns before the probe below, so the pointer is dereferenced only when it is set.
  const bool selected = !a.storage || a.storage->selected;
  const bool frees = !selected && session::same_device_as(*a.storage, destination);
  // Asked first because a unit that can be streamed needs no reason. The tests after it only
  // explain a refusal, and their order matters: the drive is compared before the probe, so
  // NoRelease is given only when the destination shares the archive's drive.
  if (session::stream_for_unit(a, i, frees)) return W::No;
  // Volumes selected one by one are never cut as the run goes.
  if (selected) return W::NoStream;
  if (!frees) return W::OtherDrive;
  if (!a.punch_probe->get(*a.storage, a.handed_folder).frees_space) return W::NoRelease;
  return W::NoStream;
}

}  // namespace

// The result runs from the archive's last unit to its first, the reverse of the session layer's
// order. An archive without matching blocks gives an empty vector, not an empty optional.
// `destination` may be null; `whole` then keeps its default.
std::optional<std::vector<RestartResult>> analyse_restart_points(engine::Session& a, uint64_t min_size,
                                                                 const std::function<bool()>& stop,
                                                                 const fs::path* destination) {
  // Only a reader of solid LZMA2 blocks reports restart points; the engine's
  // analysis goes from the archive's first unit to its last.
  std::vector<session::RestartAnalysis> found = session::analyse_restart_points(a, min_size, stop);
  std::vector<RestartResult> out;
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    // The cast gives null for another kind of report and for a missing one, and both are skipped.
    const auto* r = dynamic_cast<const archive::LzmaRestartReport*>(it->report.get());
    if (!r) continue;
    RestartResult b;
    b.method = r->method;
    // Status and reason are converted by number, so the enumerators here and in the reader's
    // report must keep the same values. A reordering on one side would compile and show the wrong
    // text.
    b.status = static_cast<RestartResult::Status>(r->outcome);
    b.reason = static_cast<RestartResult::Reason>(r->reason);
    b.restart_points = r->restart_points;
    b.largest_gap = r->largest_gap;
    b.searched = r->searched;
    b.packed_size = r->packed_size;
    b.uncompressed_size = r->uncompressed_size;
    if (destination) b.whole = whole_reason(a, it->unit_start, *destination);
    out.push_back(std::move(b));
  }
  return out;
}

// Joins a finding and its consequence into one note. A single block is described in detail,
// several are only counted, and no blocks give no note. The search results decide the first part,
// and each block's `whole` value decides the second.
std::optional<std::string> restart_note(const std::vector<RestartResult>& blocks) {
  using S = RestartResult::Status;
  using R = RestartResult::Reason;
  if (blocks.empty()) return std::nullopt;
  std::string finding;
  if (blocks.size() == 1) {
    const RestartResult& b = blocks.front();
    std::string d;
    const auto not_searched = [](std::string_view why) {
      return text::format("was not searched for restart points: {}", why);
    };
    switch (b.status) {
      case S::Searched:
        d = b.restart_points == 0 ? std::string("has no restart points: its LZMA2 data was written in one piece")
                                  : text::format("has {}, {}", points_text(b.restart_points),
                                                 text::format("at most {} of output apart", size_text(b.largest_gap)));
        break;
      // A search cut short can only give a lower bound, hence "at least", and no largest gap is
      // named because the unsearched rest may hold a wider one. With no points found, the text
      // separates a block searched in part from one the search never reached.
      case S::TimeLimit:
        if (b.restart_points > 0)
          d = text::format("has at least {}: the search stopped at its time limit, {} of output into the block",
                           points_text(b.restart_points), size_text(b.searched));
        else if (b.searched > 0)
          d = text::format(
              "has no restart points in the {} of output searched from its start, where the search stopped at its "
              "time limit",
              size_text(b.searched));
        else d = not_searched("the search had reached its time limit");
        break;
      case S::NotSearched:
        switch (b.reason) {
          case R::Filter:
            d = not_searched("a filter sits in front of its LZMA2 data");
            break;
          case R::Bcj2:
            d = not_searched("it uses BCJ2");
            break;
          case R::Encrypted:
            d = not_searched("it is encrypted");
            break;
          case R::OtherMethod:
            d = not_searched(text::format("it uses {}", b.method));
            break;
          case R::InvalidChunks:
            d = "could not be searched for restart points: its data does not read as the LZMA2 stream the archive's "
                "header describes";
            break;
          case R::ReadError:
            d = "could not be searched for restart points: its data could not be read";
            break;
          case R::TooManyChunks:
            d = "was not searched to its end for restart points: it has more LZMA2 chunks than are followed";
            break;
          case R::Lzma:
            d = "has no restart points: LZMA data has none";
            break;
        }
        break;
    }
    finding = text::format("one solid block holds {} and {}", size_text(b.uncompressed_size), d);
  } else {
    // A block searched to its end with 4 points, one stopped by the time limit with 2, and one not
    // searched give found = 2 and stopped = 1: "found in 2 of 3 large solid blocks", followed by
    // the time limit remark.
    uint64_t stopped = 0, found = 0, gap = 0;
    bool any_gap = false;
    for (const auto& b : blocks) {
      if (b.status == S::TimeLimit) ++stopped;
      if (b.status != S::NotSearched && b.restart_points > 0) ++found;
      if (b.status == S::Searched && b.restart_points > 0) {
        any_gap = true;
        gap = std::max(gap, b.largest_gap);
      }
    }
    std::string suffix;
    // The remark on the time limit takes precedence over the gap, since the largest gap seen says
    // nothing about the parts that were not reached.
    if (stopped > 0)
      suffix = text::format("; the search stopped at its time limit before the end of {}", blocks_text(stopped));
    else if (any_gap) suffix = text::format(", at most {} of output apart", size_text(gap));
    finding = text::format("restart points were found in {} of {} large solid blocks{}", found,
                           static_cast<uint64_t>(blocks.size()), suffix);
  }
  // The stream sentence holds only where a block with restart points may take
  // that road; where none may, each is extracted whole and the note says so.
  bool with_points = false, streamed = false;
  // One block that may be streamed is enough for the general sentence. Otherwise the last block
  // with points sets the reason; OtherDrive and NoRelease are spelled out, while NoStream adds no
  // explanation.
  RestartResult::Whole why = RestartResult::Whole::No;
  for (const auto& b : blocks) {
    if (b.status == S::NotSearched || b.restart_points == 0) continue;
    with_points = true;
    if (b.whole == RestartResult::Whole::No) streamed = true;
    else why = b.whole;
  }
  if (with_points && !streamed) {
    std::string held = blocks.size() == 1 ? ". Here it is extracted whole and released only after it is fully extracted"
                                          : ". Here they are extracted whole and released only after they are fully "
                                            "extracted";
    if (why == RestartResult::Whole::OtherDrive) held += ": the destination is on another drive";
    else if (why == RestartResult::Whole::NoRelease) held += ": this drive cannot release space inside a file";
    return finding + held + ".";
  }
  return finding +
         ". An LZMA2 block with restart points is extracted as a stream when it does not fit whole, freeing its space "
         "as it goes; any other solid block is released only after it is fully extracted.";
}

void print_restart_points(engine::Session& a, const fs::path& destination, bool keep_archive, Writer& w) {
  // The note is about freeing the archive's space during extraction, which has no bearing on a run
  // that keeps the archive.
  if (QUIET || keep_archive) return;
  // The search may take one second in total, not one per block. The steady clock keeps that limit
  // independent of changes to the system time. Blocks left over when it ends are worded as stopped
  // by the time limit.
  DeadlinePassed deadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  auto blocks = analyse_restart_points(a, large_solid_block(), deadline, &destination);
  if (!blocks) return;
  if (auto n = restart_note(*blocks)) w << "  " + w.styled("note: " + *n, Style::Dim) + "\n";
}

// ---- the listing

std::string listed_name(std::string_view name) { return display_text::escape_controls(name); }

// Prints a heading, one row per entry and a closing summary. Without an archive in the session it
// prints nothing, so print_listing reports the fully extracted case itself. The cast is there to
// call archive() on a const session; the result is held as a pointer to const.
void write_listing(const session::Session& s, Writer& w) {
  const engine::Session* a = const_cast<session::Session&>(s).archive();
  if (!a) return;
  auto dim = [&](std::string_view t) { return w.styled(t, Style::Dim); };
  w << w.styled(pad_left("Size", SIZE_COLUMNS) + "  Name", Style::Bold) + "\n";
  // The rows go out in large writes: one write a row is most of the time of
  // a listing of many small entries.
  constexpr size_t ROWS_WRITE = 65536;
  // Folders and links have no size to show, but need the blank column so that their names line up
  // with those of files.
  const std::string blank(SIZE_COLUMNS, ' ');
  std::string rows;
  // The buffer is flushed after the row that takes it past the limit, so the extra 4096 bytes
  // leave room for that last row. A longer row merely makes the string grow.
  rows.reserve(ROWS_WRITE + 4096);
  for (const archive::EntryView e : a->units.entries()) {
    switch (e.kind) {
      case archive::EntryKind::File: {
        const std::string size = size_text(e.size);
        if (size.size() < SIZE_COLUMNS) rows.append(SIZE_COLUMNS - size.size(), ' ');
        rows += size;
        rows += "  ";
        rows += listed_name(e.path);
        break;
      }
      case archive::EntryKind::Folder: {
        const std::string name = listed_name(e.path);
        rows += blank;
        rows += "  ";
        rows += name;
        // Some stored folder names already end in a slash, and a second one is not added.
        if (!name.ends_with('/')) rows += '/';
        break;
      }
      case archive::EntryKind::Link:
        rows += blank + "  " + listed_name(e.path) + " " + dim("(symlink)");
        break;
      case archive::EntryKind::HardLink:
        rows += blank + "  " + listed_name(e.path) + " " +
                dim(text::format("(link to {})", listed_name(e.hard_link_target)));
        break;
    }
    rows += '\n';
    if (rows.size() >= ROWS_WRITE) {
      w << rows;
      rows.clear();
    }
  }
  if (!rows.empty()) w << rows;
  // QUIET drops only the summary and notes; the heading and the rows are the requested output and
  // have been written by now.
  if (QUIET) return;
  const auto* resumed = s.as_resumed();
  w << dim(entries_text(session::entry_count(*a)) + (resumed ? " remaining" : "") + ", " +
           size_text(session::remaining_bytes(*a)) + " uncompressed, " +
           archive_text(*a, std::string(session::kind_name(a->kind)) + " archive", resumed != nullptr)) +
           "\n";
  // On a resumed archive the rows cover only what is left, so this tells where the rest went.
  // can_restore decides whether going back is offered beside finishing.
  if (resumed)
    w << dim(text::format("partly extracted: the other entries are already in {}. {}",
                          display_text::escape_controls_lossy(resumed->journal.output),
                          can_restore(resumed->journal)
                              ? "Run `kestrune extract` to finish, or `kestrune restore` to stop."
                              : "Run `kestrune extract` to finish. It can no longer be restored, since part of the "
                                "archive's data is already released.")) +
             "\n";
  if (auto names = shown_encoding(*a)) w << dim("names read as " + *names) + "\n";
  if (a->reader)
    if (auto n = a->reader->in_place_refusal()) w << dim("note: " + display_text::escape_controls(*n)) + "\n";
}

// An archive that cannot be opened, or has nothing left, is reported and the loop goes on with the
// next one. Each archive's own status is folded into the returned one through keep_first.
ExitStatus print_listing(const std::vector<fs::path>& archives, const Secret& secret) {
  ExitStatus status = ExitStatus::Ok;
  for (size_t i = 0; i < archives.size(); ++i) {
    if (archives.size() > 1 && !QUIET) {
      if (i > 0) out() << "\n";
      out() << out().styled(shown_path(archives[i]), Style::Bold) + "\n";
    }
    ExitStatus st = ExitStatus::Ok;
    auto opened = open_archive(archives[i], std::nullopt, std::nullopt, false, secret, {});
    if (!opened) st = report_error(opened.error());
    else if (opened->session.is_all_extracted()) st = report_error(Error("no entries remain in this archive"));
    else write_listing(opened->session, out());
    keep_first(status, st);
  }
  return status;
}

// ---- JSON

std::optional<std::string> modified_at_text(const archive::Time& t) {
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  int64_t days = t.sec / 86400;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder and a day
  // must be borrowed. For sec = -1, days 0 and rem -1 become -1 and 86399, which gives
  // 1969-12-31T23:59:59Z.
  int64_t rem = t.sec % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. Day 0 of 1970 gives z = 719468, era 4, doe 135080, yoe 369, doy
  // 306 and mp 10, which is January 1.
  const int64_t z = days + 719468;
  // The adjustment for a negative z makes the division round down, so that doe stays within 0 to
  // 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 0 to 9 are March to December, and 10 and 11 are January and February.
  // Those two belong to the next calendar year, which is why the year below gains 1: 369 + 1600 +
  // 1 = 1970.
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // The format has four year digits. A year outside them yields no text, which the entry writer
  // turns into a JSON null.
  if (year < 0 || year > 9999) return std::nullopt;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60));
  std::string s = buf;
  // Whole seconds carry no fraction. Otherwise nine digits are written and trailing zeros dropped:
  // 500000000 ns becomes ".5", and 1000 ns becomes ".000001".
  if (t.nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09u", t.nsec % 1000000000u);
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "Z";
}

// The counterpart of slash_path_text for names held as raw bytes, with the same two steps: valid
// UTF-8 first, then forward slashes.
std::string json_path_text(std::string_view bytes) {
  std::string s = text::lossy_utf8(bytes);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The fields are first set to null, so an archive that failed to open (`s` null) still gives an
// object with the same keys. A resumed archive leaves archive_size_bytes null, because the
// recorded size is that of the untouched archive. A fully extracted one takes its format from the
// journal and counts zero entries.
Json archive_header(const std::string& archive_path, const session::Session* s) {
  Json o = Json::object();
  o["archive_path"] = archive_path;
  o["state"] = nullptr;
  o["format"] = nullptr;
  o["archive_size_bytes"] = nullptr;
  o["entry_count"] = nullptr;
  o["remaining_uncompressed_size_bytes"] = nullptr;
  if (!s) return o;
  o["state"] = s->is_new() ? "fresh" : "resuming";
  if (const engine::Session* a = const_cast<session::Session*>(s)->archive()) {
    o["format"] = std::string(session::kind_name(a->kind));
    if (s->is_new()) o["archive_size_bytes"] = recorded_size(*a);
    o["entry_count"] = session::entry_count(*a);
    o["remaining_uncompressed_size_bytes"] = session::remaining_bytes(*a);
  } else if (const auto* done = s->as_all_extracted()) {
    o["format"] = text::lossy_utf8(session::format_name(done->journal));
    o["entry_count"] = 0;
    o["remaining_uncompressed_size_bytes"] = 0;
  }
  return o;
}

namespace {

// A value's compact text, or none when it cannot be written (a fault of ours:
// every text put in is valid UTF-8).
std::optional<std::string> json_text(const Json& v) {
  try {
    // The -1 asks for compact text on one line, and non-ASCII characters stay as UTF-8. The
    // replace handler substitutes invalid bytes instead of throwing.
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Writes one complete array and no newline, so the caller can embed it in an object. After a write
// failure it returns with the array unclosed; the caller has to look at w.failure().
void write_entries_json(const engine::Session& a, Writer& w) {
  // Written as text straight away, the same as the compact form of one
  // object per entry: a tree of such objects takes about a kilobyte an entry,
  // and building each takes longer than writing it. Strings go through the
  // JSON writer for their escapes.
  constexpr size_t PIECE = 65536;
  std::string out;
  out.reserve(PIECE + 4096);
  // `field` is copied as it stands and carries the punctuation before the value too, such as the
  // brace that opens an entry. Only `v` is escaped.
  auto string = [&](std::string_view field, const std::string& v) {
    out += field;
    out += json_text(Json(v)).value_or("\"\"");
  };
  out += '[';
  bool first = true;
  // An explicit iterator is used because the encrypted flag belongs to the entry's unit, which
  // it.unit() gives and the entry view is not asked for.
  for (auto it = a.units.entries().begin(); it != a.units.entries().end(); ++it) {
    const archive::EntryView e = *it;
    if (!first) out += ',';
    first = false;
    string("{\"path\":", json_path_text(e.path));
    switch (e.kind) {
      case archive::EntryKind::File:
        out += ",\"kind\":\"file\"";
        break;
      case archive::EntryKind::Folder:
        out += ",\"kind\":\"directory\"";
        break;
      case archive::EntryKind::Link:
        out += ",\"kind\":\"symlink\"";
        break;
      case archive::EntryKind::HardLink:
        out += ",\"kind\":\"hard_link\"";
        break;
    }
    out += ",\"size_bytes\":";
    out += std::to_string(e.size);
    out += ",\"mode\":";
    // The mode is written as a decimal number, so permissions 0644 appear as 420.
    out += e.mode ? std::to_string(*e.mode) : "null";
    // The time's text is digits and separators only: nothing to escape.
    std::optional<std::string> at = e.mtime ? modified_at_text(*e.mtime) : std::nullopt;
    out += ",\"modified_at\":";
    out += at ? "\"" + *at + "\"" : "null";
    out += a.units.encrypted(it.unit()) ? ",\"encrypted\":true" : ",\"encrypted\":false";
    if (e.kind == archive::EntryKind::HardLink) string(",\"hard_link_target\":", json_path_text(e.hard_link_target));
    else out += ",\"hard_link_target\":null";
    out += '}';
    // Text goes out in pieces of about 64 KiB, which bounds the memory used for a long list. The
    // failure check follows each piece, so a closed output ends the walk early.
    if (out.size() >= PIECE) {
      w << out;
      out.clear();
      if (w.failure()) return;
    }
  }
  out += ']';
  w << out;
}

// A plan is made for one mode, so only that mode's fit field holds true or false and the other is
// null, meaning not examined. A kept archive that does not fit gives fits_in_place null and
// fits_with_archive_kept false.
Json space_plan_json(const session::SpacePlan& plan) {
  Json o = Json::object();
  o["needed_bytes"] = plan.required;
  o["available_bytes"] = plan.available;
  o["reserved_bytes"] = plan.reserve;
  o["fits_in_place"] = plan.keep_archive ? Json(nullptr) : Json(plan.fits);
  o["fits_with_archive_kept"] = plan.keep_archive ? Json(plan.fits) : Json(nullptr);
  o["in_place_refusal_reason"] = plan.in_place_refusal ? Json(text::lossy_utf8(*plan.in_place_refusal)) : Json(nullptr);
  return o;
}

// Null stands for unknown and 0 for searched without a find. A block of 20 MB stopped after 5 MB
// with 3 points gives 3 points, complete false, 5 MB searched, a null spacing and a null reason.
Json solid_blocks_json(const std::vector<RestartResult>& blocks) {
  using S = RestartResult::Status;
  // Indexed by the numeric value of RestartResult::Reason, so the order must follow the
  // enumerators, and a new reason needs its text here.
  static const char* const REASONS[] = {"lzma",         "filter",         "bcj2",       "encrypted",
                                        "other_method", "invalid_chunks", "read_error", "too_many_chunks"};
  Json arr = Json::array();
  for (const auto& b : blocks) {
    const bool searched = b.status != S::NotSearched;
    Json o = Json::object();
    o["packed_size_bytes"] = b.packed_size;
    o["uncompressed_size_bytes"] = b.uncompressed_size;
    o["method"] = text::lossy_utf8(b.method);
    o["restart_points"] = searched ? Json(b.restart_points) : Json(nullptr);
    o["restart_points_complete"] = searched ? Json(b.status == S::Searched) : Json(nullptr);
    o["searched_uncompressed_size_bytes"] =
        !searched ? Json(nullptr) : Json(b.status == S::Searched ? b.uncompressed_size : b.searched);
    // A spacing is stated only for a search that reached the end, as the unsearched rest could
    // hold a wider gap.
    o["max_restart_spacing_bytes"] =
        b.status == S::Searched && b.restart_points > 0 ? Json(b.largest_gap) : Json(nullptr);
    // The order of the tests matters: points found mean no reason, even if the search was cut
    // short. The table is consulted only for a block that was not searched, where `reason`
    // applies.
    if (searched && b.restart_points > 0) o["no_restart_points_reason"] = nullptr;
    else if (b.status == S::Searched) o["no_restart_points_reason"] = "no_dictionary_resets";
    else if (b.status == S::TimeLimit) o["no_restart_points_reason"] = "time_limit";
    else o["no_restart_points_reason"] = REASONS[static_cast<size_t>(b.reason)];
    arr.push_back(std::move(o));
  }
  return arr;
}

Json damaged_rows(const std::vector<journal::DamagedEntry>& damaged) {
  Json arr = Json::array();
  for (const auto& d : damaged) {
    Json o = Json::object();
    o["path"] = slash_path_text(d.path);
    o["size_bytes"] = d.size;
    o["saved_bytes"] = d.saved;
    // A side file is named only if some bytes of the entry were saved. Its path is derived from
    // the entry's path and the damaged suffix, not read from the record.
    o["saved_path"] =
        d.saved > 0 ? Json(slash_path_text(platform::side_path(d.path, session::DAMAGED_SUFFIX))) : Json(nullptr);
    o["reason"] = std::string(session::damage_reason_name(d.why));
    o["reread_from_byte"] = d.reread_from;
    arr.push_back(std::move(o));
  }
  return arr;
}

// Ends the document with a newline. Should the text fail to build, an empty object keeps the
// output valid JSON.
void write_json(const Json& doc, Writer& w) { w << json_text(doc).value_or("{}") + "\n"; }

// Writes one document for the whole command, with an object per archive in the order given. An
// archive's failure is recorded inside its object and in the status, and the loop continues; only
// a failing output stops it, and that is returned as an error in place of a status.
Result<ExitStatus> report_json(const std::vector<fs::path>& archives, const Secret& secret) {
  // Each archive's object goes out as soon as it is made; a write error ends
  // the report.
  Writer& w = out();
  w << R"({"version":1,"archives":[)";
  ExitStatus status = ExitStatus::Ok;
  for (size_t i = 0; i < archives.size() && !w.failure(); ++i) {
    const fs::path& path = archives[i];
    ExitStatus st = ExitStatus::Ok;
    std::optional<Error> failure;
    auto opened = open_archive(path, std::nullopt, std::nullopt, false, secret, {});
    // An archive with nothing left opens successfully but has no entries to list. Treating it as a
    // failure also keeps the dereference of archive() further down from meeting a null pointer.
    if (opened && opened->session.is_all_extracted()) failure = Error("no entries remain in this archive");
    if (!opened) failure = opened.error();
    Json o = archive_header(archive_path_text(path), failure ? nullptr : &opened->session);
    if (failure) {
      st = report_error(*failure);
      o["entries"] = nullptr;
      o["error"] = display(*failure);
    }
    std::optional<std::string> object = json_text(o);
    if (i > 0) w << ",";
    // The entries are streamed, so the header object is reopened instead of being extended as a
    // tree. {"state":"fresh"} becomes {"state":"fresh","entries":[...],"error":null}. A failed
    // archive already has both fields in its object and is written whole.
    if (!failure && object) {
      // The header's text is an object with fields, so it ends in "}".
      object->back() = ',';
      w << *object + "\"entries\":";
      write_entries_json(*opened->session.archive(), w);
      w << ",\"error\":null}";
    } else {
      w << object.value_or("{}");
    }
    keep_first(status, st);
  }
  w << "]}\n";
  // Checked after the closing text, so a failure in that last write is noticed too. It takes
  // precedence over the statuses gathered from the archives.
  if (w.failure()) return fail(*w.failure());
  return status;
}

}  // namespace kestrune::cli
