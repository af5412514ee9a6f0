// Volume sets whose parts the user names one by one (--parts), and the test
// of the nested extraction for a volume set it wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/archive/archive_errors.hpp"
#include "core/archive/detect.hpp"
#include "core/archive/filter/xz_index.hpp"
#include "core/archive/io/volumes.hpp"
#include "core/archive/reader.hpp"
#include "core/base/arith.hpp"
#include "core/base/text.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/open.hpp"
#include "core/engine/resume.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/session/session.hpp"
#include "core/session/session_internal.hpp"

namespace kestrune::inline session {

namespace {

bool regular_file_at(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// False for a dangling symbolic link, for which `exists_nofollow` is true.
bool exists_following(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Byte for byte, or after case folding when both are UTF-8. Unlike the
// collision check, this does not ask the drive: the user may spell a part
// in any case, and the path is kept as given.
bool same_name_or_folded(const std::string& own, const std::string& expected) {
  if (own == expected) return true;
  return text::is_valid_utf8(own) && text::is_valid_utf8(expected) &&
         platform::fold_case(own) == platform::fold_case(expected);
}

std::string name_of(const fs::path& p) { return std::string(platform::file_name_of(p.native())); }

// A bare file name has no parent and gives ".", so the result can be used as a folder to search.
fs::path folder_of(const fs::path& p) {
  const auto parent = platform::parent_of(p.native());
  return parent ? fs::path(*parent) : fs::path(".");
}

// The name volume `part` has in the set of `first`, and whether it is the
// first part's own number.
struct Expected {
  std::string name;
  bool is_first = false;
};

// Reads the number from the part's own name and builds the name that number has in the set of
// `first`; the caller compares the two. With first `game.7z.001`, the part `other.7z.002` yields
// `game.7z.002`, which does not match, so the part is refused. Gives nothing when the part's name
// does not parse in the set's scheme.
std::optional<Expected> expected_name(const storage::SplitSetKind& kind, const fs::path& first, const fs::path& part) {
  if (const auto* zip = std::get_if<storage::SplitZipFirst>(&kind)) {
    const auto parsed = storage::parse_split_zip_name(part);
    if (!parsed) return std::nullopt;
    // The closing part is named from the first part alone and takes no index.
    if (parsed->kind == storage::SplitZipKind::Last) {
      const auto last = storage::split_zip_last_name(first);
      if (!last) return std::nullopt;
      return Expected{name_of(*last), false};
    }
    const auto p = storage::split_zip_part_name(first, parsed->index);
    if (!p) return std::nullopt;
    (void)zip;
    return Expected{name_of(*p), parsed->index == 0};
  }
  if (const auto* numbered = std::get_if<storage::NumberedFirst>(&kind)) {
    const auto parsed = storage::parse_numbered_name(part);
    if (!parsed) return std::nullopt;
    const fs::path p = storage::format_volume_number_width(numbered->stem, numbered->width, parsed->number);
    // Numbers 0 and 1 both count as the first part, so neither is accepted as a later volume.
    return Expected{name_of(p), parsed->number <= 1};
  }
  if (const auto* rar = std::get_if<storage::RarFirst>(&kind)) {
    const auto parsed = storage::parse_volume_name(part);
    // The naming style must agree as well, or an index from one RAR scheme would be turned into a
    // name of the other.
    if (!parsed || parsed->style != rar->name.style) return std::nullopt;
    const auto p = storage::format_volume_number(rar->name, parsed->index);
    if (!p) return std::nullopt;
    return Expected{name_of(*p), parsed->index == 0};
  }
  return std::nullopt;
}

// A failure that says which volume is missing, moved or not found.
bool names_a_volume(const Error& failure) {
  return find<storage::MissingVolume>(failure) || find<storage::MovedVolume>(failure) ||
         find<storage::PartNotFound>(failure);
}

// The recorded volumes whose data the run still needs that the user picked
// elsewhere; none replaced gives nothing.
Result<std::optional<std::vector<fs::path>>> rebound_volumes(const journal::Journal& j,
                                                             const std::vector<fs::path>& picked) {
  std::vector<std::pair<fs::path, uint64_t>> list = j.parts;
  // Paths from an earlier reopening take precedence over the recorded ones, but only if there is
  // one for each volume; a list of another length could not be matched up by index.
  if (!j.reopen.empty() && j.reopen.size() == list.size())
    for (size_t i = 0; i < list.size(); ++i) list[i].first = j.reopen[i];
  if (list.empty()) return std::optional<std::vector<fs::path>>();
  // Counts the bytes from the front of the set that must still be readable: the whole set when
  // volumes are kept, else the committed length. With three volumes of 100 bytes and 150
  // committed, the first covers 100, the second the other 50, and the third is not looked at.
  uint64_t remaining = 0;
  if (j.keep)
    for (const auto& part : list) remaining = add_sat(remaining, part.second);
  else remaining = j.committed_len;
  bool replaced = false;
  // The first volume is never replaced, so its size is taken off before the loop starts at index
  // 1.
  if (list.size() > 1 && remaining > list[0].second) {
    remaining -= list[0].second;
    for (size_t i = 1; i < list.size(); ++i) {
      fs::path& recorded = list[i].first;
      for (const fs::path& p : picked) {
        // Picked files are matched by file name alone, with case folded, since the folder is
        // expected to differ.
        if (!engine::same_name_folded(p, text::to_text(recorded.filename())) || p == recorded) continue;
        std::error_code ec;
        const bool there = fs::exists(recorded, ec);
        if (ec) return fail(Error::from_errno(ec.value()).context("checking {}", recorded));
        // A volume still at its recorded path wins over a picked file of the same name. This
        // leaves the inner loop only; the next volume is still examined.
        if (there) break;
        const fs::path canonical = fs::canonical(p, ec);
        if (ec) return fail(Error::from_errno(ec.value()).context("resolving {}", p));
        // Opened only to find out now whether it can be; the handle is dropped at the end of this
        // pass and the path is what is kept.
        auto file = platform::open_regular_rw(canonical);
        if (!file) return fail(std::move(file.error()).context("opening the picked volume {}", p));
        recorded = canonical;
        replaced = true;
        break;
      }
      const uint64_t size = list[i].second;
      // Stops at zero rather than wrapping, because the last volume needed is usually longer than
      // what remains.
      remaining = remaining > size ? remaining - size : 0;
      if (remaining == 0) break;
    }
  }
  if (!replaced) return std::optional<std::vector<fs::path>>();
  std::vector<fs::path> paths;
  for (auto& part : list) paths.push_back(std::move(part.first));
  return std::optional<std::vector<fs::path>>(std::move(paths));
}

}  // namespace

// Picks the one first part by name, whatever the order given: `game.7z.002` and then `game.7z.001`
// works. Files are not opened to judge this. Naming the first part twice is accepted if both
// spellings resolve to the same path; two different first parts are refused.
Result<SplitFirstPart> find_split_first_part(const std::vector<fs::path>& given) {
  static constexpr std::string_view NO_FIRST =
      "none of the parts given is the first part of a split archive, such as game.7z.001, game.z01 or "
      "game.part1.rar. Give it too. Nothing was modified";
  if (given.empty()) return fail(Error(std::string(NO_FIRST)));
  std::optional<fs::path> first;
  for (const fs::path& p : given) {
    if (std::holds_alternative<storage::NotFirst>(storage::split_set_kind(p))) continue;
    if (!first) {
      first = p;
    } else if (!platform::same_resolved_path(*first, p)) {
      return fail("{} and {} are both first parts. Give the parts of one archive. Nothing was modified", *first, p);
    }
  }
  if (!first) return fail(Error(std::string(NO_FIRST)));
  SplitFirstPart out{*first, {}};
  // A second pass is needed because parts listed ahead of the first one were skipped above. It
  // drops every spelling of the first part, which `build_parts_list` would otherwise refuse as not
  // a later volume.
  for (const fs::path& p : given)
    if (!platform::same_resolved_path(*first, p)) out.others.push_back(p);
  return out;
}

// Works in two stages. Each given path is first checked against the set and filed under its
// expected name; then the volumes are counted up from the first, looking for each among the given
// paths and in the known folders. A volume not given can therefore still be found beside one that
// was.
Result<PartsList> build_parts_list(const fs::path& first_given, const std::vector<fs::path>& given) {
  const fs::path first = TRY(make_absolute(first_given));
  const storage::SplitSetKind kind = storage::split_set_kind(first);
  if (std::holds_alternative<storage::NotFirst>(kind))
    return fail("{} is not the first part of a split archive", first);
  const bool split_zip = std::holds_alternative<storage::SplitZipFirst>(kind);

  // File name in the set's spelling -> the path as the user gave it. The
  // user's own spelling is kept: a name that differs only in case would
  // name no file on a drive that keeps case apart.
  std::map<std::string, fs::path> parts;
  std::vector<fs::path> folders{folder_of(first)};
  for (const fs::path& raw : given) {
    const fs::path part = TRY(make_absolute(raw));
    const std::string own = name_of(part);
    if (own.empty()) return fail("Select a volume file");
    const auto expected = expected_name(kind, first, part);
    if (!expected || expected->is_first || !same_name_or_folded(own, expected->name))
      return fail("{} is not a later volume of {}", part, first);
    if (!regular_file_at(part)) return fail("{} is not an available volume file", part);
    // Repeating a part is harmless if both paths resolve to the same file. Two different files for
    // one number are refused, since the order given should not decide which is read.
    auto [it, inserted] = parts.emplace(expected->name, part);
    if (!inserted && !platform::same_resolved_path(it->second, part))
      return fail("{} and {} are both given for the same volume. Give only one", it->second, part);
    // Folders are listed once each, beginning with the first part's own.
    const fs::path folder = folder_of(part);
    bool known = false;
    for (const fs::path& f : folders)
      if (platform::same_resolved_path(f, folder)) known = true;
    if (!known) folders.push_back(folder);
  }

  PartsList out;
  out.volumes.push_back(first);
  // Index 0 is the first part, already in the list. The count ends at the first volume not found,
  // which is not an error for numbered sets because their names do not tell how many there are.
  for (uint64_t i = 1;; ++i) {
    const auto expected = split_zip ? storage::split_zip_part_name(first, i) : storage::numbered_volume_name(first, i);
    if (!expected) break;
    const auto found = TRY(storage::pick_volume_path(*expected, parts, folders));
    if (!found) break;
    out.volumes.push_back(*found);
  }
  if (split_zip) {
    const auto last = storage::split_zip_last_name(first);
    if (!last) return fail("{} is not the first part of a split archive", first);
    const auto found = TRY(storage::pick_volume_path(*last, parts, folders));
    // Unlike a numbered set, a split zip has a known closing file, so its absence can be reported
    // at once.
    if (!found) return fail(Error::of(storage::MissingVolume{*last, std::nullopt}));
    out.volumes.push_back(*found);
  }
  // What is left was not reached by the count: with `.001` and `.002` found and `.003` missing, a
  // given `.004` remains here.
  if (!parts.empty()) return fail("The volumes given do not all belong to {}", first);
  // The index equals the number of volumes found, so after `.001` and `.002` it names `.003`.
  // `open_given_parts` puts this name in its message when the data ends early.
  if (!split_zip)
    if (const auto next = storage::numbered_volume_name(first, out.volumes.size())) out.next_name = name_of(*next);
  return out;
}

// Resumes a stopped run with picked files standing in for volumes that were moved. Success without
// a session means that no picked file replaced a volume, so the caller can tell this from a
// failure to reopen.
Result<std::optional<Session>> open_rebound(journal::Checked checked, const std::vector<fs::path>& picked,
                                            std::optional<std::string> password,
                                            std::shared_ptr<storage::ReadStats> archive_state,
                                            const PasswordProof& prove) {
  journal::Journal& j = checked.journal;
  std::optional<std::vector<fs::path>> rebound = TRY(rebound_volumes(j, picked));
  if (!rebound) return std::optional<Session>();
  // Set before the volumes are checked, and moved into the session with the rest of the journal,
  // so both use the new paths.
  j.reopen = std::move(*rebound);
  engine::Session a =
      TRY(engine::check_kept_volumes(j, checked.tail, false, std::move(password), std::move(archive_state), false));
  // The password is proven before the output paths are examined, so a wrong one is reported ahead
  // of a problem with the destination.
  TRY(prove(a));
  TRY(refuse_paths_through_links(a.units, j.output));
  TRY(check_not_onto_archive(a, j.output));
  return std::optional<Session>(Session{Session::Resumed{std::move(a), std::move(j), std::move(checked.tail)}});
}

// A failure that already names its volume is more exact than a plain early end, so it does not
// count here.
bool ran_out_of_data(const Error& failure) { return archive::is_unexpected_eof(failure) && !names_a_volume(failure); }

// Turns an early end of the data into an error naming the next numbered volume. It applies only
// where the set is numbered, no journal exists and no volume is named yet; otherwise the result is
// empty and the caller keeps its own error.
std::optional<Error> missing_later_piece(const Error& failure, const fs::path& first, const journal::Paths& paths) {
  if ((!archive::is_unexpected_eof(failure) && !find<EndsEarly>(failure)) || names_a_volume(failure))
    return std::nullopt;
  if (!std::holds_alternative<storage::NumberedFirst>(storage::split_set_kind(first)) || journal::exists(paths))
    return std::nullopt;
  const auto present = storage::open_archive_path(first, false);
  if (!present) return std::nullopt;
  // With `.001` and `.002` present the size is 2, and index 2 names `.003`. If that file exists, a
  // missing piece does not explain the failure.
  const auto next = storage::numbered_volume_name(first, present->size());
  if (!next || exists_following(*next)) return std::nullopt;
  return Error::of(storage::PartNotFound{*next});
}

// Identifies the volume at a zero-based index; messages count from 1. An index past the end, or
// storage without a volume list, is an error.
Result<VolumeBinding> bind_next_volume(const storage::ArchiveStorage& s, size_t index) {
  if (!s.volumes || index >= s.volumes->size()) return fail("no volume {} to identify", index + 1);
  const fs::path& path = (*s.volumes)[index].path;
  // The first volume may already be open, and then its own descriptor is identified rather than
  // whatever the path names now. The shared lock is held until the binding is done, so that the
  // descriptor is not exchanged meanwhile.
  if (index == 0 && s.first_volume && s.first_volume->file.fd() >= 0) {
    std::shared_lock g(s.first_volume->lock);
    return context(bound_volume::bind(s.first_volume->file.fd()), "identifying {}", path);
  }
  int fd;
  // `O_NOFOLLOW` refuses a symbolic link as the last component, and `O_NONBLOCK` keeps the open
  // from hanging on a pipe that has no writer.
  fd = platform::retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return fail(Error::last_os_error().context("identifying {}", path));
  // Closes the descriptor on return, after the binding has been made from it.
  platform::Fd owned(fd);
  return context(bound_volume::bind(fd), "identifying {}", path);
}

// Opens a set from parts named one by one: list the volumes, open them as one storage, identify
// them, then open the archive and check its entries. `for_extraction` decides how strict
// identification is: a failure there ends an extraction, while a mere reading goes on without
// bindings.
Result<engine::Session> open_given_parts(const fs::path& archive, const journal::Paths& paths, const GivenParts& given,
                                         bool for_extraction, std::optional<std::string> password,
                                         std::optional<archive::NameEncoding> name_encoding,
                                         std::shared_ptr<storage::ReadStats> archive_state) {
  // The progress files must be where a later run looks for them.
  if (!progress_files_beside(paths))
    return fail(
        "the progress files of an archive whose parts are in several folders must be next to its first part. "
        "Nothing was modified");
  // The parts in order, each given one or found beside the first or a given one.
  const PartsList list = TRY(build_parts_list(archive, given.paths));
  storage::StoragePtr s = TRY(storage::open_volume_list(list.volumes, extraction_access(for_extraction, given.keep)));
  s->selected = true;
  s->stop_at_keep_reason = given.stop_at_keep_reason;
  // Identification, so that a later run can prove these are the same files.
  if (!given.keep) {
    // Collected locally and handed to the storage only when every volume was identified, so that a
    // partial list is never left there.
    std::vector<VolumeBinding> bindings;
    Result<void> bound;
    for (size_t i = 0; i < list.volumes.size(); ++i) {
      auto b = bind_next_volume(*s, i);
      if (!b) {
        bound = fail(std::move(b.error()));
        break;
      }
      bindings.push_back(std::move(*b));
    }
    if (bound) {
      s->bindings = std::move(bindings);
      // Checks the new bindings against the volumes straight away, so a mismatch shows up before
      // any entry is read.
      bound = storage::check_recorded_volumes(*s, s->length(), false);
    }
    if (!bound) {
      if (for_extraction) return fail(std::move(bound.error()));
      // Bindings that failed the check must not stay behind, since later users would take them for
      // proof.
      s->bindings.reset();
    }
  }
  // Nothing may change a volume set that is kept or only read.
  if (given.keep || !for_extraction) s->keep.store(true);
  auto opened = engine::open_archive(s, std::move(password), name_encoding, std::move(archive_state), std::nullopt);
  if (!opened) {
    // A short read here often means that the count in `build_parts_list` stopped too early. For a
    // split zip `next_name` is empty, and the error passes through unchanged.
    if (list.next_name && engine::is_short_read(opened.error()))
      return fail(std::move(opened.error())
                      .context("{} was not found next to the first part or next to a part given. If the archive has "
                               "more parts, give the path of the next one too. Nothing was modified",
                               *list.next_name));
    return fail(std::move(opened.error()));
  }
  // The entries' names, refused with the encoding they were read in.
  auto checked = engine::check_entries(opened->units);
  if (!checked) {
    // Stays empty when there is no reader or it reports no encoding; the refusal then carries
    // none.
    std::optional<std::string> encoding;
    if (opened->reader)
      if (const auto e = opened->reader->name_encoding()) encoding = std::string(archive::encoding_name(*e));
    return fail(Error::wrap(NameRefused{encoding}, std::move(checked.error())));
  }
  // The entry check also produces the case index, which is kept with the session instead of being
  // built twice.
  opened->case_index = std::move(*checked);
  return std::move(*opened);
}

// True only if the set is whole and came entirely from this run. It lists the unbroken chain on
// disk, refuses if a written file of the set lies beyond a gap, and then requires each listed file
// to be among those written. Paths are compared exactly, so `first` and `written` must be spelled
// alike.
bool volume_set_was_written(const fs::path& first, const std::set<fs::path>& written) {
  std::vector<fs::path> listed;
  if (storage::is_split_zip_part(first)) {
    // Starts at 0 because this branch has not listed `first` yet; the numbered branch lists it
    // beforehand and starts at 1.
    for (uint64_t i = 0;; ++i) {
      const auto p = storage::split_zip_part_name(first, i);
      if (!p || !exists_following(*p)) break;
      listed.push_back(*p);
    }
    const auto last = storage::split_zip_last_name(first);
    if (!last || !exists_following(*last)) return false;
    listed.push_back(*last);
  } else {
    listed.push_back(first);
    for (uint64_t i = 1;; ++i) {
      const auto p = storage::numbered_volume_name(first, i);
      if (!p || !exists_following(*p)) break;
      listed.push_back(*p);
    }
  }
  if (written.empty()) return false;
  const auto first_parent = platform::parent_of(first.native());
  // Looks for strays: if `.001`, `.002` and `.004` were written, the chain ends at `.002`, and
  // `.004` leads back to the same first volume, so the set has a hole.
  for (const fs::path& w : written) {
    if (platform::parent_of(w.native()) != first_parent) continue;
    bool is_listed = false;
    for (const fs::path& l : listed)
      if (l == w) is_listed = true;
    if (is_listed) continue;
    // A volume of this set past a gap in the chain: the set is not whole.
    if (storage::first_volume_path_of(w) == first) return false;
  }
  // A volume that was on disk before the run would be read as part of the set, so one such file
  // rules the set out.
  for (const fs::path& l : listed)
    if (exists_following(l) && !written.contains(l)) return false;
  // The loop above skips files that do not exist, so the first volume needs this test of its own.
  return written.contains(first);
}

// Accepts any volume of a set and answers with the path of its archive, so several files can give
// the same result. Failures on the way are not reported: a file that cannot be resolved or opened
// is simply not an archive to take.
std::optional<fs::path> find_volume_set(const fs::path& written_file, const std::set<fs::path>& written) {
  if (!archive::classify_input(written_file)) return std::nullopt;
  auto resolved = resolve_archive_path(written_file);
  if (!resolved) return std::nullopt;
  // Classified again because resolving may have led to another file, such as the first volume of
  // the set.
  const auto kind = archive::classify_input(resolved->archive);
  if (!kind) return std::nullopt;
  const journal::Paths& p = resolved->paths;
  // Progress files are looked for without following links, so even a dangling link at one of these
  // paths excludes the archive.
  if (exists_nofollow(p.journal) || exists_nofollow(p.tail) || exists_nofollow(p.folders) ||
      (p.alternate && exists_nofollow(*p.alternate)))
    return std::nullopt;
  if (!volume_set_was_written(resolved->archive, written)) return std::nullopt;
  // A split zip must also open, without a password, to be taken. The opened session is dropped at
  // once; only its success matters.
  if (*kind == archive::Kind::SplitZip) {
    auto opened = engine::open_for_extraction(resolved->archive, false, std::nullopt, std::nullopt,
                                              std::make_shared<storage::ReadStats>());
    if (!opened) return std::nullopt;
  }
  return resolved->archive;
}

}  // namespace kestrune::inline session
