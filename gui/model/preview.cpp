/*
 * Extracts one archive entry into a temporary folder, makes the copy read-only and passes it to a
 * launcher, then keeps finished copies for reuse. open_preview tries the kept copy first;
 * otherwise it puts the new folder into a PreviewCopy before any other work, so a failure at a
 * later step drops that record and its destructor cleans up. The closing flag is read between the
 * slow steps and ends the work with the stopped error. PreviewCopies ages copies from a kept list
 * through a retired list, and prune drops a copy only when the list is its sole holder.
 */
#include "gui/model/preview.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/base/text.hpp"
#include "core/fs/platform.hpp"
#include "core/session/queries.hpp"
#include "core/session/session.hpp"
#include "gui/model/display.hpp"
#include "gui/model/engine_checks.hpp"
#include "gui/model/entries.hpp"
#include "gui/model/jobs.hpp"
#include "gui/process/handover.hpp"
#include "gui/process/registration.hpp"
#include "gui/process/temp_folders.hpp"

namespace kestrune::gui::inline model {

namespace work {

namespace {

std::optional<fs::path> resolved(const fs::path& p) {
  // c_str() would end at an embedded NUL, and realpath would then answer for a shorter, different
  // path.
  if (p.native().find('\0') != std::string::npos) return std::nullopt;
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return fs::path(buf);
}

}  // namespace

bool lies_within(const fs::path& path, const fs::path& folder) {
  const auto p = resolved(path), f = resolved(folder);
  if (!p || !f) return false;
  auto pi = p->begin();
  // Whole components are compared, not string prefixes, so /tmp/a1 does not count as inside
  // /tmp/a. The folder counts as lying within itself.
  for (const fs::path& c : *f) {
    if (c.empty()) continue;
    if (pi == p->end() || *pi != c) return false;
    ++pi;
  }
  return true;
}

void remove_temp_file(const TempFileGuard& guard) {
  struct stat st {};
  // An empty guard path fails here too, which is the state of a record whose extraction never
  // finished.
  if (::lstat(guard.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (lies_within(guard.path, guard.folder)) best_effort(::unlink(guard.path.c_str()));  // errors are ignored
}

}  // namespace work

namespace open_entry {

namespace {

constexpr std::string_view PARTIAL =
    "this archive is partially extracted. Resume or restore it first. Nothing was modified";

// "a/b/" passes, since its last component is empty; "a/../b" and "/a" are refused because joining
// them to a folder could lead out of it.
bool plain_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (const fs::path& c : fs::path(path)) {
    const std::string& s = c.native();
    if (s.empty()) continue;  // a trailing separator
    if (s == "." || s == "..") return false;
  }
  return true;
}

// A null flag counts as not closing.
bool closing(const PreviewInput& in) { return in.closing && in.closing->load(); }

Result<CopyPtr> stopped() { return fail(Error(std::string(STOPPED))); }

Result<void> launch(const PreviewInput& in, const fs::path& copy) {
  return context(in.launch(copy), "opening the preview in its default app");
}

// The kept copy, when it is still read-only and in place; none sends the worker on to a new copy.
std::optional<Result<CopyPtr>> reuse(const PreviewInput& in) {
  if (!in.kept) return std::nullopt;
  struct stat st {};
  // Any write bit, for owner, group or others, disqualifies the copy: it is made 0400, so a
  // writable one was changed after it was handed out and its content may differ from the entry.
  if (::lstat(in.kept->copy().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0222) != 0 ||
      !work::lies_within(in.kept->copy(), in.kept->folder()))
    return std::nullopt;
  if (closing(in)) return stopped();
  // A launcher failure is returned as the answer rather than as none, so it does not lead to a
  // second extraction of the same entry.
  if (auto r = launch(in, in.kept->copy()); !r) return Result<CopyPtr>(fail(std::move(r.error())));
  return Result<CopyPtr>(in.kept);
}

// The folder a space failure names: the first above the temporary folder that is none of the program's own.
fs::path space_folder(const fs::path& temp) {
  const auto ours = [](const fs::path& p) {
    if (handover::is_own_temp_path(p)) return true;
    for (const fs::path& c : p)
      if (c.native().starts_with("kestrune-preview-")) return true;
    return false;
  };
  // For /tmp/kestrune-preview-ab12cd this gives /tmp, unless the handover check claims that too.
  // When the walk reaches the top without a match, the temporary folder itself is named.
  for (fs::path p = temp;; p = p.parent_path()) {
    if (!ours(p)) return p;
    if (!p.has_relative_path()) return temp;
  }
}

Result<void> check_selected(const engine::Session& a, const std::string& entry) {
  const std::string wanted = session::normal_path(entry);
  size_t count = 0;
  bool same = false;
  archive::EntryKind kind = archive::EntryKind::File;
  for (const archive::EntryView e : a.units.entries()) {
    ++count;
    // This keeps the answer for the last entry only, which is enough because any count other than
    // 1 is refused below.
    same = session::normal_path(e.path) == wanted;
    kind = e.kind;
  }
  if (count == 0) return fail("{} is not a file in this archive", entry);
  // A single match under another path is refused as well, since the copy is later looked up under
  // the requested path.
  if (count != 1 || !same)
    return fail(
        "{} matches {} entries in the archive, so it can't be opened as one file. Use Extract selected… instead", entry,
        count);
  if (kind == archive::EntryKind::Link || kind == archive::EntryKind::HardLink)
    return fail("{} is a link; open the file it points to instead", entry);
  if (kind == archive::EntryKind::Folder) return fail("{} is a folder; only a file can be opened", entry);
  return {};
}

Result<void> run_extraction(session::Session::New& fresh, const journal::Paths& paths, const PreviewInput& in) {
  engine::Session& a = fresh.archive;
  // Space is settled before the run starts, so a shortage leaves no partial output behind.
  const session::SpacePlan plan = TRY(session::plan_space(a, fresh.destination, false, in.reserve, true));
  if (!plan.fits)
    return fail(no_space_message(
        NoSpace{space_folder(paths.journal.parent_path()), plan.required, plan.available, plan.reserve}));
  session::StartRequest start;
  start.keep_archive = true;
  // The session is moved into the run; `a` must not be used after this line.
  session::Started started = TRY(session::start_extraction(std::move(a), paths, fresh.destination, start));
  session::RunOutcome outcome = session::run_unseen(std::move(started), in.closing, in.reserve);
  // A paused run is reported as stopped, because the temporary folder with its journal is dropped
  // on return and nothing could resume it.
  if (std::holds_alternative<session::Paused>(outcome)) return fail(Error(std::string(STOPPED)));
  if (auto* f = std::get_if<session::Failed>(&outcome)) return fail(std::move(f->error));
  // A journal beside no archive leaves no run record behind, so nothing is to be forgotten.
  return {};
}

// A folder that vanished was removed by someone else (a sweep, a clean-up of
// the temporary folder); its known name is not made again.
Result<void> still_there(const PreviewCopy& copy) {
  struct stat st {};
  // lstat does not follow links, so a symlink put in the folder's place fails the directory test.
  // The owner is compared with the user id recorded at creation.
  if (::lstat(copy.folder().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != copy.owner)
    return fail(Error(std::string(STOPPED)));
  return {};
}

// Does all the work between making the folder and launching. The guard's path is set only at the
// very end, so after an earlier failure the destructor finds no copy to unlink and goes straight
// to the folder.
Result<void> make_copy(PreviewCopy& copy, const PreviewInput& in) {
  const fs::path& folder = copy.guard.folder;
  const fs::path lock_path = folder / ".in-use";
  // O_CLOEXEC matters for the lock: a flock belongs to the open file, so a launched program that
  // inherited the descriptor would keep the folder locked after the record let go.
  copy.lock = platform::Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!copy.lock.valid()) return fail(Error::last_os_error().context("locking the temporary preview folder"));
  // This waits while another process holds the lock, which is why the closing flag is read
  // straight afterwards.
  if (platform::retry_eintr([&] { return ::flock(copy.lock.get(), LOCK_EX); }) != 0)
    return fail(Error::last_os_error().context("locking the temporary preview folder"));
  if (closing(in)) return fail(Error(std::string(STOPPED)));

  const session::Resolved resolved = TRY(session::resolve_archive_path(in.archive));
  // Records are looked for at the archive's own side paths. This has to happen before the journal,
  // tail and folders paths are pointed into the new folder, where no earlier run would be found.
  if (engine_checks::record_strings(resolved.paths)) return fail(Error(std::string(PARTIAL)));
  TRY(still_there(copy));

  journal::Paths paths;
  paths.archive = resolved.paths.archive;
  paths.journal = folder / "journal";
  paths.tail = folder / "tail";
  paths.folders = folder / "folders";
  WorkerLinks links;
  // Events from the opening are dropped; the caller learns the outcome from the returned result.
  links.post = [](WorkerEvent) {};
  const std::shared_ptr<std::atomic<bool>> stop = in.closing;
  AskPassword ask;
  if (in.ask_password)
    ask = [&in, stop](const std::string& name, bool incorrect) -> std::optional<std::string> {
      if (stop && stop->load()) return std::nullopt;
      return in.ask_password(name, incorrect);
    };
  std::optional<std::string> typed = in.password;
  work::PasswordPrompt pw(typed, std::move(ask), text::lossy_utf8(resolved.archive.filename().native()));
  const auto destination = session::DestinationChoice::no_link(folder / "out");
  const std::vector<std::string> selection{in.entry};
  session::Session s = TRY(work::open_proving(
      [&](session::PasswordSource password) {
        return session::open_and_prove({.archive = resolved.archive,
                              .paths = paths,
                              .destination = destination,
                              .selection = selection,
                              .for_extraction = true,
                              .password = std::move(password),
                              .name_encoding = in.name_encoding,
                              .archive_state = links.shared.reading});
      },
      pw, links, links.post));
  auto* fresh = s.as_new();
  if (!fresh) return fail(Error(std::string(PARTIAL)));
  // Checked on the opened session before extraction, so a wrong match costs no disk space.
  TRY(check_selected(fresh->archive, in.entry));
  TRY(still_there(copy));  // the password question may have taken long
  TRY(run_extraction(*fresh, paths, in));
  if (closing(in)) return fail(Error(std::string(STOPPED)));

  fs::path path = folder / "out";
  // Empty components are skipped because appending one would add a trailing separator. An absolute
  // component would replace the whole path through /=, and the check below then refuses the
  // result.
  for (const fs::path& c : fs::path(in.entry))
    if (!c.empty()) path /= c;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::last_os_error().context("checking the preview file"));
  if (!S_ISREG(st.st_mode) || !work::lies_within(path, folder))
    return fail("the preview is not a regular file in the temporary folder");
  // chmod follows symlinks, so it may run only after the regular-file check above. reuse later
  // relies on these mode bits.
  if (platform::retry_eintr([&] { return ::chmod(path.c_str(), 0400); }) != 0)
    return fail(Error::last_os_error().context("making the temporary copy read-only"));
  copy.guard.path = std::move(path);
  copy.size = static_cast<uint64_t>(st.st_size);
  return {};
}

}  // namespace

PreviewCopy::~PreviewCopy() {
  work::remove_temp_file(guard);
  // Closed by hand because members are destroyed after the body, which would leave the lock file
  // open while its folder is being removed.
  lock.reset();
  // A default record has no folder and so removes nothing.
  if (!guard.folder.empty()) best_effort(temp_folders::remove_tree(guard.folder, owner));  // errors are ignored
}

Result<void> desktop_launcher(const fs::path& path) {
  if (!registration::open_with_launcher(path.native())) return fail("xdg-open could not open {}", path);
  return {};
}

bool can_open(std::string_view name, std::string_view full_path) {
  return main_window::is_viewable_kind(name) && main_window::is_viewable_kind(full_path) && plain_components(full_path);
}

Result<CopyPtr> open_preview(const PreviewInput& in) {
  if (auto reused = reuse(in)) return std::move(*reused);
  std::error_code ec;
  fs::path temp = in.temp_folder ? *in.temp_folder : fs::temp_directory_path(ec);
  // temp_directory_path fails when the configured location is not a folder. With a caller's own
  // folder ec stays clear.
  if (ec) temp = "/tmp";
  std::string name = (temp / "kestrune-preview-XXXXXX").native();
  // mkdtemp replaces the X's inside the string, so name holds the real folder afterwards.
  if (!::mkdtemp(name.data()))
    return fail(Error::last_os_error().context("creating a temporary folder for the preview"));
  // From here on letting go of the record removes the folder.
  auto copy = std::make_shared<PreviewCopy>();
  copy->guard.folder = name;
  copy->owner = ::geteuid();
  TRY(make_copy(*copy, in));
  if (closing(in)) return stopped();
  // If launching fails, the record goes out of scope and the finished copy is removed with it.
  TRY(launch(in, copy->copy()));
  return copy;
}

// The returned pointer raises the use count, so prune leaves the copy alone for as long as a
// worker holds it.
CopyPtr PreviewCopies::kept_for(std::string_view entry) const {
  for (const Kept& k : kept_)
    if (k.entry == entry) return k.copy;
  return nullptr;
}

namespace {

// How many of the oldest must leave so that at most `count` remain with at
// most `limit` bytes between them; the newest always stays.
template <class List>
size_t beyond_limits(const List& list, size_t count, uint64_t limit) {
  uint64_t total = 0;
  for (const auto& e : list) total = add_sat(total, e.copy->size);
  size_t leave = 0;
  // Needs the list oldest first. Three copies of 1 GiB against a 2 GiB limit give 1: the total
  // drops to the limit, which is allowed. Writing leave + 1 avoids wrapping on an empty list.
  while (leave + 1 < list.size() && (list.size() - leave > count || total > limit)) {
    total -= list[leave].copy->size;
    ++leave;
  }
  return leave;
}

}  // namespace

void PreviewCopies::opened(std::string entry, CopyPtr copy, Clock::time_point now) {
  if (auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.entry == entry; });
      it != kept_.end()) {
    // A reused copy comes back as the same pointer; it must not be retired, only moved to the end
    // with a new time.
    if (it->copy != copy) retired_.push_back({std::move(it->copy), it->when});
    kept_.erase(it);
  }
  kept_.push_back({std::move(entry), std::move(copy), now});
  const size_t leave = beyond_limits(kept_, KEPT_COUNT, SIZE_LIMIT);
  std::vector<Kept> staying;
  for (size_t i = 0; i < kept_.size(); ++i) {
    // Being over the limits is not enough to leave: with 33 copies kept and the oldest opened ten
    // minutes ago, all stay. The time of opening goes along, so a copy retired here is already
    // past the shorter retired age.
    if (i < leave && now - kept_[i].when >= KEPT_AGE) retired_.push_back({std::move(kept_[i].copy), kept_[i].when});
    else staying.push_back(std::move(kept_[i]));
  }
  kept_ = std::move(staying);
  prune(now);
}

void PreviewCopies::retire_all(Clock::time_point now) {
  for (Kept& k : kept_) retired_.push_back({std::move(k.copy), k.when});
  kept_.clear();
  prune(now);
}

void PreviewCopies::prune(Clock::time_point now) {
  // Copies arrive in the order they were retired, not opened, so they are sorted before the oldest
  // are counted off.
  std::stable_sort(retired_.begin(), retired_.end(),
                   [](const Retired& a, const Retired& b) { return a.when < b.when; });
  const size_t leave = beyond_limits(retired_, RETIRED_COUNT, SIZE_LIMIT);
  std::vector<Retired> staying;
  for (size_t i = 0; i < retired_.size(); ++i) {
    Retired& r = retired_[i];
    if (i < leave && now - r.when >= RETIRED_AGE && r.copy.use_count() == 1) {
      work::remove_temp_file(r.copy->guard);
      // The record goes only once the file is really gone. If the unlink failed, it stays in the
      // list and a later prune tries again.
      struct stat st {};
      // Dropping the record lets go of the lock and the folder.
      if (::lstat(r.copy->copy().c_str(), &st) != 0 && errno == ENOENT) continue;
    }
    staying.push_back(std::move(r));
  }
  // Records skipped above are still in the old vector, so their destructors run during this
  // assignment.
  retired_ = std::move(staying);
}

// A copy that a worker still holds outlives this and is removed when the worker lets go.
void PreviewCopies::clear() {
  kept_.clear();
  retired_.clear();
}

}  // namespace open_entry

namespace main_window {

std::optional<fs::path> nearest_folder(const fs::path& path) {
  for (fs::path p = path;; p = p.parent_path()) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p;
    // A relative path with no existing component ends at the empty path and gives none, not the
    // working folder.
    if (!p.has_relative_path() || p.parent_path() == p) return std::nullopt;
  }
}

void open_folder(const fs::path& path, const open_entry::Launcher& launch) {
  const std::optional<fs::path> p = nearest_folder(path);
  if (!p) {
    std::fprintf(stderr, "kestrune-gui: could not open %s: neither it nor any folder above it exists\n",
                 text::lossy_utf8(path.native()).c_str());
    return;
  }
  if (auto r = launch(*p); !r)
    std::fprintf(stderr, "kestrune-gui: could not open %s: %s\n", text::lossy_utf8(p->native()).c_str(),
                 display(r.error()).c_str());
}

void create_and_open_folder(const fs::path& path, const open_entry::Launcher& launch) {
  std::error_code ec;
  // A folder that is already there is no error, so it is simply opened.
  fs::create_directories(path, ec);
  if (!ec) open_folder(path, launch);
}

}  // namespace main_window

}  // namespace kestrune::gui::inline model
