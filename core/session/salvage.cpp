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
#include "core/archive/zip/crypto.hpp"
#include "core/archive/zip/names.hpp"
#include "core/base/arith.hpp"
#include "core/base/crc32.hpp"
#include "core/base/display_text.hpp"
#include "core/base/endian.hpp"
#include "core/base/text.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/links.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal.hpp"
#include "core/session/session.hpp"

namespace kestrune::inline session::salvage {

using zip::walk::Cipher;
using zip::walk::Data;
using zip::walk::decoded_name;
using zip::walk::descriptor_at_size;
using zip::walk::index_signature;
using zip::walk::open_cipher;
using zip::walk::read_coded;
using zip::walk::read_stored;
using zip::walk::read_stored_to_descriptor;
using zip::walk::Sink;
using zip::walk::sizes_from_descriptor;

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

LostEntry loss(const EntryHeader& h, LossKind kind) {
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

std::optional<struct stat> lstat_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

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

Result<Next> write_entry(const Source& source, const EntryHeader& h, WalkState& state, SalvageOutcome& outcome) {
  const bool descriptor = !h.indexed && (h.flags & zip::FLAG_DESCRIPTOR);
  // Some streaming writers put a size in the header that leaves out what
  // they wrote in front of the data (the encryption header): without a
  // descriptor at that size, the data is read as one of unknown size.
  if (descriptor && h.compressed != 0 && !TRY(descriptor_at_size(source, h, add_sat(h.data_start, h.compressed)))) {
    EntryHeader unsized = h;
    unsized.compressed = 0;
    return write_entry(source, unsized, state, outcome);
  }
  const bool size_known = !descriptor || h.compressed != 0;
  const uint64_t data_end = add_sat(h.data_start, h.compressed);
  // Past the data whose size the header gives, and its descriptor.
  auto after_known = [&]() -> Result<Next> {
    if (!descriptor) return Next{Next::Kind::At, data_end};
    auto d = TRY(descriptor_length(source, data_end));
    if (!d) return Next{Next::Kind::Stop, 0};
    return Next{Next::Kind::At, data_end + d->length};
  };
  auto lose = [&](LossKind kind) { record_loss(outcome, loss(h, kind)); };
  auto lose_link_on_the_way = [&] {
    LostEntry l = loss(h, LossKind::NameRefused);
    l.refusal = NameRefusal::LinkOnTheWay;
    record_loss(outcome, std::move(l));
  };

  // Refusals that need no data, or only the cipher's header: the walk goes
  // past the data when its size is known, and searches for the next header otherwise.
  auto refuse = [&](LostEntry l) -> Result<Next> {
    record_loss(outcome, std::move(l));
    if (size_known) return after_known();
    return Next{Next::Kind::Search, h.data_start};
  };
  const bool encrypted = (h.flags & zip::FLAG_ENCRYPTED) || h.method == zip::METHOD_AES;
  const uint16_t method = h.aes ? h.aes->method : h.method;
  if (auto why = zip::why_undecodable(h.flags | (encrypted ? zip::FLAG_ENCRYPTED : 0), h.method, h.aes)) {
    if (*why == zip::Undecodable::Method) {
      LostEntry l = loss(h, LossKind::UnsupportedMethod);
      l.method = method;
      return refuse(std::move(l));
    }
    return refuse(
        loss(h, *why == zip::Undecodable::MissingAesField ? LossKind::DoesNotDecode : LossKind::EncryptionUnsupported));
  }
  if (encrypted && !state.password) return refuse(loss(h, LossKind::Encrypted));
  // Without a size, the end is where the stream ends: stored data that is
  // encrypted, and LZMA without its end marker, do not say where that is,
  // so their descriptor has to.
  const bool marks_end = encrypted ? method != zip::METHOD_STORED
                                   : !(method == zip::METHOD_LZMA && !(h.flags & zip::FLAG_LZMA_END_MARKER));
  if (!size_known && !marks_end) {
    // Its descriptor gives the sizes: read as an entry whose header had them.
    auto sizes = TRY(sizes_from_descriptor(source, h.data_start));
    if (!sizes || sizes->compressed == 0) return refuse(loss(h, LossKind::NoEnd));
    EntryHeader sized = h;
    sized.compressed = sizes->compressed;
    sized.uncompressed = sizes->uncompressed;
    return write_entry(source, sized, state, outcome);
  }
  Cipher plain;
  std::optional<Cipher> opened;
  if (encrypted) {
    opened.emplace(TRY(open_cipher(source, h, *state.password)));
    if (opened->lost == zip::walk::CipherLoss::EndsInside) {
      lose(LossKind::EndsInside);
      return Next{Next::Kind::Stop, 0};
    }
    if (opened->lost) return refuse(loss(h, LossKind::WrongPassword));
  }
  Cipher& cipher = opened ? *opened : plain;

  // The name, through the rule every extraction uses.
  const bool folder = h.name.ends_with('/') || h.name.ends_with('\\');
  std::optional<std::string> rel;
  if (!zip::absolute_name(h.name)) rel = archive::entry_relative_path(h.name);
  Lookup plan;
  auto refuse_name = [&](NameRefusal r) {
    LostEntry l = loss(h, LossKind::NameRefused);
    l.refusal = r;
    plan.lost = std::move(l);
  };
  if (!rel || (rel->empty() && !folder)) {
    refuse_name(NameRefusal::Outside);
  } else {
    bool long_part = false;
    for (size_t i = 0; i <= rel->size();) {
      size_t j = rel->find('/', i);
      if (j == std::string::npos) j = rel->size();
      if (j - i >= MAX_COMPONENT) long_part = true;
      i = j + 1;
    }
    if (long_part) refuse_name(NameRefusal::ComponentTooLong);
    else if ((state.destination / *rel).native().size() > MAX_ENTRY_PATH) refuse_name(NameRefusal::PathTooLong);
    else if (!rel->empty()) plan = look_up(state.destination, *rel, folder, h);
  }

  const fs::path final_path = rel ? state.destination / *rel : fs::path();
  // A later entry of a name this run wrote (an archive appended to) is the
  // archive's file: it takes the place of the earlier copy, and of nothing else.
  const size_t earlier = plan.plan == Plan::Compare ? written_here(outcome, final_path) : NOT_HERE;
  if (earlier != NOT_HERE) plan.plan = Plan::Write;
  if (plan.plan == Plan::Folder && !plan.folder_exists) {
    TRY(engine::create_folder_beneath(state.destination, *rel));
    ++outcome.folders;
  }

  // Data the header says runs past the archive's end is read through without
  // a working file: a run again on the same cut archive then writes nothing.
  if (plan.plan == Plan::Write && size_known && data_end > source.length) plan.plan = Plan::None;
  std::optional<engine::WorkingFile> file;
  auto no_room = [&](uint64_t free) {
    return Error(text::format(
        "{} has {} free, and writing '{}' would leave less than the {} to keep free. {} files were salvaged before "
        "it; the archive was not modified",
        state.destination, platform::format_size(free), display_text::escape_controls(h.name),
        platform::format_size(state.reserve), outcome.files));
  };
  struct Leftover {
    platform::Fd fd;
    platform::FileState state;
    uint64_t size = 0, seen = 0;
    bool same = true;
    fs::path rel;
  };
  std::optional<Leftover> leftover;
  if (plan.plan == Plan::Write) {
    const uint64_t free = TRY(platform::free_space(state.destination));
    const uint64_t need = add_sat(h.uncompressed, state.reserve);
    if (free < need) return fail(no_room(free));
    const fs::path working = platform::side_path(final_path, engine::PART_SUFFIX);
    if (auto st = lstat_of(working)) {
      LostEntry l = loss(h, LossKind::LeftoverPart);
      l.detail = working_text(working);
      plan.lost = std::move(l);
      plan.plan = Plan::None;
      // A working file that holds the start of this entry's data is what a
      // stopped salvage left of it: once that is proven, it is written anew.
      if (S_ISREG(st->st_mode)) {
        if (auto fd = platform::open_regular_nofollow(working)) {
          leftover.emplace();
          leftover->fd = std::move(*fd);
          leftover->state = platform::file_state_of(*st);
          leftover->size = static_cast<uint64_t>(st->st_size);
          leftover->rel = fs::path(*rel).concat(engine::PART_SUFFIX);
        }
      }
    } else {
      file = TRY(engine::create_working_file(state.destination, *rel, state.folders));
    }
  }

  // The header's size may understate the data (a deflate bomb, or sizes
  // left to a data descriptor): the reserve is kept while writing too.
  ReserveWatch reserve(state.destination, state.reserve);
  Sink sink = [&](std::span<const uint8_t> bytes) -> Result<void> {
    if (leftover && leftover->same && leftover->seen < leftover->size) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), leftover->size - leftover->seen));
      std::vector<uint8_t> had(n);
      ssize_t got;
      got = platform::retry_eintr(
          [&] { return ::pread(leftover->fd.get(), had.data(), n, static_cast<off_t>(leftover->seen)); });
      leftover->same = got == static_cast<ssize_t>(n) && std::equal(had.begin(), had.end(), bytes.begin());
      leftover->seen += n;
    }
    if (!file) return {};
    auto room = reserve.take(bytes.size());
    if (!room || !*room) {
      engine::remove_working_file(*file);
      if (!room) return fail(std::move(room.error()));
      return fail(no_room(reserve.free()));
    }
    if (auto w = platform::write_all(file->fd.get(), bytes); !w) {
      engine::remove_working_file(*file);
      return fail(std::move(w.error())
                      .context("writing a salvaged file")
                      .context("salvaging '{}'", display_text::escape_controls(h.name)));
    }
    return {};
  };
  Data data;
  if (method != zip::METHOD_STORED || encrypted) data = TRY(read_coded(source, h, method, size_known, cipher, sink));
  else if (size_known) data = TRY(read_stored(source, h, sink));
  else data = TRY(read_stored_to_descriptor(source, h, sink));

  auto drop_file = [&] {
    if (!file) return;
    file->fd.reset();
    discard_part_file(file->working, plan.highest);
    // The cached folder may be one that was just removed.
    state.folders = engine::FolderCache{};
    file.reset();
  };
  // One line per entry: a refusal of its name or path says more than what its data showed.
  const bool counted = plan.lost.has_value();
  if (plan.lost) record_loss(outcome, std::move(*plan.lost));

  Next next;
  uint32_t expected = h.crc;
  switch (data.outcome) {
    case Data::Outcome::EndsInside:
      drop_file();
      if (!counted) lose(LossKind::EndsInside);
      return Next{Next::Kind::Stop, 0};
    case Data::Outcome::DoesNotDecode:
      drop_file();
      if (!counted) lose(LossKind::DoesNotDecode);
      if (size_known) return after_known();
      return Next{Next::Kind::Search, h.data_start};
    case Data::Outcome::NoDescriptor:
      drop_file();
      if (!counted) lose(LossKind::CrcMismatch);
      return Next{Next::Kind::Search, h.data_start};
    case Data::Outcome::MacMismatch:
      drop_file();
      if (!counted) lose(LossKind::MacMismatch);
      if (size_known) return after_known();
      next = Next{Next::Kind::At, data.end};
      if (descriptor) {
        auto d = TRY(descriptor_length(source, data.end));
        if (d) next.offset += d->length;
      }
      return next;
    case Data::Outcome::Good:
      break;
  }
  if (data.descriptor) {
    expected = data.descriptor->crc;
    next = Next{Next::Kind::At, data.end + data.descriptor->length};
  } else if (descriptor) {
    auto d = TRY(descriptor_length(source, data.end));
    if (!d) {
      drop_file();
      if (!counted) lose(LossKind::EndsInside);
      return Next{Next::Kind::Stop, 0};
    }
    expected = d->crc;
    next = Next{Next::Kind::At, data.end + d->length};
  } else {
    next = Next{Next::Kind::At, data.end};
  }
  // AE-2 leaves the CRC out: its authentication code stands for it.
  const bool check_crc = !(h.aes && h.aes->version == zip::AesVersion::Ae2);
  if (check_crc && data.crc != expected) {
    drop_file();
    if (!counted) lose(LossKind::CrcMismatch);
    return next;
  }

  if (leftover && leftover->same && leftover->seen == leftover->size && !outcome.lost.empty() &&
      outcome.lost.back().reason == LossKind::LeftoverPart) {
    leftover->fd.reset();
    if (TRYC(platform::remove_if_unchanged(state.destination, leftover->rel, leftover->state), "removing {}",
             state.destination / leftover->rel)) {
      outcome.lost.pop_back();
      return write_entry(source, h, state, outcome);
    }
  }
  if (file) {
    if (h.mtime) {
      const struct timespec times[2] = {{static_cast<time_t>(h.mtime->sec), static_cast<long>(h.mtime->nsec)},
                                        {static_cast<time_t>(h.mtime->sec), static_cast<long>(h.mtime->nsec)}};
      // A file whose time cannot be set still holds the whole entry.
      best_effort(::futimens(file->fd.get(), times));
    }
    int r;
    r = platform::retry_eintr([&] { return ::fsync(file->fd.get()); });
    if (r != 0) {
      Error e = Error::last_os_error().context("writing {}", file->working);
      drop_file();
      return fail(std::move(e));
    }
    file->fd.reset();
    if (earlier != NOT_HERE) {
      const SalvagedFile was = outcome.salvaged[earlier];
      auto removed = platform::remove_if_unchanged(state.destination, *rel, was.state);
      if (!removed || !*removed) engine::remove_working_file(*file);
      if (!removed) return fail(std::move(removed.error()).context("removing {}", final_path));
      if (!*removed) {
        lose(LossKind::PathTaken);
        return next;
      }
      outcome.salvaged.erase(outcome.salvaged.begin() + static_cast<std::ptrdiff_t>(earlier));
      --outcome.files;
      outcome.bytes -= std::min(outcome.bytes, was.size);
    }
    auto moved = platform::rename_noreplace_at(file->folder, file->part_name, file->final_name);
    if (!moved) {
      const bool taken = io_kind(moved.error()) == IoKind::AlreadyExists;
      Error e = std::move(moved.error()).context("renaming {} to {}", file->working, file->final_path);
      engine::remove_working_file(*file);
      if (!taken) return fail(std::move(e));
      lose(LossKind::PathTaken);
      return next;
    }
    ++outcome.files;
    outcome.bytes += data.size;
    withdraw_taken(state, final_path);
    // A state that cannot be read matches no later entry: nothing is replaced then.
    auto placed = platform::file_state(file->final_path);
    outcome.salvaged.push_back(SalvagedFile{h.name, file->final_path, h.offset, data.crc, data.size,
                                            placed ? *placed : platform::FileState{}});
  } else if (plan.plan == Plan::CompareLink) {
    if (TRY(same_link_as_earlier(final_path, data.size, data.crc))) ++outcome.already_there;
    else lose_link_on_the_way();
  } else if (plan.plan == Plan::Compare) {
    if (TRY(same_as_earlier(final_path, data.size, data.crc))) {
      ++outcome.already_there;
      withdraw_taken(state, final_path);
      // What the stopped run left for the index pass (links, modes) is done then.
      auto placed = platform::file_state(final_path);
      outcome.found.push_back(
          SalvagedFile{h.name, final_path, h.offset, data.crc, data.size, placed ? *placed : platform::FileState{}});
    } else {
      lose(LossKind::PathTaken);
      state.taken[final_path] = outcome.lost.size() - 1;
    }
  }
  return next;
}

namespace {

void drop_withdrawn(WalkState& state, SalvageOutcome& outcome) {
  std::sort(state.withdrawn.begin(), state.withdrawn.end(), std::greater<>());
  for (size_t i : state.withdrawn) outcome.lost.erase(outcome.lost.begin() + static_cast<std::ptrdiff_t>(i));
  state.withdrawn.clear();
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
  // The index ends at an end record; anything else before one (the archive's
  // end, a record cut short) cut it, and the files whose record was not read
  // yet lack what only that record holds.
  bool cut = false;
  std::vector<bool> recorded(placed.size());
  for (uint64_t pos = at;;) {
    const std::vector<uint8_t> fixed = TRY(read_at(source, pos, 46));
    if (fixed.size() < 4 || le32(fixed.data()) != zip::SIG_CENTRAL) {
      cut = fixed.size() < 4 || !index_signature(le32(fixed.data()));
      break;
    }
    if (fixed.size() < 46) {
      cut = true;
      break;
    }
    const uint64_t len = 46 + uint64_t{le16(fixed.data() + 28)} + le16(fixed.data() + 30) + le16(fixed.data() + 32);
    const std::vector<uint8_t> record = TRY(read_at(source, pos, len));
    if (record.size() < len) {
      cut = true;
      break;
    }
    NameArena names;
    auto parsed = zip::parse_central_record(record, names);
    if (!parsed) {
      cut = true;
      break;
    }
    pos += parsed->second;
    const zip::Entry& e = parsed->first;
    const std::string name = decoded_name(e.raw_name(), e.flags);
    ++records_at[e.header_offset];
    auto it = by_place.find({e.header_offset, name});
    if (it != by_place.end()) recorded[it->second] = true;
    if (it == by_place.end() && by_offset.contains(e.header_offset)) unmatched.emplace_back(e.header_offset, name);
    const uint8_t host = e.system();
    const uint32_t mode = e.external_attributes >> 16;
    if ((host != 3 && host != 19) || mode == 0) continue;
    if (it == by_place.end()) continue;
    const SalvagedFile& f = *placed[it->second].first;
    const bool earlier = placed[it->second].second;
    if (f.crc != e.crc32) continue;
    if ((mode & 0170000) == 0120000) {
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
        continue;
      }
      bool removed = TRYC(platform::remove_if_unchanged(outcome.destination, rel, state), "removing {}", f.path);
      if (!removed)
        return fail("a file appeared at {} while the link was being made, so it was left in place. Run again", f.path);
      auto made = engine::make_symlink_at(outcome.destination, journal::Link{rel, fs::path(*checked), false});
      if (!made) {
        if (find<InTheWay>(made.error()))
          return fail("a file appeared at {} while the link was being made, so it was left in place. Run again",
                      f.path);
        return fail(std::move(made.error()).context("creating the link {}", f.path));
      }
      if (earlier) {
        --outcome.already_there;
      } else {
        --outcome.files;
        outcome.bytes -= std::min(outcome.bytes, static_cast<uint64_t>(state.size));
      }
      ++outcome.links;
    } else if ((mode & 0170000) == 0100000 || (mode & 0170000) == 0) {
      TRYC(platform::set_mode(f.path, mode & 0777), "setting the permissions of {}", f.path);
    }
  }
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
  const std::optional<SalvageOutcome> not_intact;
  auto read = zip::read_archive(source.read, source.length, zip::IndexMode::Strict);
  if (!read || read->entries.empty()) return not_intact;
  zip::Archive& index = *read;
  if (!zip::read_central_directory(index, source.read)) return not_intact;
  // The walk's order; of one name, the entry written last.
  std::vector<const zip::Entry*> order;
  for (const zip::Entry& e : index.entries) order.push_back(&e);
  std::sort(order.begin(), order.end(),
            [](const zip::Entry* a, const zip::Entry* b) { return a->header_offset < b->header_offset; });
  // Two records for one local entry: not an index to read the archive by.
  for (size_t i = 1; i < order.size(); ++i)
    if (order[i]->header_offset == order[i - 1]->header_offset) return not_intact;
  std::map<std::string, uint64_t> last;
  for (const zip::Entry* e : order) last[decoded_name(e->raw_name(), e->flags)] = e->header_offset;

  SalvageOutcome outcome;
  outcome.destination = destination;
  outcome.data_end = source.length;
  outcome.reached_index = true;
  outcome.from_index = true;
  WalkState state;
  state.destination = destination;
  state.reserve = reserve;
  state.password = password;
  for (const zip::Entry* e : order) {
    std::string name = decoded_name(e->raw_name(), e->flags);
    if (last[name] != e->header_offset) continue;
    const std::vector<uint8_t> fixed = TRY(read_at(source, e->header_offset, zip::LOCAL_HEADER));
    const auto [nlen, xlen] = zip::local_name_extra_lengths(fixed);
    const std::vector<uint8_t> all = TRY(read_at(source, e->header_offset, zip::LOCAL_HEADER + nlen + xlen));
    EntryHeader h = read_header(all, e->header_offset);
    h.name = std::move(name);
    h.flags = e->flags;
    h.method = e->method;
    h.dos_time = e->dos_time;
    if (e->aes()) h.aes = e->aes();
    h.crc = e->crc32;
    h.compressed = e->compressed_size;
    h.uncompressed = e->uncompressed_size;
    h.data_start = *e->data_start();
    h.indexed = true;
    TRY(write_entry(source, h, state, outcome));
  }
  drop_withdrawn(state, outcome);
  TRY(apply_index(source, index.directory_start, outcome));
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
  std::optional<uint64_t> index_at;
  auto skipped = [&](uint64_t from, uint64_t to) {
    LostEntry l;
    l.name = std::string(DAMAGED_BYTES);
    l.reason = LossKind::BytesSkipped;
    l.skipped = to - from;
    l.offset = from;
    record_loss(outcome, std::move(l));
  };
  auto ends_inside = [&](std::string name, uint64_t at) {
    LostEntry l;
    l.name = std::move(name);
    l.reason = LossKind::EndsInside;
    l.offset = at;
    record_loss(outcome, std::move(l));
  };
  for (uint64_t pos = start;;) {
    const std::vector<uint8_t> sig = TRY(read_at(source, pos, 4));
    if (sig.size() < 4) break;
    const uint32_t s = le32(sig.data());
    if (index_signature(s)) {
      index_at = pos;
      break;
    }
    if (s != zip::SIG_LOCAL) {
      if (auto next = TRY(find_next_header(source, pos + 1))) {
        skipped(pos, *next);
        pos = *next;
        continue;
      }
      index_at = TRY(find_index(source, pos + 1));
      skipped(pos, index_at.value_or(source.length));
      break;
    }
    const std::vector<uint8_t> fixed = TRY(read_at(source, pos, zip::LOCAL_HEADER));
    if (fixed.size() < zip::LOCAL_HEADER) {
      ends_inside(std::string(NO_NAME_YET), pos);
      break;
    }
    const auto [nlen, xlen] = zip::local_name_extra_lengths(fixed);
    const std::vector<uint8_t> all = TRY(read_at(source, pos, zip::LOCAL_HEADER + nlen + xlen));
    if (all.size() < zip::LOCAL_HEADER + nlen + xlen) {
      std::string name(NO_NAME_YET);
      if (all.size() >= zip::LOCAL_HEADER + nlen)
        name = decoded_name(std::string_view(reinterpret_cast<const char*>(all.data()) + zip::LOCAL_HEADER, nlen),
                            le16(all.data() + 6));
      ends_inside(std::move(name), pos);
      break;
    }
    const EntryHeader header = read_header(all, pos);
    const Next next = TRY(write_entry(source, header, state, outcome));
    if (next.kind == Next::Kind::Stop) break;
    if (next.kind == Next::Kind::At) {
      pos = next.offset;
      continue;
    }
    if (auto found = TRY(find_next_header(source, next.offset))) {
      pos = *found;
      continue;
    }
    index_at = TRY(find_index(source, next.offset));
    break;
  }
  drop_withdrawn(state, outcome);
  if (index_at) {
    outcome.reached_index = true;
    TRY(apply_index(source, *index_at, outcome));
  }
  return outcome;
}

std::string loss_reason(const LostEntry& l) {
  std::string why;
  switch (l.reason) {
    case LossKind::EndsInside:
      why = "the archive ends inside it";
      break;
    case LossKind::CrcMismatch:
      why = "its data does not match its CRC-32";
      break;
    case LossKind::DoesNotDecode:
      why = "its data does not decode";
      break;
    case LossKind::Encrypted:
      why = "it is encrypted, and no password was given (--password)";
      break;
    case LossKind::WrongPassword:
      why = "the password given does not open it";
      break;
    case LossKind::EncryptionUnsupported:
      why = "it is encrypted in a way Kestrune does not decrypt";
      break;
    case LossKind::MacMismatch:
      why = "its data does not match its authentication code";
      break;
    case LossKind::NoEnd:
      why = "its size is in neither its header nor a data descriptor, and its data does not mark where it ends";
      break;
    case LossKind::UnsupportedMethod:
      why = text::format("compression method {} is not one Kestrune decodes", l.method);
      break;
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

Result<SalvageOutcome> salvage_zip(const fs::path& archive, const std::optional<fs::path>& destination,
                                   uint64_t reserve, const std::optional<std::string>& password) {
  const fs::path absolute = TRYC(make_absolute(archive), "resolving {}", archive);
  if (journal::exists(journal::paths_for_archive(absolute)))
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
