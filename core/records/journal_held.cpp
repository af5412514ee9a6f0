/*
 * Records which open file an extraction began on, and later checks that descriptors handed over
 * again are that same file and its later volumes. identify_held builds the record from the open
 * storage: file numbers, a binding of each volume's bytes, and a digest of a stretch near the end.
 * save_held_identity puts it in the file at Paths::held, which must exist before
 * refresh_held_samples can load it and replace its samples to suit the journal's committed length.
 * On a resume, check_samples tests the first volume and check_handed_volumes the later ones, both
 * working out from the journal which lengths and bytes can still be demanded.
 */
#include "core/records/journal_held.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "core/base/arith.hpp"
#include "core/base/sha.hpp"
#include "core/base/text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline records::journal {

using json::Decoded;
using json::FieldSpec;
using json::Presence;

namespace {

// Stops at 0 instead of wrapping, so a sample range reaching back from a point near the file's
// start simply begins at byte 0.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Asks the descriptor and not a path, so the answer is about the file actually held open, whatever
// its name now leads to.
Result<struct stat> status(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os_error());
  return st;
}

const fs::path& first_row_path(const storage::ArchiveStorage& s) { return storage::first_volume(s); }

// Without a volume table, or with an empty one, this is 0, and read_sample_bytes then takes no
// sample from any range that ends above 0.
uint64_t first_length(const storage::ArchiveStorage& s) {
  return s.volumes && !s.volumes->empty() ? s.volumes->front().length : 0;
}

// The resume point's unit lowers a prefix bound.
uint64_t lowered_to_unit(uint64_t bound, const Journal& j) {
  // With a committed length of 1000 and a resume unit at 400, the bound becomes 400; a unit at or
  // above the bound leaves it alone.
  if (j.resume && j.resume->unit < bound) return j.resume->unit;
  return bound;
}

void write_sample(json::Object& o, std::string_view key, const json::Sample& s) { json::field_opt_sample(o, key, s); }

constexpr FieldSpec LATER_FIELDS[] = {{"file", Presence::Required}, {"binding", Presence::Required}};
constexpr json::RecordShape LATER_SHAPE{"struct LaterVolume", LATER_FIELDS};

// The parser gets each field as its index in this array, so the order here and the case numbers in
// parse_held must change together. The last three may be absent, which matches
// serialize_held_identity leaving them out when they hold nothing.
constexpr FieldSpec HELD_FIELDS[] = {
    {"file", Presence::Required},          {"volume", Presence::Required},         {"binding", Presence::Required},
    {"near", Presence::DefaultedNullable}, {"above", Presence::DefaultedNullable}, {"later", Presence::Defaulted},
};
constexpr json::RecordShape HELD_SHAPE{"struct HeldIdentity", HELD_FIELDS};

Decoded<LaterVolume> parse_later(json::Reader& r) {
  LaterVolume v;
  // Index 0 is "file" and the other index is "binding", as LATER_FIELDS orders them.
  TRY(r.record(LATER_SHAPE, [&](size_t i) -> Decoded<void> {
    if (i == 0) v.file = TRY(r.u64());
    else v.binding = TRY(bound_volume::parse_binding(r));
    return {};
  }));
  return v;
}

Decoded<HeldIdentity> parse_held(json::Reader& r) {
  HeldIdentity h;
  TRY(r.record(HELD_SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        h.file = TRY(r.u64());
        break;
      case 1:
        h.volume = TRY(r.u64());
        break;
      case 2:
        h.binding = TRY(bound_volume::parse_binding(r));
        break;
      case 3:
        h.near = TRY(json::parse_sample(r));
        break;
      case 4:
        h.above = TRY(json::parse_sample(r));
        break;
      case 5:
        h.later = TRY(r.list([&] { return parse_later(r); }));
        break;
    }
    return {};
  }));
  return h;
}

// Words the length limits for a refusal; no upper limit reads as "at least", and equal limits
// collapse to one number.
std::string accepted_sizes(uint64_t lo, std::optional<uint64_t> hi) {
  if (!hi) return text::format("at least {} bytes", lo);
  if (lo == *hi) return text::format("{} bytes", lo);
  return text::format("between {} and {} bytes", lo, *hi);
}

// An index past the recorded parts gives an empty name, so building an error message cannot itself
// read out of range.
std::string part_name(const Journal& j, size_t i) {
  return i < j.parts.size() ? platform::to_string(j.parts[i].first) : std::string();
}

// How many more reads a checked read makes before it gives up on two in a row
// that agree.
constexpr int CHECKED_READS = 3;

// The binding as two bindings in a row agree on it: the later checks compare
// the file against it, and one wrong read kept in it would refuse the file
// the extraction began on.
Result<VolumeBinding> bind_checked(int fd) {
  VolumeBinding last = TRY(bound_volume::bind(fd));
  // Only neighbouring reads are compared, so there are at most four binds in all: A, B, B succeeds
  // at the third, while A, B, A, B fails although each result was seen twice.
  for (int tries = 0; tries < CHECKED_READS; ++tries) {
    VolumeBinding again = TRY(bound_volume::bind(fd));
    if (again == last) return last;
    last = std::move(again);
  }
  return fail(Error("the file gave other bytes each time it was read"));
}

}  // namespace

// ---- the record

std::string serialize_held_identity(const HeldIdentity& h) {
  std::string out;
  out.reserve(128);
  json::Object o(out);
  json::field_u64(o, "file", h.file);
  json::field_u64(o, "volume", h.volume);
  // The key goes through the object writer, but the binding's text is appended straight to the
  // same string, so nothing may be written to `out` between the two.
  o.key("binding");
  bound_volume::serialize_binding(h.binding, out);
  if (h.near) write_sample(o, "near", *h.near);
  if (h.above) write_sample(o, "above", *h.above);
  if (!h.later.empty()) {
    o.key("later");
    out.push_back('[');
    // Entries keep the order of the volumes, because check_handed_volumes pairs entry k with
    // recorded part k + 1 by position alone.
    for (size_t i = 0; i < h.later.size(); ++i) {
      if (i) out.push_back(',');
      json::Object v(out);
      json::field_u64(v, "file", h.later[i].file);
      v.key("binding");
      bound_volume::serialize_binding(h.later[i].binding, out);
      json::end_object(v);
    }
    out.push_back(']');
  }
  json::end_object(o);
  return out;
}

// ---- identification

Result<std::pair<Identity, VolumeBinding>> identify_volumes(int fd, const storage::VolumeRow& row) {
  auto st = status(fd);
  if (!st) return fail(std::move(st.error()).context("identifying {}", row.path));
  Identity id;
  id.size = static_cast<uint64_t>(st->st_size);
  id.mtime = json::Time{static_cast<int64_t>(st->st_mtim.tv_sec), static_cast<uint32_t>(st->st_mtim.tv_nsec)};
  id.ctime = json::Time{static_cast<int64_t>(st->st_ctim.tv_sec), static_cast<uint32_t>(st->st_ctim.tv_nsec)};
  id.file = static_cast<uint64_t>(st->st_ino);
  id.volume = static_cast<uint64_t>(st->st_dev);
  auto binding = bind_checked(fd);
  if (!binding) return fail(std::move(binding.error()).context("identifying {}", row.path));
  return std::pair{id, std::move(*binding)};
}

// Fails when the storage has no open first volume. The result has no `above` sample, since nothing
// has been cut yet; refresh_held_samples adds one when there are bytes to sample.
Result<HeldIdentity> identify_held(const storage::ArchiveStorage& s) {
  if (!s.first_volume) return fail(Error("the archive is closed").context("identifying {}", first_row_path(s)));
  HeldIdentity h;
  {
    // The shared lock covers the status and the binding reads, and its block ends before
    // read_sample_bytes takes the same lock, as one thread must not lock a shared_mutex twice.
    std::shared_lock g(s.first_volume->lock);
    int fd = s.first_volume->file.fd();
    auto st = status(fd);
    if (!st) return fail(std::move(st.error()).context("identifying {}", first_row_path(s)));
    h.file = static_cast<uint64_t>(st->st_ino);
    h.volume = static_cast<uint64_t>(st->st_dev);
    h.binding = TRYC(bind_checked(fd), "identifying {}", first_row_path(s));
  }
  const storage::VolumeTable empty;
  const storage::VolumeTable& rows = s.volumes ? *s.volumes : empty;
  uint64_t total = rows.empty() ? 0 : rows.back().start + rows.back().length;

  const std::vector<int> none;
  const std::vector<int>& fds = s.handed_fds ? s.handed_fds->fds : none;
  // Descriptor k belongs to row k + 1, since row 0 is the first volume, held separately. Three
  // rows with two descriptors give two pairs; an empty table is tested first because size() - 1
  // would wrap.
  size_t pairs = std::min(fds.size(), rows.empty() ? size_t{0} : rows.size() - 1);
  for (size_t k = 0; k < pairs; ++k) {
    if (fds[k] < 0) return fail(Error("a volume is missing"));
    // Of the status only the file number is kept for a later volume; its size and times are
    // dropped.
    auto [id, binding] = TRY(identify_volumes(fds[k], rows[k + 1]));
    h.later.push_back(LaterVolume{id.file, std::move(binding)});
  }

  std::optional<std::pair<uint64_t, uint64_t>> range;
  // The range counts in the joined archive but the sample is read from the first volume alone.
  // With volumes of 1000 and 500 bytes the range ends at 1500, past the first one, and
  // read_sample_bytes returns no sample instead of failing.
  if (total > 0) range = std::pair{sat_sub(total, SAMPLE_MAX), total};
  h.near = TRY(read_sample_bytes(s, range));
  return h;
}

// Digests one byte range of the first volume. No range, a reversed one, or one ending past the
// volume's recorded length yields an empty optional, which callers treat as "no sample"; a closed
// archive or a failed read is an error. It takes the volume's lock itself, so callers must not
// hold it.
Result<std::optional<json::Sample>> read_sample_bytes(const storage::ArchiveStorage& s,
                                                      std::optional<std::pair<uint64_t, uint64_t>> range) {
  if (!range || range->second > first_length(s) || range->first > range->second) return std::optional<json::Sample>();
  if (!s.first_volume) return fail(Error("the archive is closed").context("reading {}", first_row_path(s)));
  std::vector<uint8_t> buf(range->second - range->first, 0);
  std::vector<uint8_t> again(buf.size(), 0);
  {
    std::shared_lock g(s.first_volume->lock);
    const int fd = s.first_volume->file.fd();
    auto read = platform::pread_exact(fd, buf.data(), buf.size(), range->first);
    // What two reads in a row agree on: a wrong read kept here would refuse
    // every later run of the archive.
    for (int tries = 0; read; ++tries) {
      // The first read has already filled `buf`, so this limit allows three more before giving up.
      if (tries == CHECKED_READS) {
        read = fail(Error("the file gave other bytes each time it was read"));
        break;
      }
      read = platform::pread_exact(fd, again.data(), again.size(), range->first);
      if (!read || again == buf) break;
      // Keeps the newest bytes in `buf`, so the next round compares against the read just before
      // it and not against the first one.
      std::swap(again, buf);
    }
    if (!read) return fail(std::move(read.error()).context("reading {}", first_row_path(s)));
  }
  json::Sample sample;
  sample.at = range->first;
  sample.len = buf.size();
  sample.sha256 = sha::digest(buf.data(), buf.size());
  return std::optional<json::Sample>(sample);
}

// The atomic write means a stop midway leaves the earlier record in place and not half of a new
// one.
Result<void> save_held_identity(const Paths& p, const HeldIdentity& h) {
  if (!p.held) return fail(Error(std::string(NEEDS_HELD_PATH)));
  std::string bytes = serialize_held_identity(h);
  auto saved = platform::write_file_atomically(*p.held, bytes);
  if (!saved) return fail(std::move(saved.error()).context("writing {}", *p.held));
  return {};
}

// A file that cannot be read and one that reads but does not parse give different messages; only
// the second is called damaged.
Result<HeldIdentity> load_held_identity(const fs::path& path) {
  std::string bytes = TRYC(platform::read_whole_file(path), "reading {}", path);
  auto h = journal::parse_held_identity(bytes);
  if (!h) return fail(json::to_error(h.error()).context("{} is damaged", path));
  return std::move(*h);
}

// Replaces just the two samples; the file numbers and bindings stay as identify_held recorded
// them, since they describe the file at the start of the extraction.
Result<void> refresh_held_samples(const Paths& p, const storage::ArchiveStorage& s, const Journal& j) {
  if (!p.held) return fail(Error(std::string(NEEDS_HELD_PATH)));
  HeldIdentity h = TRY(load_held_identity(*p.held));
  const uint64_t c = j.committed_len;

  std::pair<uint64_t, uint64_t> near_range;
  if (j.resume) {
    // The resume point is a bit position, so bit 8195 lies in byte 1024, and the sample starts
    // with that byte, running up to the committed length at most. When that byte is not below the
    // committed length, the bytes just before the resume unit are sampled instead.
    uint64_t b = j.resume->bit / 8;
    if (b < c) near_range = {b, std::min(add_sat(b, SAMPLE_MAX), c)};
    else near_range = {sat_sub(j.resume->unit, SAMPLE_MAX), j.resume->unit};
  } else {
    near_range = {sat_sub(c, SAMPLE_MAX), c};
  }
  auto near = TRY(read_sample_bytes(s, near_range));

  std::optional<json::Sample> above;
  if (s.first_volume) {
    uint64_t size = 0;
    {
      std::shared_lock g(s.first_volume->lock);
      auto st = status(s.first_volume->file.fd());
      if (!st) return fail(std::move(st.error()).context("reading {}", first_row_path(s)));
      size = static_cast<uint64_t>(st->st_size);
    }
    uint64_t p0 = j.parts.empty() ? 0 : j.parts[0].second;
    // What lies past the committed length can be sampled only as far as the file still reaches and
    // no further than the first part's recorded length. A file already cut to the committed length
    // gives no sample here.
    uint64_t end = std::min(p0, size);
    if (end > c) above = TRY(read_sample_bytes(s, std::pair{c, std::min(add_sat(c, SAMPLE_MAX), end)}));
  }
  if (!near && !above) return {};
  // A sample that could not be taken leaves the older one in the record. An older `above` is
  // passed over by check_samples once the file ends at or before the sample's start.
  if (near) h.near = near;
  if (above) h.above = above;
  return save_held_identity(p, h);
}

// ---- checks

Result<json::Bytes> read_exact_at(int fd, uint64_t offset, uint64_t len, const Journal& j) {
  json::Bytes buf(len, 0);
  if (len == 0) return buf;
  TRY(platform::pread_exact(fd, buf.data(), buf.size(), offset));
  // While a restore is under way, the bytes the journal holds for it are laid over what the file
  // gave, so callers compare the content as restored. A piece of 50 bytes at 100, with a read of
  // 100 bytes from 120, replaces buffer bytes 0 to 29 with piece bytes 20 to 49; a piece outside
  // the read gives an empty loop.
  if (j.restoring) {
    const uint64_t end = add_sat(offset, len);
    for (const auto& [at, bytes] : *j.restoring) {
      uint64_t from = std::max(at, offset);
      uint64_t to = std::min(add_sat(at, bytes.size()), end);
      for (uint64_t k = from; k < to; ++k) buf[k - offset] = bytes[k - at];
    }
  }
  return buf;
}

Error not_the_begun_file_error(std::string_view name, std::string_view reason) {
  return Error(text::format(
      "{} is not the file this extraction began on: {}. Open the archive the extraction began on to continue it, "
      "or discard the extraction. Nothing was modified",
      name, reason));
}

// Tests run from cheap to costly: file number, links and length first, then content. A mismatch
// returns the "not the file" refusal, while a failing system call is reported as a reading error,
// so the two stay distinct for the user.
Result<void> check_samples(const HeldIdentity& h, int fd, const Journal& j) {
  const std::string name = part_name(j, 0);
  auto refuse = [&](std::string reason) { return fail(not_the_begun_file_error(name, reason)); };
  auto stat_now = [&]() -> Result<struct stat> {
    auto st = status(fd);
    if (!st) return fail(std::move(st.error()).context("reading {}", name));
    return st;
  };
  auto read_at = [&](uint64_t at, uint64_t len) -> Result<json::Bytes> {
    auto b = read_exact_at(fd, at, len, j);
    if (!b) return fail(std::move(b.error()).context("reading {}", name));
    return b;
  };
  // Whether the bytes hold as `same` asks; one wrong read is not a reason to
  // refuse, so a mismatch is read a second time.
  auto holds = [&](uint64_t at, uint64_t len, const auto& same) -> Result<bool> {
    // A failed read returns at once through TRY; only a read that succeeds with other bytes earns
    // the second try.
    for (int tries = 0; tries < 2; ++tries)
      if (same(TRY(read_at(at, len)))) return true;
    return false;
  };
  auto digest_is = [](const json::Digest& d) {
    // The returned lambda keeps a reference to the digest, which is sound because it is used
    // within the call and the digest lives in `h`.
    return [&d](const json::Bytes& bytes) { return sha::digest(bytes.data(), bytes.size()) == d; };
  };

  // The file number; the device is not compared, as a handed file may sit behind another mount.
  auto st = TRY(stat_now());
  if (static_cast<uint64_t>(st.st_ino) != h.file)
    return refuse(text::format("its file number is {}, not {}", static_cast<uint64_t>(st.st_ino), h.file));
  // No other hard link.
  st = TRY(stat_now());
  if (st.st_nlink != 1) return refuse("it has another hard link");
  // A length this stage of the extraction allows.
  st = TRY(stat_now());
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t p0 = j.parts.empty() ? 0 : j.parts[0].second;
  const uint64_t c = j.committed_len;
  // `lo` and `hi` limit the length, and `bound` is how far the original first bytes are demanded.
  // With a first part of 1000, a committed length of 600 and a resume unit at 400, lengths 600 to
  // 1000 pass and bytes below 400 are compared. A kept archive must have its full length; a
  // finished one may have any length up to it, with no first bytes compared.
  uint64_t lo, bound;
  std::optional<uint64_t> hi;
  if (j.keep) {
    lo = p0, hi = p0, bound = p0;
  } else if (j.done) {
    lo = 0, hi = p0, bound = 0;
  } else {
    lo = std::min(p0, c);
    // During a restore `hi` stays unset, so no upper length is enforced.
    if (!j.restoring) hi = p0;
    bound = lowered_to_unit(c, j);
  }
  if (size < lo || (hi && size > *hi))
    return refuse(text::format("its length is {} bytes, not {}", size, accepted_sizes(lo, hi)));
  // The first bytes it had when the extraction began, as far as they still lie below the bound.
  bound = std::min(bound, size);
  if (bound > 0) {
    const bool same = TRY(holds(0, std::min(bound, FIRST_BYTES_MAX),
                                [&](const json::Bytes& head) { return bound_volume::matches_bytes(h.binding, head); }));
    if (!same) return refuse("its first bytes are not the ones the extraction began with");
  }
  // The sampled bytes the extraction still needs.
  if (h.near && add_sat(h.near->at, h.near->len) <= p0) {
    const uint64_t end = h.near->at + h.near->len;
    // A finished extraction that does not keep the archive may already have shortened it past this
    // sample, so a short file is no mismatch then. If the file still reaches the sample's end, the
    // bytes are compared even so.
    bool skip = j.done && size < end && !j.keep;
    if (!skip) {
      if (size < end)
        return refuse(text::format("its length is {} bytes, shorter than the {} the extraction left", size, end));
      if (!TRY(holds(h.near->at, h.near->len, digest_is(h.near->sha256))))
        return refuse(text::format("its bytes at {} are not the ones the extraction left there", h.near->at));
    }
  }
  // The sampled bytes left past the committed length.
  if (h.above && add_sat(h.above->at, h.above->len) <= p0 && size > h.above->at) {
    // For a sample of 100 bytes at 600, a file of 600 bytes was cut there and is not compared, one
    // of 700 or more is, and one of 650 is refused unless a restore is under way.
    const uint64_t end = h.above->at + h.above->len;
    if (size >= end) {
      if (!TRY(holds(h.above->at, h.above->len, digest_is(h.above->sha256))))
        return refuse(text::format("its bytes at {} are not the ones the extraction left past its cut", h.above->at));
    } else if (!j.restoring) {
      return refuse(text::format("its length is {} bytes, neither {} nor at least {} bytes as the extraction left it",
                                 size, h.above->at, end));
    }
  }
  return {};
}

// Checks the later volumes in order and edits `fds` in place: a descriptor that is wrong for a
// volume no longer needed is closed and set to -1, so callers must use the list as it stands
// afterwards. A needed volume that is missing or wrong fails the call.
Result<void> check_handed_volumes(const HeldIdentity& h, std::vector<int>& fds, size_t count, const Journal& j) {
  const std::string name = part_name(j, 0);
  // Besides refusing another set of volumes, this guarantees a first part and a recorded part for
  // each k, which the indexing below relies on.
  if (count != h.later.size() || j.parts.size() != h.later.size() + 1)
    return fail("the volumes handed over are not the ones {} was split into. Nothing was modified", name);
  // Descriptors not handed over become -1, which the loop treats as missing volumes.
  if (fds.size() < count) fds.resize(count, -1);

  const uint64_t c = j.committed_len;
  // The bound counts in the joined archive. A kept archive demands every volume in full, so the
  // bound is the largest number; a finished one demands nothing.
  uint64_t bound = j.keep ? UINT64_MAX : j.done ? 0 : lowered_to_unit(c, j);
  uint64_t start = j.parts[0].second;
  for (size_t k = 0; k < count; ++k) {
    const size_t i = k + 1;
    const fs::path& path = j.parts[i].first;
    const uint64_t len = j.parts[i].second;
    const LaterVolume& rec = h.later[k];
    // `min_len` is how much of this volume the extraction still needs, and `pre` how much of it
    // must be unchanged. With a first part of 1000, a volume of 500, a committed length of 1200
    // and a resume unit at 1100, they are 200 and 100; the next volume, starting at 1500, gets 0
    // for both.
    const uint64_t min_len = j.keep ? len : j.done ? 0 : std::min(len, sat_sub(c, start));
    const uint64_t pre = std::min(sat_sub(bound, start), len);
    int& fd = fds[k];

    // A failing system call ends the check even for a volume no longer needed, because it says
    // nothing about whether the file is the right one.
    auto sys = [&](Error e) { return fail(std::move(e).context("reading {}", path)); };
    std::optional<std::string> reason;
    bool missing = false;
    if (fd < 0) {
      missing = true;
    } else {
      auto st = status(fd);
      if (!st) return sys(std::move(st.error()));
      if (static_cast<uint64_t>(st->st_ino) != rec.file) {
        reason = text::format("its file number is {}, not {}", static_cast<uint64_t>(st->st_ino), rec.file);
      } else if (st = status(fd); !st) {
        return sys(std::move(st.error()));
      } else if (st->st_nlink != 1) {
        reason = "it has another hard link";
      } else if (st = status(fd); !st) {
        return sys(std::move(st.error()));
      } else {
        const uint64_t size = static_cast<uint64_t>(st->st_size);
        if (size < min_len || size > len) {
          reason = text::format("its length is {} bytes, not between {} and {} bytes", size, min_len, len);
        } else {
          bool accepted = false;
          // With nothing needed, `pre` is 0 too, since the bound does not pass the committed
          // length unless the archive is kept, where `min_len` is the full length. The whole
          // decision then rests on is_same_file, and a "no" only drops the descriptor below.
          if (min_len == 0) {
            auto same = bound_volume::is_same_file(rec.binding, fd);
            if (!same) return sys(std::move(same.error()));
            accepted = *same;
          }
          if (!accepted) {
            if (pre > 0) {
              auto ok = bound_volume::matches(rec.binding, fd, std::min(pre, size));
              if (!ok) return sys(std::move(ok.error()));
              if (!*ok) reason = "its first bytes are not the ones the extraction began with";
            } else if (min_len == 0) {
              reason = "its first bytes are not the ones the extraction began with";
            }
            // pre == 0 while min_len > 0: none of its bytes are bound to be the
            // original ones any more, and its identity and length were checked;
            // like the first volume with a bound of 0, nothing is compared.
          }
        }
      }
    }

    if (missing || reason) {
      if (min_len > 0) {
        // A missing volume is reported as its own error type carrying the path, not as plain text
        // like a wrong one, so code further up can tell the two apart.
        if (missing) return fail(Error::of(storage::MissingVolume{path, std::nullopt}));
        return fail(
            "{} is not the volume this extraction began on: {}. Put the original volume back to continue, or discard "
            "the extraction. Nothing was modified",
            path, *reason);
      }
      // It holds nothing the extraction still needs.
      if (fd >= 0) ::close(fd);
      // The system may give a closed number to another file, so the slot must not keep it.
      fd = -1;
    }
    // Moves on by the recorded length, not the file's present size, so offsets stay those of the
    // archive as it was when the extraction began, even after a volume was shortened.
    start = add_sat(start, len);
  }
  return {};
}

}  // namespace kestrune::inline records::journal

namespace kestrune::inline records::journal {

// Returns the decoder's own error; load_held_identity turns it into one that names the file.
json::Decoded<journal::HeldIdentity> parse_held_identity(std::string_view bytes) {
  return json::decode_record(bytes, journal::parse_held);
}

}  // namespace kestrune::inline records::journal
