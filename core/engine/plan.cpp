// The space plan's rows: a walk over the units in extraction order that
// models the destination's used space as units are written and the archive
// is cut behind them, and the per-unit choice between the stream road, the
// large-entry road and a batch, made here as the run makes it.
//
// Running totals are signed 128-bit so that differences may go below zero
// and sums of 64-bit sizes cannot wrap; the unit sums saturate at 2^64 - 1.
#include "core/engine/plan.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "core/archive/codec/raw_stream.hpp"
#include "core/archive/reader.hpp"
#include "core/base/arith.hpp"
#include "core/base/text.hpp"
#include "core/base/thresholds.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/open.hpp"
#include "core/engine/roads/progressive.hpp"
#include "core/fs/files.hpp"

namespace kestrune::inline engine {

namespace {

// 5000 at a unit of 4096 gives 8192, while 8192 and 0 stay as they are. `unit` must not be zero.
// Near 2^64 the result is capped at UINT64_MAX, which need not be a multiple.
uint64_t round_up_sat(uint64_t n, uint64_t unit) {
  uint64_t rem = n % unit;
  return rem ? add_sat(n - rem, unit) : n;
}

Int128 at_least_zero(Int128 v) { return v < 0 ? 0 : v; }

uint64_t clamp_u64(Int128 v) {
  if (v < 0) return 0;
  if (v > static_cast<Int128>(UINT64_MAX)) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

bool single_file(const UnitTable& t, size_t i) {
  return t.entry_count(i) == 1 && t.entry(i, 0).kind == EntryKind::File;
}

// Matched by start offset and not by index, since units already extracted are left out of the
// session and the indexes shift.
bool resumed_on(const Session& s, size_t i) { return s.resume && s.resume->unit == s.units.start(i); }

const storage::HolePunchProbe& probe(Session& s) { return s.punch_probe->get(*s.storage, s.handed_folder); }

// "a/b/c" gives "a/b"; "a" and "/a" give none. The result is a view into the argument and must not
// outlive it.
std::optional<std::string_view> parent_view(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return path.substr(0, slash);
}

// A failed question and an answer without a range both come back as none, so a reader's error is
// not reported from here.
std::optional<DirectRange> reader_direct_data(const Session& s, size_t i) {
  auto d = s.reader->direct_data(unit_for_reader(s, i));
  if (!d || !*d) return std::nullopt;
  return std::visit(
      [](const auto& v) -> DirectRange {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, archive::Plain>) return DirectRange{v.start, v.len, false, std::nullopt};
        else return DirectRange{v.start, v.len, v.method == archive::DataMethod::Deflate, v.crc32};
      },
      **d);
}

// The previous unit's start, or the cut point for the first.
uint64_t prev_of(const Session& s, size_t i) { return i == 0 ? s.cut_point : s.units.start(i - 1); }

// A folder's size goes into `bytes` alone; its block is charged through `new_folders_per_unit`.
// With u at 4096, a file of 5000 adds 9216 to `need_u` (8192 plus the allowance) and 8192 to
// `need_4096`.
void add_needs(UnitNeeds& n, EntryKind kind, uint64_t size, uint64_t u) {
  n.bytes = add_sat(n.bytes, size);
  if (kind == EntryKind::Folder) return;
  n.need_u = add_sat(n.need_u, add_sat(round_up_sat(size, u), ENTRY_ALLOWANCE));
  n.need_4096 = add_sat(n.need_4096, round_up_sat(size, STREAM_ROUNDING));
}

}  // namespace

UnitNeeds unit_needs(const Unit& unit, uint64_t u) {
  UnitNeeds n;
  for (const UnitEntry& e : unit.entries) add_needs(n, e.kind, e.size, u);
  return n;
}

UnitNeeds unit_needs(const UnitTable& units, size_t i, uint64_t u) {
  UnitNeeds n;
  for (size_t k = 0; k < units.entry_count(i); ++k) {
    const EntryView e = units.entry(i, k);
    add_needs(n, e.kind, e.size, u);
  }
  return n;
}

// The initialiser goes by position (`peak` into `peak_excess`, `data_total` into `file_bytes`, and
// so on), so the field order of `StreamFigures` matters here.
std::optional<StreamFigures> stream_figures(const stream::ResumableStream& s) {
  if (const auto* r = dynamic_cast<const raw::StreamSummary*>(&s.summary())) {
    StreamFigures f{r->peak, r->data_total, r->link_copies, r->widest_gap, std::nullopt};
    if (r->commit_peak) f.commit_peak = *r->commit_peak;
    return f;
  }
  return std::nullopt;
}

std::span<const stream::DecodedSpan> listed_spans(const stream::ResumableStream& s) {
  if (const auto* r = dynamic_cast<const raw::StreamSummary*>(&s.summary())) return r->spans;
  return {};
}

// "a/b/x" followed by "a/c/y" counts 2 and then 1, as "a" is already known. Counting starts afresh
// at `from`: a folder that earlier units made is counted again.
std::vector<uint64_t> new_folders_per_unit(const UnitTable& units, size_t from, size_t to) {
  // The folders met so far, kept once each; lookups go by views.
  std::deque<std::string> kept;
  // These views point into `kept`, which has to be a deque: appending leaves its strings where
  // they are, whereas a growing vector would move them and leave the views dangling.
  std::unordered_set<std::string_view> seen;
  std::vector<uint64_t> out;
  to = std::min(to, units.size());
  out.reserve(to > from ? to - from : 0);
  std::string scratch;
  for (size_t i = from; i < to; ++i) {
    uint64_t count = 0;
    for (size_t k = 0; k < units.entry_count(i); ++k) {
      const EntryView e = units.entry(i, k);
      // `normal` may view `scratch`, which the next entry overwrites, so a folder is copied into
      // `kept` before it is remembered.
      const std::string_view normal =
          text::is_names_only(e.path, true) ? e.path : std::string_view(scratch = normal_path(e.path));
      std::optional<std::string_view> folder =
          e.kind == EntryKind::Folder ? std::optional<std::string_view>(normal) : parent_view(normal);
      // The climb can stop at the first folder already seen, because whenever a folder is added
      // its parents are added with it.
      while (folder && !folder->empty() && !seen.contains(*folder)) {
        seen.insert(kept.emplace_back(*folder));
        ++count;
        folder = parent_view(*folder);
      }
    }
    out.push_back(count);
  }
  return out;
}

// A stream reader and the unit a resume stopped in are asked at once, whatever the size, so a
// resumed unit stays on its road. Other units must pass the selection, size and probe tests first.
// The run relies on the same choice, so a changed test changes the plan too.
const stream::ResumableStream* stream_for_unit(Session& s, size_t i, bool frees_here) {
  if (s.reader->as_stream()) return s.reader->unit_of(unit_for_reader(s, i));
  if (resumed_on(s, i)) return s.reader->unit_of(unit_for_reader(s, i));
  if (!frees_here || s.storage->selected || s.only) return nullptr;
  // `bytes` does not depend on the rounding, so any nonzero unit would do here.
  if (unit_needs(s.units, i, STREAM_ROUNDING).bytes < thresholds().progressive) return nullptr;
  if (!probe(s).frees_space) return nullptr;
  return s.reader->unit_of(unit_for_reader(s, i));
}

// Callers ask this after `stream_for_unit` has given null. Only an unencrypted unit holding a
// single file can qualify, and a resumed one skips the size and probe tests.
std::optional<DirectRange> direct_data_for_unit(Session& s, size_t i, bool frees_here) {
  bool single = single_file(s.units, i) && !s.units.encrypted(i);
  if (resumed_on(s, i)) return single ? reader_direct_data(s, i) : std::nullopt;
  if (!frees_here || unit_needs(s.units, i, STREAM_ROUNDING).bytes < thresholds().progressive) return std::nullopt;
  if (!probe(s).frees_space) return std::nullopt;
  return single ? reader_direct_data(s, i) : std::nullopt;
}

// `running` is the space used between units, while `peak` and `after` are measured from `base`.
// For example, a batch unit needing 13312 that frees 6000 archive bytes has a peak of 13312 and
// leaves 7312.
PlanTotals space_plan_rows(Session& s, bool in_place, bool frees_here, uint64_t u) {
  const uint64_t end = s.storage->length();
  const Int128 tail = end > s.data_end ? end - s.data_end : 0;
  Int128 running = in_place ? tail + u : 0;
  Int128 max = running;
  const std::vector<uint64_t> folders = new_folders_per_unit(s.units);
  const storage::VolumeTable empty_table;
  const storage::VolumeTable& volumes = s.storage->volumes ? *s.storage->volumes : empty_table;

  for (size_t i = 0; i < s.units.size(); ++i) {
    const uint64_t start = s.units.start(i);
    const uint64_t prev = prev_of(s, i);
    // Relies on descending starts: with the cut at 10000 and units at 7000 and 2000, this gives
    // 3000 and then 5000.
    const Int128 freed = static_cast<Int128>(prev) - start;
    const Int128 base = running + static_cast<Int128>(u) * folders[i];
    const UnitNeeds n = unit_needs(s.units, i, u);
    const bool resumed = resumed_on(s, i);
    Int128 peak = 0, after = 0;

    if (const stream::ResumableStream* st = stream_for_unit(s, i, frees_here)) {
      StreamFigures f = stream_figures(*st).value_or(
          // A stream that gives no figures is taken as needing all it writes at once.
          StreamFigures{n.need_4096, n.need_4096, 0, n.need_4096});
      // What the destination's blocks and the allowance add over 4096 rounding. A file of 5000 at
      // u = 65536 needs 66560 against 8192, so 58368.
      const Int128 adj = at_least_zero(static_cast<Int128>(n.need_u) - n.need_4096);
      const Int128 need = s.only ? static_cast<Int128>(n.need_u) : Int128(f.file_bytes) + f.other_bytes + adj;
      // `bit` counts bits from the archive's start. With start 1000, prev 9000 and bit 24000 (byte
      // 3000), 2000 bytes are already consumed, so only 6000 of the 8000 can still come off in
      // `after`.
      const Int128 consumed = resumed ? at_least_zero(static_cast<Int128>(s.resume->bit / 8) - start) : 0;
      if (!frees_here) {
        peak = after = need;
      } else {
        after = consumed - freed + need;
        const storage::HolePunchProbe& p = probe(s);
        if (p.frees_space) {
          const uint64_t span = p.release_unit;
          Int128 gaps = 0;
          for (const storage::VolumeRow& v : volumes) {
            uint64_t v_end = add_sat(v.start, v.length);
            if (v.start < prev && v_end > start && v_end < prev && span) gaps += v.length % span;
          }
          // With the run's commits known, what it holds before each: the
          // written bytes over the bytes cut at the commit before, give or
          // take a release unit at either end, the links' copies and the
          // low-space stop. Else the coarse bound of a restart gap and a margin.
          Int128 candidate =
              f.commit_peak ? at_least_zero(*f.commit_peak) + Int128(2) * span + gaps + adj + f.other_bytes + LOW_SPACE
                            : Int128(f.restart_gap) + part_margin() + Int128(2) * span + gaps + adj +
                                  at_least_zero(f.peak_excess);
          // Releasing as it goes is not counted as costing more than writing everything with
          // nothing released.
          peak = std::min(candidate, need);
        } else {
          peak = need;
        }
        // On a resume `after` can exceed that estimate, and the peak cannot lie below what the
        // unit leaves behind.
        peak = std::max(peak, after);
      }
    } else if (auto d = direct_data_for_unit(s, i, frees_here)) {
      // Rounded down to whole blocks: 10000 written at u = 4096 counts as 8192, and the part block
      // is still to be paid for.
      const uint64_t done = resumed ? s.resume->written / u * u : 0;
      const Int128 to_write = at_least_zero(static_cast<Int128>(n.need_u) - done);
      const Int128 pos = resumed ? Int128(s.resume->bit / 8) : Int128(d->start);
      // Archive bytes of this entry not yet consumed, which can be released against what is
      // written.
      const Int128 left = at_least_zero(Int128(d->start) + d->len - pos);
      if (!frees_here) {
        peak = after = to_write;
      } else {
        after = at_least_zero(pos - d->start) - freed + to_write;
        const storage::HolePunchProbe& p = probe(s);
        if (p.frees_space) {
          // Only output beyond the remaining archive bytes needs new space. For deflate, 1 GiB to
          // write with 600 MiB left gives 424 MiB plus 1 MiB, then two release units and the
          // margin.
          Int128 candidate = at_least_zero(to_write - left) + (d->deflate ? to_write / 1024 : 0) +
                             Int128(2) * p.release_unit + part_margin();
          peak = std::min(candidate, to_write);
        } else {
          peak = to_write;
        }
      }
    } else {
      // A batch is modelled as written whole before its archive bytes go, so nothing lowers its
      // peak.
      peak = n.need_u;
      after = Int128(n.need_u) - (frees_here ? freed : 0);
    }
    max = std::max(max, base + peak);
    running = base + after;
  }

  PlanTotals out;
  out.peak = clamp_u64(max);
  out.net = running;
  // The walk has freed the archive down to the last unit's start. What lies below that, and the
  // tail, goes at the end, so `net` may be negative.
  if (frees_here) out.net -= tail + (s.units.empty() ? s.cut_point : s.units.start(s.units.size() - 1));
  return out;
}

// Here each unit is taken as written whole, and only archive bytes in volumes on the destination's
// device count as freed.
PlanTotals volume_space_on_destination(Session& s, const fs::path& destination, bool in_place) {
  const storage::VolumeTable empty_table;
  const storage::VolumeTable& volumes = s.storage->volumes ? *s.storage->volumes : empty_table;
  std::vector<bool> on_dest(volumes.size());
  std::vector<Int128> before(volumes.size());
  Int128 sum = 0;
  for (size_t v = 0; v < volumes.size(); ++v) {
    on_dest[v] = volumes[v].start < s.cut_point && same_device(volumes[v].path, destination);
    // Archive bytes on the destination in earlier volumes. With three volumes of 100 and only the
    // second there, this holds 0, 0, 100, so `below(150)` is 50 and `below(250)` is 100.
    before[v] = sum;
    if (on_dest[v]) sum += volumes[v].length;
  }
  // Where volume k holds `offset` and how much of the archive on the
  // destination lies below it.
  size_t k = 0;
  for (size_t v = 0; v < volumes.size(); ++v)
    if (volumes[v].start <= s.cut_point) k = v;
  // Reads `k` by reference, so `k` must already point at the volume holding `offset`. The loop
  // steps it only downwards, which needs descending unit starts and volumes in ascending order.
  auto below = [&](uint64_t offset) -> Int128 {
    if (volumes.empty()) return 0;
    return before[k] + (on_dest[k] ? Int128(offset) - volumes[k].start : 0);
  };
  const Int128 initial = below(s.cut_point);

  const uint64_t u = block_size_at(destination);
  const uint64_t end = s.storage->length();
  const Int128 tail = in_place && end > s.data_end ? end - s.data_end : 0;
  Int128 running = in_place ? Int128(u) + tail : 0;
  Int128 max = running;
  const std::vector<uint64_t> folders = new_folders_per_unit(s.units);
  Int128 prev_now = initial;
  for (size_t i = 0; i < s.units.size(); ++i) {
    const uint64_t start = s.units.start(i);
    Int128 candidate = running + unit_needs(s.units, i, u).need_u + Int128(u) * folders[i];
    max = std::max(max, candidate);
    while (k > 0 && volumes[k].start > start) --k;
    Int128 now = below(start);
    // The difference is zero when the bytes between the two starts lie on another device.
    running = candidate - (prev_now - now);
    prev_now = now;
  }

  PlanTotals out;
  out.peak = clamp_u64(max);
  out.net = running - (tail + prev_now);
  out.archive_on_destination = initial != 0;
  return out;
}

// None also when the file fits in `available`, or when its archive bytes can be released while it
// is written. Of equal sizes, the last in extraction order wins.
std::optional<LargestFile> find_largest_unit(Session& s, uint64_t available, bool frees_here) {
  std::optional<size_t> best;
  for (size_t i = 0; i < s.units.size(); ++i)
    if (single_file(s.units, i) && (!best || s.units.entry(i, 0).size >= s.units.entry(*best, 0).size)) best = i;
  if (!best) return std::nullopt;
  const uint64_t start = s.units.start(*best);
  const uint64_t size = s.units.entry(*best, 0).size;
  if (available >= size) return std::nullopt;
  if (stream_for_unit(s, *best, frees_here) || direct_data_for_unit(s, *best, frees_here)) return std::nullopt;

  LargestFile out;
  out.size = size;
  const uint64_t prev = prev_of(s, *best);
  uint64_t count = 0;
  if (s.storage->volumes)
    for (const storage::VolumeRow& v : *s.storage->volumes)
      if (v.start < prev && add_sat(v.start, v.length) > start) ++count;
  // Storage without a volume table counts as one volume.
  out.volumes = std::max<uint64_t>(count, 1);
  uint64_t total = 0;
  for (size_t i = 0; i < s.units.size(); ++i) total = add_sat(total, unit_needs(s.units, i, STREAM_ROUNDING).bytes);
  // Compares byte sums, so empty files beside the largest one do not make this false.
  out.only_file = size == total;
  return out;
}

// Units with one entry are passed over, and a unit of exactly `limit` bytes still fits.
bool has_unstreamable_block(Session& s, uint64_t limit, bool frees_here) {
  for (size_t i = 0; i < s.units.size(); ++i) {
    if (s.units.entry_count(i) < 2 || unit_needs(s.units, i, STREAM_ROUNDING).bytes <= limit) continue;
    if (!stream_for_unit(s, i, frees_here)) return true;
  }
  return false;
}

uint64_t remaining_bytes(const Session& s) {
  uint64_t total = 0;
  for (const EntryView e : s.units.entries()) total = add_sat(total, e.size);
  // Floors at zero, since the unsigned subtraction would wrap if more was written than the sizes
  // add up to.
  if (s.resume) total = total > s.resume->written ? total - s.resume->written : 0;
  return total;
}

}  // namespace kestrune::inline engine
