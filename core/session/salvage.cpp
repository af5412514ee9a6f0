#include "core/session/salvage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "core/archive/codec/codecs.hpp"
#include "core/archive/entry_path.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/io/volumes.hpp"
#include "core/base/arith.hpp"
#include "core/base/crc32.hpp"
#include "core/base/display_text.hpp"
#include "core/base/text.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/links.hpp"
#include "core/fs/files.hpp"
#include "core/fs/lookup.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal.hpp"
#include "core/session/session.hpp"

namespace kestrune::inline session::salvage {

using zip::walk::Data;
using zip::walk::Sink;

namespace {

std::string_view refusal_text(NameRefusal r) {
  switch (r) {
    case NameRefusal::Outside:
      return "its name would be written outside the output folder";
    case NameRefusal::ComponentTooLong:
      return "the name is longer than this file system allows";
    case NameRefusal::PathTooLong:
      return "its full path would be longer than this system allows";
    case NameRefusal::LinkOnTheWay:
      return "a link is on the way to its path in the output folder";
  }
  return {};
}

LostEntry loss(const EntryHeader& h, LossReason kind) {
  LostEntry l;
  l.name = h.name;
  l.reason = kind;
  l.offset = h.offset;
  return l;
}

// What the entry's output path holds, decided before its data is read.
enum class Plan : uint8_t { Write, Compare, CompareLink, Folder, None };

struct Lookup {
  Plan plan = Plan::None;
  std::optional<LostEntry> lost;
  std::optional<fs::path> highest;  // the first missing folder above the output path
  bool folder_exists = false;
};

// The folders on the way and the output path, looked at without following links.
Lookup look_up(const fs::path& destination, const std::string& rel, bool folder, const EntryHeader& h) {
  Lookup out;
  auto refuse = [&](LostEntry l) {
    out.lost = std::move(l);
    out.plan = Plan::None;
    return out;
  };
  auto link_refusal = [&] {
    LostEntry l = loss(h, LossKind::NameRefused);
    l.refusal = NameRefusal::LinkOnTheWay;
    return l;
  };
  std::vector<std::string_view> parts;
  for (size_t i = 0; i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    parts.push_back(std::string_view(rel).substr(i, j - i));
    i = j + 1;
  }
  fs::path at = destination;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= std::string(parts[i]);
    auto st = lstat_of(at);
    if (!st) {
      out.highest = at;
      out.plan = folder ? Plan::Folder : Plan::Write;
      return out;
    }
    if (S_ISLNK(st->st_mode)) return refuse(link_refusal());
    if (!S_ISDIR(st->st_mode)) return refuse(loss(h, LossKind::PathTaken));
  }
  auto st = lstat_of(destination / rel);
  if (folder) {
    if (!st) out.highest = destination / rel;
    else if (S_ISLNK(st->st_mode)) return refuse(link_refusal());
    else if (!S_ISDIR(st->st_mode)) return refuse(loss(h, LossKind::PathTaken));
    else out.folder_exists = true;
    out.plan = Plan::Folder;
    return out;
  }
  if (!st) out.plan = Plan::Write;
  else if (S_ISREG(st->st_mode)) out.plan = Plan::Compare;
  // An earlier salvage may have made it from the entry: compared once read.
  else if (S_ISLNK(st->st_mode)) out.plan = Plan::CompareLink;
  else return refuse(loss(h, LossKind::PathTaken));
  return out;
}

std::string working_text(const fs::path& p) { return platform::to_string(p); }

constexpr size_t NOT_HERE = SIZE_MAX;

// The file this run salvaged at `path`, when it is still there as it was
// made; NOT_HERE otherwise.
size_t written_here(const SalvageOutcome& outcome, const fs::path& path) {
  for (size_t i = 0; i < outcome.salvaged.size(); ++i) {
    if (outcome.salvaged[i].path != path) continue;
    auto now = platform::file_state(path);
    return now && *now == outcome.salvaged[i].state ? i : NOT_HERE;
  }
  return NOT_HERE;
}

void withdraw_taken(WalkState& state, const fs::path& path) {
  auto it = state.taken.find(path);
  if (it == state.taken.end()) return;
  state.withdrawn.push_back(it->second);
  state.taken.erase(it);
}

// The free space of the destination as an entry is written: asked again
// once the bytes written since the last answer could reach the reserve, and
// at least every BLOCK, since other programs write to the disk too. Each
// write counts whole 4096-byte blocks.
class ReserveWatch {
 public:
  ReserveWatch(const fs::path& destination, uint64_t reserve) : destination_(destination), reserve_(reserve) {}
  // Whether `n` more bytes leave the reserve free.
  Result<bool> take(uint64_t n) {
    const uint64_t blocks = n / 4096 + (n % 4096 != 0);
    const uint64_t cost = blocks > UINT64_MAX / 4096 ? UINT64_MAX : blocks * 4096;
    if (!asked_ || cost > budget_ || since_ >= BLOCK) {
      free_ = TRY(platform::free_space(destination_));
      budget_ = free_ > reserve_ ? free_ - reserve_ : 0;
      since_ = 0;
      asked_ = true;
    }
    if (cost > budget_) return false;
    budget_ -= cost;
    since_ += n;
    return true;
  }
  // The last answer.
  uint64_t free() const { return free_; }

 private:
  const fs::path& destination_;
  const uint64_t reserve_;
  uint64_t free_ = 0;
  uint64_t budget_ = 0;
  uint64_t since_ = 0;
  bool asked_ = false;
};

}  // namespace

void record_loss(SalvageOutcome& outcome, LostEntry loss) { outcome.lost.push_back(std::move(loss)); }

Result<bool> same_as_earlier(const fs::path& path, uint64_t size, uint32_t crc) {
  platform::Fd fd = TRYC(platform::open_regular_nofollow(path), "reading {}", path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os_error().context("reading {}", path));
  if (static_cast<uint64_t>(st.st_size) != size) return false;
  std::vector<uint8_t> buf(static_cast<size_t>(BLOCK));
  uint32_t got = 0;
  uint64_t total = 0;
  for (;;) {
    ssize_t n = platform::retry_eintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (n < 0) return fail(Error::last_os_error().context("reading {}", path));
    if (n == 0) break;
    got = crc32_update(got, std::span<const uint8_t>(buf).first(static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
  return total == size && got == crc;
}

namespace {

// Whether the link at `path` holds, as its target, `size` bytes with that CRC-32.
Result<bool> same_link_as_earlier(const fs::path& path, uint64_t size, uint32_t crc) {
  std::string target(static_cast<size_t>(std::min<uint64_t>(size, 65536)) + 1, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return fail(Error::last_os_error().context("reading {}", path));
  if (static_cast<uint64_t>(n) != size) return false;
  return crc32_update(0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(target.data()),
                                                  static_cast<size_t>(n))) == crc;
}

}  // namespace

void discard_part_file(const fs::path& working, const std::optional<fs::path>& highest) {
  // A working file that stays is named by the next salvage, which refuses to write over it.
  best_effort(::unlink(working.c_str()));
  if (!highest) return;
  // Only folders at or below the highest one made are ever removed.
  const fs::path below = working.parent_path().lexically_relative(*highest);
  if (below.empty() || *below.begin() == "..") return;
  for (fs::path at = working.parent_path(); !at.empty(); at = at.parent_path()) {
    if (::rmdir(at.c_str()) != 0) return;
    if (at == *highest) return;
  }
}

namespace {

LostEntry link_refusal(const EntryHeader& h) {
  LostEntry l = loss(h, LossKind::NameRefused);
  l.refusal = NameRefusal::LinkOnTheWay;
  return l;
}

// The name, through the rule every extraction uses, and what its path holds.
Lookup plan_name(const fs::path& destination, const EntryHeader& h, const std::optional<std::string>& rel,
                 bool folder) {
  Lookup plan;
  auto refuse_name = [&](NameRefusal r) {
    LostEntry l = loss(h, LossKind::NameRefused);
    l.refusal = r;
    plan.lost = std::move(l);
    return plan;
  };
  if (!rel || (rel->empty() && !folder)) return refuse_name(NameRefusal::Outside);
  for (size_t i = 0; i <= rel->size();) {
    size_t j = rel->find('/', i);
    if (j == std::string::npos) j = rel->size();
    if (j - i >= MAX_COMPONENT) return refuse_name(NameRefusal::ComponentTooLong);
    i = j + 1;
  }
  if ((destination / *rel).native().size() > MAX_ENTRY_PATH) return refuse_name(NameRefusal::PathTooLong);
  if (!rel->empty()) plan = look_up(destination, *rel, folder, h);
  return plan;
}

// A working file a stopped salvage left at the entry's working name, compared
// with the entry's data as it is read.
struct Leftover {
  platform::Fd fd;
  platform::FileState state;
  uint64_t size = 0, seen = 0;
  bool same = true;
  fs::path rel;
};

// Where one entry's data goes.
struct Output {
  Lookup plan;
  std::optional<std::string> rel;
  fs::path final_path;
  size_t earlier = NOT_HERE;  // the copy of its name this run wrote, which it replaces
  std::optional<engine::WorkingFile> file;
  std::optional<Leftover> leftover;
};

Error no_room(const WalkState& state, const EntryHeader& h, uint64_t files, uint64_t free) {
  return Error(text::format(
      "{} has {} free, and writing '{}' would leave less than the {} to keep free. {} files were salvaged before "
      "it; the archive was not modified",
      state.destination, platform::format_size(free), display_text::escape_controls(h.name),
      platform::format_size(state.reserve), files));
}

// The working file of an entry to write, or the loss of one a stopped
// salvage left at its working name.
Result<void> open_working(const EntryHeader& h, WalkState& state, const SalvageOutcome& outcome, Output& out) {
  const uint64_t free = TRY(platform::free_space(state.destination));
  const uint64_t need = add_sat(h.uncompressed, state.reserve);
  if (free < need) return fail(no_room(state, h, outcome.files, free));
  const fs::path working = platform::side_path(out.final_path, engine::PART_SUFFIX);
  auto st = lstat_of(working);
  if (!st) {
    out.file = TRY(engine::create_working_file(state.destination, *out.rel, state.folders));
    return {};
  }
  LostEntry l = loss(h, LossKind::LeftoverPart);
  l.detail = working_text(working);
  out.plan.lost = std::move(l);
  out.plan.plan = Plan::None;
  // A working file that holds the start of this entry's data is what a
  // stopped salvage left of it: once that is proven, it is written anew.
  if (!S_ISREG(st->st_mode)) return {};
  if (auto fd = platform::open_regular_nofollow(working)) {
    out.leftover.emplace();
    out.leftover->fd = std::move(*fd);
    out.leftover->state = platform::file_state_of(*st);
    out.leftover->size = static_cast<uint64_t>(st->st_size);
    out.leftover->rel = fs::path(*out.rel).concat(engine::PART_SUFFIX);
  }
  return {};
}

// What becomes of the entry, decided before its data is read: the folders
// an entry of a folder makes, and the working file of a file to write.
Result<Output> plan_output(const Source& source, const zip::walk::Reading& entry, WalkState& state,
                           SalvageOutcome& outcome) {
  const EntryHeader& h = entry.header;
  Output out;
  const bool folder = h.name.ends_with('/') || h.name.ends_with('\\');
  if (!zip::absolute_name(h.name)) out.rel = archive::entry_relative_path(h.name);
  out.plan = plan_name(state.destination, h, out.rel, folder);
  out.final_path = out.rel ? state.destination / *out.rel : fs::path();
  // A later entry of a name this run wrote (an archive appended to) is the
  // archive's file: it takes the place of the earlier copy, and of nothing else.
  if (out.plan.plan == Plan::Compare) out.earlier = written_here(outcome, out.final_path);
  if (out.earlier != NOT_HERE) out.plan.plan = Plan::Write;
  if (out.plan.plan == Plan::Folder && !out.plan.folder_exists) {
    TRY(engine::create_folder_beneath(state.destination, *out.rel));
    ++outcome.folders;
  }
  // Data the header says runs past the archive's end is read through without
  // a working file: a run again on the same cut archive then writes nothing.
  if (out.plan.plan == Plan::Write && entry.size_known && entry.data_end() > source.length) out.plan.plan = Plan::None;
  if (out.plan.plan == Plan::Write) TRY(open_working(h, state, outcome, out));
  return out;
}

// Where the entry's data goes as it is read: compared with a leftover
// working file, and written to the working file while the reserve stays free.
Sink output_sink(Output& out, ReserveWatch& reserve, const WalkState& state, const SalvageOutcome& outcome,
                 const EntryHeader& h) {
  return [&](std::span<const uint8_t> bytes) -> Result<void> {
    if (out.leftover && out.leftover->same && out.leftover->seen < out.leftover->size) {
      Leftover& leftover = *out.leftover;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), leftover.size - leftover.seen));
      std::vector<uint8_t> had(n);
      ssize_t got;
      got = platform::retry_eintr(
          [&] { return ::pread(leftover.fd.get(), had.data(), n, static_cast<off_t>(leftover.seen)); });
      leftover.same = got == static_cast<ssize_t>(n) && std::equal(had.begin(), had.end(), bytes.begin());
      leftover.seen += n;
    }
    if (!out.file) return {};
    auto room = reserve.take(bytes.size());
    if (!room || !*room) {
      engine::remove_working_file(*out.file);
      if (!room) return fail(std::move(room.error()));
      return fail(no_room(state, h, outcome.files, reserve.free()));
    }
    if (auto w = platform::write_all(out.file->fd.get(), bytes); !w) {
      engine::remove_working_file(*out.file);
      return fail(std::move(w.error())
                      .context("writing a salvaged file")
                      .context("salvaging '{}'", display_text::escape_controls(h.name)));
    }
    return {};
  };
}

void drop_file(Output& out, WalkState& state) {
  if (!out.file) return;
  out.file->fd.reset();
  discard_part_file(out.file->working, out.plan.highest);
  // The cached folder may be one that was just removed.
  state.folders = engine::FolderCache{};
  out.file.reset();
}

// Whether the leftover working file held exactly the entry's data, and is
// gone now, so that the entry can be written anew.
Result<bool> leftover_proven(Output& out, const WalkState& state, SalvageOutcome& outcome) {
  if (!out.leftover || !out.leftover->same || out.leftover->seen != out.leftover->size || outcome.lost.empty() ||
      outcome.lost.back().reason != LossReason(LossKind::LeftoverPart))
    return false;
  out.leftover->fd.reset();
  if (!TRYC(platform::remove_if_unchanged(state.destination, out.leftover->rel, out.leftover->state), "removing {}",
            state.destination / out.leftover->rel))
    return false;
  outcome.lost.pop_back();
  return true;
}

// The working file of a whole entry, under its name: its time set, flushed,
// and renamed into place in place of the earlier copy this run wrote.
Result<void> place_file(const EntryHeader& h, const Data& data, Output& out, WalkState& state,
                        SalvageOutcome& outcome) {
  engine::WorkingFile& file = *out.file;
  if (h.mtime) {
    const struct timespec times[2] = {{static_cast<time_t>(h.mtime->sec), static_cast<long>(h.mtime->nsec)},
                                      {static_cast<time_t>(h.mtime->sec), static_cast<long>(h.mtime->nsec)}};
    // A file whose time cannot be set still holds the whole entry.
    best_effort(::futimens(file.fd.get(), times));
  }
  int r;
  r = platform::retry_eintr([&] { return ::fsync(file.fd.get()); });
  if (r != 0) {
    Error e = Error::last_os_error().context("writing {}", file.working);
    drop_file(out, state);
    return fail(std::move(e));
  }
  file.fd.reset();
  if (out.earlier != NOT_HERE) {
    const SalvagedFile was = outcome.salvaged[out.earlier];
    auto removed = platform::remove_if_unchanged(state.destination, *out.rel, was.state);
    if (!removed || !*removed) engine::remove_working_file(file);
    if (!removed) return fail(std::move(removed.error()).context("removing {}", out.final_path));
    if (!*removed) {
      record_loss(outcome, loss(h, LossKind::PathTaken));
      return {};
    }
    outcome.salvaged.erase(outcome.salvaged.begin() + static_cast<std::ptrdiff_t>(out.earlier));
    --outcome.files;
    outcome.bytes -= std::min(outcome.bytes, was.size);
  }
  auto moved = platform::rename_noreplace_at(file.folder, file.part_name, file.final_name);
  if (!moved) {
    const bool taken = io_kind(moved.error()) == IoKind::AlreadyExists;
    Error e = std::move(moved.error()).context("renaming {} to {}", file.working, file.final_path);
    engine::remove_working_file(file);
    if (!taken) return fail(std::move(e));
    record_loss(outcome, loss(h, LossKind::PathTaken));
    return {};
  }
  ++outcome.files;
  outcome.bytes += data.size;
  withdraw_taken(state, out.final_path);
  // A state that cannot be read matches no later entry: nothing is replaced then.
  auto placed = platform::file_state(file.final_path);
  outcome.salvaged.push_back(
      SalvagedFile{h.name, file.final_path, h.offset, data.crc, data.size, placed ? *placed : platform::FileState{}});
  return {};
}

// What a whole entry's data settles: the file placed, or what is already at
// its path compared with it.
Result<void> settle(const EntryHeader& h, const Data& data, Output& out, WalkState& state, SalvageOutcome& outcome) {
  if (out.file) return place_file(h, data, out, state, outcome);
  if (out.plan.plan == Plan::CompareLink) {
    if (TRY(same_link_as_earlier(out.final_path, data.size, data.crc))) ++outcome.already_there;
    else record_loss(outcome, link_refusal(h));
    return {};
  }
  if (out.plan.plan != Plan::Compare) return {};
  if (!TRY(same_as_earlier(out.final_path, data.size, data.crc))) {
    record_loss(outcome, loss(h, LossKind::PathTaken));
    state.taken[out.final_path] = outcome.lost.size() - 1;
    return {};
  }
  ++outcome.already_there;
  withdraw_taken(state, out.final_path);
  // What the stopped run left for the index pass (links, modes) is done then.
  auto placed = platform::file_state(out.final_path);
  outcome.found.push_back(
      SalvagedFile{h.name, out.final_path, h.offset, data.crc, data.size, placed ? *placed : platform::FileState{}});
  return {};
}

}  // namespace

Result<Next> write_entry(const Source& source, const EntryHeader& header, WalkState& state, SalvageOutcome& outcome) {
  auto classified = TRY(zip::walk::classify(source, header, state.password));
  if (auto* refused = std::get_if<zip::walk::Refusal>(&classified)) {
    LostEntry l = loss(header, refused->fault);
    l.method = refused->method;
    record_loss(outcome, std::move(l));
    return refused->next;
  }
  zip::walk::Reading& entry = std::get<zip::walk::Reading>(classified);
  const EntryHeader& h = entry.header;
  Output out = TRY(plan_output(source, entry, state, outcome));

  // The header's size may understate the data (a deflate bomb, or sizes
  // left to a data descriptor): the reserve is kept while writing too.
  ReserveWatch reserve(state.destination, state.reserve);
  const Data data = TRY(zip::walk::read_data(source, entry, output_sink(out, reserve, state, outcome, h)));

  // One line per entry: a refusal of its name or path says more than what its data showed.
  const bool counted = out.plan.lost.has_value();
  if (out.plan.lost) record_loss(outcome, std::move(*out.plan.lost));
  auto verdict = zip::walk::judge(source, entry, data);
  // Data that does not read whole is dropped before the walk looks past it.
  if (!verdict && data.outcome != Data::Outcome::Good) drop_file(out, state);
  if (!verdict) return fail(std::move(verdict.error()));
  if (verdict->fault) {
    drop_file(out, state);
    if (!counted) record_loss(outcome, loss(h, *verdict->fault));
    return verdict->next;
  }
  if (TRY(leftover_proven(out, state, outcome))) return write_entry(source, h, state, outcome);
  TRY(settle(h, data, out, state, outcome));
  return verdict->next;
}

namespace {

void drop_withdrawn(WalkState& state, SalvageOutcome& outcome) {
  std::sort(state.withdrawn.begin(), state.withdrawn.end(), std::greater<>());
  for (size_t i : state.withdrawn) outcome.lost.erase(outcome.lost.begin() + static_cast<std::ptrdiff_t>(i));
  state.withdrawn.clear();
}

// The file at `f` made the symbolic link its content names, when the target
// passes the link rules; a refused target is a loss.
Result<void> make_link(const SalvagedFile& f, bool earlier, SalvageOutcome& outcome) {
  const fs::path rel = f.path.lexically_relative(outcome.destination);
  auto state = TRYC(platform::file_state(f.path), "reading {}", f.path);
  platform::Fd fd = TRYC(platform::open_regular_nofollow(f.path), "reading {}", f.path);
  std::string target = TRYC(platform::read_to_end(fd.get()), "reading {}", f.path);
  fd.reset();
  auto checked = archive::check_link_target(target);
  if (!checked) {
    LostEntry l;
    l.name = f.name;
    l.reason = LossKind::LinkRefused;
    l.detail = display(checked.error());
    l.offset = f.header_offset;
    record_loss(outcome, std::move(l));
    return {};
  }
  bool removed = TRYC(platform::remove_if_unchanged(outcome.destination, rel, state), "removing {}", f.path);
  if (!removed)
    return fail("a file appeared at {} while the link was being made, so it was left in place. Run again", f.path);
  auto made = engine::make_symlink_at(outcome.destination, journal::Link{rel, fs::path(*checked), false});
  if (!made) {
    if (find<InTheWay>(made.error()))
      return fail("a file appeared at {} while the link was being made, so it was left in place. Run again", f.path);
    return fail(std::move(made.error()).context("creating the link {}", f.path));
  }
  if (earlier) {
    --outcome.already_there;
  } else {
    --outcome.files;
    outcome.bytes -= std::min(outcome.bytes, static_cast<uint64_t>(state.size));
  }
  ++outcome.links;
  return {};
}

// The central directory from `at`, applied to the files this run wrote:
// symbolic links made from files that hold their target, permissions set.
Result<void> apply_index(const Source& source, uint64_t at, SalvageOutcome& outcome) {
  // The files this run wrote, then those an earlier run wrote.
  std::vector<std::pair<const SalvagedFile*, bool>> placed;
  for (const SalvagedFile& f : outcome.salvaged) placed.emplace_back(&f, false);
  for (const SalvagedFile& f : outcome.found) placed.emplace_back(&f, true);
  if (placed.empty()) return {};
  std::map<std::pair<uint64_t, std::string>, size_t> by_place;
  std::map<uint64_t, size_t> by_offset;
  for (size_t i = 0; i < placed.size(); ++i) {
    by_place[{placed[i].first->header_offset, placed[i].first->name}] = i;
    by_offset[placed[i].first->header_offset] = i;
  }
  // Records for one local entry beyond the one it was salvaged as.
  std::map<uint64_t, size_t> records_at;
  std::vector<std::pair<uint64_t, std::string>> unmatched;
  auto report_shared = [&] {
    for (const auto& [offset, name] : unmatched) {
      if (records_at[offset] < 2) continue;
      LostEntry l;
      l.name = name;
      l.reason = LossKind::SharedEntry;
      l.detail = placed[by_offset[offset]].first->name;
      l.offset = offset;
      record_loss(outcome, std::move(l));
    }
  };
  std::vector<bool> recorded(placed.size());
  auto apply = [&](const zip::walk::IndexRecord& e) -> Result<void> {
    ++records_at[e.header_offset];
    auto it = by_place.find({e.header_offset, e.name});
    if (it != by_place.end()) recorded[it->second] = true;
    if (it == by_place.end() && by_offset.contains(e.header_offset)) unmatched.emplace_back(e.header_offset, e.name);
    const uint32_t mode = e.unix_mode;
    if (mode == 0 || it == by_place.end()) return {};
    const SalvagedFile& f = *placed[it->second].first;
    if (f.crc != e.crc) return {};
    if ((mode & 0170000) == 0120000) return make_link(f, placed[it->second].second, outcome);
    if ((mode & 0170000) == 0100000 || (mode & 0170000) == 0)
      TRYC(platform::set_mode(f.path, mode & 0777), "setting the permissions of {}", f.path);
    return {};
  };
  // The index ends at an end record; anything else before one (the archive's
  // end, a record cut short) cut it, and the files whose record was not read
  // yet lack what only that record holds.
  const bool cut = TRY(zip::walk::read_index_records(source, at, apply));
  report_shared();
  if (cut)
    for (size_t i = 0; i < placed.size(); ++i) {
      if (recorded[i]) continue;
      LostEntry l;
      l.name = placed[i].first->name;
      l.reason = LossKind::RecordCut;
      l.offset = placed[i].first->header_offset;
      outcome.without_record.push_back(std::move(l));
    }
  // Archive order, whichever run wrote the file.
  std::sort(outcome.without_record.begin(), outcome.without_record.end(),
            [](const LostEntry& a, const LostEntry& b) { return a.offset < b.offset; });
  return {};
}

}  // namespace

Result<std::optional<SalvageOutcome>> read_by_index(const Source& source, const fs::path& destination, uint64_t reserve,
                                                    const std::optional<std::string>& password) {
  auto index = TRY(zip::walk::read_intact_index(source));
  if (!index) return std::optional<SalvageOutcome>();
  SalvageOutcome outcome;
  outcome.destination = destination;
  outcome.data_end = source.length;
  outcome.reached_index = true;
  outcome.from_index = true;
  WalkState state;
  state.destination = destination;
  state.reserve = reserve;
  state.password = password;
  for (size_t i : index->order) {
    const EntryHeader h = TRY(zip::walk::indexed_header(source, index->archive.entries[i]));
    TRY(write_entry(source, h, state, outcome));
  }
  drop_withdrawn(state, outcome);
  TRY(apply_index(source, index->archive.directory_start, outcome));
  return std::optional<SalvageOutcome>(std::move(outcome));
}

Result<SalvageOutcome> walk(const Source& source, uint64_t start, const fs::path& destination, uint64_t reserve,
                            const std::optional<std::string>& password) {
  SalvageOutcome outcome;
  outcome.destination = destination;
  outcome.data_end = source.length;
  WalkState state;
  state.destination = destination;
  state.reserve = reserve;
  state.password = password;
  zip::walk::Visitor visit;
  visit.skipped = [&](uint64_t from, uint64_t to) {
    LostEntry l;
    l.name = std::string(DAMAGED_BYTES);
    l.reason = LossKind::BytesSkipped;
    l.skipped = to - from;
    l.offset = from;
    record_loss(outcome, std::move(l));
  };
  visit.cut_header = [&](std::optional<std::string> name, uint64_t at) {
    LostEntry l;
    l.name = name ? std::move(*name) : std::string(NO_NAME_YET);
    l.reason = Fault::EndsInside;
    l.offset = at;
    record_loss(outcome, std::move(l));
  };
  visit.entry = [&](const EntryHeader& header) { return write_entry(source, header, state, outcome); };
  const std::optional<uint64_t> index_at = TRY(zip::walk::forward(source, start, visit));
  drop_withdrawn(state, outcome);
  if (index_at) {
    outcome.reached_index = true;
    TRY(apply_index(source, *index_at, outcome));
  }
  return outcome;
}

std::string loss_reason(const LostEntry& l) {
  std::string why;
  if (const Fault* fault = std::get_if<Fault>(&l.reason)) {
    switch (*fault) {
      case Fault::EndsInside:
        why = "the archive ends inside it";
        break;
      case Fault::CrcMismatch:
        why = "its data does not match its CRC-32";
        break;
      case Fault::DoesNotDecode:
        why = "its data does not decode";
        break;
      case Fault::Encrypted:
        why = "it is encrypted, and no password was given (--password)";
        break;
      case Fault::WrongPassword:
        why = "the password given does not open it";
        break;
      case Fault::EncryptionUnsupported:
        why = "it is encrypted in a way Kestrune does not decrypt";
        break;
      case Fault::MacMismatch:
        why = "its data does not match its authentication code";
        break;
      case Fault::NoEnd:
        why = "its size is in neither its header nor a data descriptor, and its data does not mark where it ends";
        break;
      case Fault::UnsupportedMethod:
        why = text::format("compression method {} is not one Kestrune decodes", l.method);
        break;
    }
  } else {
    switch (std::get<LossKind>(l.reason)) {
      case LossKind::NameRefused:
        why = refusal_text(l.refusal);
        break;
      case LossKind::PathTaken:
        why = "something is already at its path in the output folder, and salvage never replaces anything";
        break;
      case LossKind::LeftoverPart:
        why = text::format("a part file left by an interrupted salvage is at {}: delete it and run again", l.detail);
        break;
      case LossKind::SharedEntry:
        why = text::format(
            "the index gives this name as well to the entry whose header names it '{}', which was salvaged under "
            "that name only",
            l.detail);
        break;
      case LossKind::LinkRefused:
        why = text::format("it is a symbolic link, and {}", l.detail);
        break;
      case LossKind::BytesSkipped:
        why = text::format("{} bytes that are not an entry header were skipped", l.skipped);
        break;
      case LossKind::RecordCut:
        why = "its permissions are not applied, and were it a symbolic link it is a file that holds its target";
        break;
    }
  }
  return text::format("{} (at byte {}): {}", display_text::escape_controls(l.name), l.offset, why);
}

std::string without_record_heading(size_t count) {
  return text::format(
      "{} salvaged without {} record in the index (central directory), which the archive's end cuts off:",
      text::counted(count, "file was", "files were"), count == 1 ? "its" : "their");
}

bool incomplete(const SalvageOutcome& o) { return !o.lost.empty() || !o.reached_index || !o.without_record.empty(); }

std::string write_report(std::string_view archive_name, const SalvageOutcome& outcome) {
  std::string out = text::format(
      "Entries of {} that Kestrune could not salvage (--salvage).\nThe archive was only read, and is unchanged.\n",
      archive_name);
  if (!outcome.reached_index)
    out += text::format(
        "The archive ends at byte {} without its index (central directory), so entries stored after that point are "
        "not in the file and cannot be named here.\n",
        outcome.data_end);
  if (outcome.from_index) out += text::format("{}\n", INDEX_USED);
  out += "\n";
  for (const LostEntry& l : outcome.lost) out += loss_reason(l) + "\n";
  if (!outcome.without_record.empty()) {
    if (!outcome.lost.empty()) out += "\n";
    out += without_record_heading(outcome.without_record.size()) + "\n";
    for (const LostEntry& l : outcome.without_record) out += loss_reason(l) + "\n";
  }
  return out;
}

namespace {

// A stopped extraction with --keep-archive leaves the archive as it was, and
// salvage only reads it; any other journal, or one that does not read, may
// stand for an archive already cut.
bool goes_on_in_place(const journal::Paths& paths) {
  if (!journal::exists(paths)) return false;
  auto checked = journal::check_version(paths);
  return !checked || !checked->journal.keep;
}

}  // namespace

Result<SalvageOutcome> salvage_zip(const fs::path& archive, const std::optional<fs::path>& destination,
                                   uint64_t reserve, const std::optional<std::string>& password) {
  const fs::path absolute = TRYC(make_absolute(archive), "resolving {}", archive);
  if (goes_on_in_place(journal::paths_for_archive(absolute)))
    return fail(
        "{} is being extracted in place, so it is not the archive as it was downloaded. Run the same extract command "
        "to finish, or `kestrune restore` to stop. Nothing was modified",
        absolute);
  const std::vector<fs::path> volumes = TRY(storage::open_archive_path(absolute, false));
  storage::StoragePtr storage = TRY(storage::open_volume_list(volumes, storage::Access::Look));
  auto reader = std::make_shared<storage::StorageReader>(storage::new_reader(*storage));
  Source source;
  source.length = storage->length();
  source.read = [reader](uint64_t offset, std::span<uint8_t> out) -> Result<void> {
    reader->seek(offset);
    return storage::read_exact(*reader, out);
  };

  fs::path dest;
  if (destination) {
    dest = TRYC(make_absolute(*destination), "resolving {}", *destination);
  } else {
    dest = absolute.parent_path() / folder_name_for(absolute);
    if (auto st = lstat_of(dest); st && S_ISLNK(st->st_mode))
      return fail(
          "{} is a link, so files extracted there would land somewhere else. Remove the link, or choose the "
          "destination folder. Nothing was modified",
          dest);
  }
  TRY(check_destination_folder(dest, false));

  const auto start = TRY(find_start(source));
  if (!start)
    return fail(
        "{} holds no ZIP entry that salvage can read: it is not a ZIP archive, or it ends before its first entry's "
        "header. Nothing was written",
        absolute);
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("creating {}", dest));

  std::optional<SalvageOutcome> indexed = TRY(read_by_index(source, dest, reserve, password));
  SalvageOutcome outcome = indexed ? std::move(*indexed) : TRY(walk(source, *start, dest, reserve, password));
  if (incomplete(outcome)) {
    const std::string text = write_report(text::lossy_utf8(absolute.filename().native()), outcome);
    outcome.report = TRY(engine::replace_own_report(text, dest));
  }
  return outcome;
}

}  // namespace kestrune::inline session::salvage
