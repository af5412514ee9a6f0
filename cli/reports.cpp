/*
 * Turns the outcome of an extraction into sentences: damaged entries, renamed copies, entries
 * passed over, repaired names, and the choices left after data did not decode. The public
 * functions do not call one another; those that write get their facts and the Writer from the
 * caller and pick the wording from counts and flags. The lists of renamed copies and repaired
 * names stay silent under QUIET, while the texts on damage, passed-over entries and failures are
 * written regardless. entry_partly_extracted() writes nothing and looks its answer up from the
 * archive's path.
 */
#include "cli/reports.hpp"

#include <sys/stat.h>

#include <set>

#include "cli/checks.hpp"
#include "cli/open_archive.hpp"
#include "core/base/display_text.hpp"
#include "core/fs/files.hpp"
#include "core/session/extraction.hpp"
#include "core/session/facts.hpp"
#include "core/session/session.hpp"

namespace kestrune::cli {

// Expects at least one damaged entry, since the header is written without a test for an empty
// list. An entry counts as saved when its `saved` is above 0, so the count runs from 0 to k and
// decides the closing sentence.
void report_damaged_entries(const session::Completed& summary, bool kept, Writer& e) {
  const uint64_t k = summary.damaged.size();
  uint64_t saved = 0;
  for (const auto& d : summary.damaged)
    if (d.saved > 0) ++saved;
  const bool one = k == 1;
  e << e.styled(text::format("{} damaged in the archive and {} not extracted whole:",
                             one ? std::string("1 entry is") : text::format("{} entries are", k), one ? "was" : "were"),
                Style::BoldRed) +
           "\n";
  print_damage_reasons(summary.damaged, e);
  // `kept` is tested first: nothing was removed then, so what was saved does not matter. Otherwise
  // the cases are none, all or some saved. For 5 entries of which 2 were saved, the last branch
  // speaks of the 3 with nothing saved; that number cannot be 0 there, as the branch before it
  // takes that case.
  std::string closing;
  if (kept)
    closing = text::format("The archive was kept and still holds {} as {} {}.", one ? "it" : "them",
                           one ? "it" : "they", one ? "is" : "are");
  else if (one && saved == 1)
    closing = "Its data was removed from the archive with the rest, so the .damaged file is all that is left of it.";
  else if (one) closing = "Its data was removed from the archive with the rest, and nothing of it was saved.";
  else if (saved == 0)
    closing = "Their data was removed from the archive with the rest, and nothing of them was saved.";
  else if (saved == k)
    closing =
        "Their data was removed from the archive with the rest, so the .damaged files are all that is left of "
        "them.";
  else
    closing = text::format(
        "Their data was removed from the archive with the rest, so the .damaged files are all that is left of them, "
        "and nothing is left of the {} with nothing saved.",
        k - saved);
  e << closing + "\n";
  if (summary.report_path) e << text::format("This list is saved in {}.\n", shown_path(*summary.report_path));
}

void list_renamed_copies(const std::vector<std::pair<std::string, std::string>>& renames, const fs::path& destination,
                         Writer& w) {
  if (QUIET) return;
  // Each pair holds the name in the archive and the name its copy was saved under, both joined to
  // the destination.
  for (size_t i = 0; i < renames.size() && i < 10; ++i)
    w << text::format("The archive's copy of {} was saved as {}.\n", shown_path(destination / renames[i].first),
                      shown_path(destination / renames[i].second));
  // 12 pairs give ten lines and "and 2 more"; exactly ten give no closing line.
  if (renames.size() > 10) w << text::format("and {} more\n", static_cast<uint64_t>(renames.size() - 10));
}

namespace {

// What the stop left, as the advice's second sentence.
std::string_view saved_sentence(const DecodeFailure& f) {
  // Both texts are string literals, so the returned view stays valid. The advice for a partly
  // extracted entry does not use this and says outright that progress is saved.
  return f.nothing_saved ? "Nothing was committed before it, so the archive is as it was." : "Progress is saved.";
}

// The lines of a list shown before "and {} more".
constexpr size_t LISTED = 10;

}  // namespace

void list_passed_over(const std::vector<archive::PassedOver>& entries, Writer& e) {
  // Without entries the header is left out too, so a caller need not test first.
  if (entries.empty()) return;
  e << text::format("Passed over {}:\n", text::counted(entries.size(), "entry", "entries"));
  for (size_t i = 0; i < entries.size() && i < LISTED; ++i)
    e << text::format("  {}: {}\n", entries[i].name, entries[i].why);
  if (entries.size() > LISTED) e << text::format("  and {} more\n", static_cast<uint64_t>(entries.size() - LISTED));
}

void list_repaired_names(const std::vector<std::string>& names, Writer& w) {
  if (QUIET || names.empty()) return;
  // The verbs and pronouns below must change together: one name takes "was", "its entry was" and
  // "its", two take "were", "their entries were" and "their".
  const bool one = names.size() == 1;
  w << text::format(
      "{} marked as UTF-8 {} not valid UTF-8, so {} extracted with U+FFFD in place of {} invalid bytes:\n",
      text::counted(names.size(), "name", "names"), one ? "was" : "were", one ? "its entry was" : "their entries were",
      one ? "its" : "their");
  for (size_t i = 0; i < names.size() && i < LISTED; ++i) w << "  " << names[i] << "\n";
  if (names.size() > LISTED) w << text::format("  and {} more\n", static_cast<uint64_t>(names.size() - LISTED));
}

void advise_decode_failure(const DecodeFailure& f, Writer& e) {
  // The order matters: a resume point inside the entry wins over `solid`, because a second run
  // then decodes only from that point. In a solid block the data that failed may belong to a later
  // entry than the one named, so that text speaks of the block.
  if (f.partly_extracted)
    e << "The data of this entry did not decode. Progress is saved. Part of the entry is already extracted, so the "
         "same command decodes it again only from its last resume point: if it stops at this entry again, its data "
         "from that point on does not decode a second time either, and these are the ways on.\n";
  else if (f.solid)
    e << text::format(
        "The data of this entry, or of one after it in the same solid block, did not decode. {} Run the same command "
        "again: if it stops in this block again, data in the block is damaged in the archive, and these are the ways "
        "on.\n",
        saved_sentence(f));
  else
    e << text::format(
        "The data of this entry did not decode. {} Run the same command again: if it stops at this entry again, the "
        "entry is damaged in the archive, and these are the ways on.\n",
        saved_sentence(f));
  // With the archive kept, restore is offered even for a partly extracted entry. The return is
  // needed because the texts below warn of data being removed, which would be untrue here.
  if (f.kept) {
    e << "  To go on without it, run the command again with --skip-damaged: what decodes of a damaged entry is saved "
         "as NAME.damaged. The archive is kept, so nothing is removed from it.\n";
    e << text::format(
        "  To stop instead, run `kestrune restore {}`, which discards the progress and leaves the archive as it is.\n",
        f.archive_as_given);
    return;
  }
  e << "  To go on without it, run the command again with --skip-damaged: what decodes of a damaged entry is saved as "
       "NAME.damaged, and its data is then removed from the archive like every other entry's, so no other program can "
       "try to read it again.\n";
  // Restore refuses once archive data of a partly extracted entry was released, so advising it
  // would send the user into an error. That text says where the pieces lie instead.
  if (f.partly_extracted)
    e << text::format(
        "  `kestrune restore` cannot give the archive back at this point: part of this entry is already extracted and "
        "its archive data released, which restore refuses. To stop instead, leave everything as it is: the files "
        "extracted so far stay in {}, with what was extracted of this entry in NAME.kestrune-part, and the entries "
        "not yet extracted stay in what is left of the archive.\n",
        shown_path(f.destination));
  else
    e << text::format(
        "  To stop instead, run `kestrune restore {}`: the entries not yet extracted, this one included, become a "
        "standard archive again that other programs can open.\n",
        f.archive_as_given);
  // Reached only when the archive is not kept, so it tells how to avoid the removal in another
  // extraction.
  e << "  With --keep-archive from the start, an extraction never removes anything from the archive.\n";
}

// The path is resolved first, as the stopped run is looked up from the resolved paths. A path that
// does not resolve gives false, which as DecodeFailure::partly_extracted selects the wording for
// an entry with no resume point inside it.
bool entry_partly_extracted(const fs::path& archive_as_given) {
  auto resolved = session::resolve_archive_path(archive_as_given);
  if (!resolved) return false;
  return session::extraction::stopped_run(resolved->paths).entry_partly_extracted;
}

}  // namespace kestrune::cli
