// The space plan's rows over sessions built by hand: a volume table with no
// files behind it, a reader that answers direct data and streams as told,
// and a hole-punching answer set beforehand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/archive/codec/raw_stream.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/plan.hpp"
#include "core/engine/roads/progressive.hpp"
#include "core/fs/files.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace fs = std::filesystem;
using archive::EntryKind;
using archive::Unit;
using archive::UnitEntry;
using engine::Int128;
using engine::PlanTotals;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

class FakeStream final : public stream::ResumableStream {
 public:
  raw::StreamSummary figures;
  const stream::StreamSummary& summary() const override { return figures; }
  Result<std::unique_ptr<stream::StreamCursor>> open_cursor(const stream::Resume*) const override {
    return fail("no cursor here");
  }
  bool is_tar() const override { return true; }
};

class FakeReader final : public archive::ArchiveReader {
 public:
  std::map<uint64_t, archive::DirectData> direct;  // by unit start
  std::map<uint64_t, const stream::ResumableStream*> streams;
  const stream::ResumableStream* whole = nullptr;
  bool direct_fails = false;

  Result<std::unique_ptr<stream::DecodePass>> start_pass(uint32_t) const override { return fail("no pass"); }
  Result<std::optional<archive::DirectData>> direct_data(const Unit& u) const override {
    if (direct_fails) return fail("cannot say");
    auto it = direct.find(u.start);
    if (it == direct.end()) return std::optional<archive::DirectData>();
    return std::optional<archive::DirectData>(it->second);
  }
  const stream::ResumableStream* as_stream() const override { return whole; }
  const stream::ResumableStream* unit_of(const Unit& u) const override {
    auto it = streams.find(u.start);
    return it == streams.end() ? nullptr : it->second;
  }
};

UnitEntry file(std::string path, uint64_t size, EntryKind kind = EntryKind::File) {
  UnitEntry e;
  e.path = std::move(path);
  e.size = size;
  e.kind = kind;
  return e;
}

Unit unit(uint64_t start, std::vector<UnitEntry> entries) {
  Unit u;
  u.start = start;
  u.entries = std::move(entries);
  return u;
}

struct Fixture {
  engine::Session s;
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();

  // `units` in extraction order; the archive ends at `end`, its data at `data_end`.
  Fixture(std::vector<Unit> units, uint64_t data_end, uint64_t end, std::vector<uint64_t> volumes = {}) {
    if (volumes.empty()) volumes = {end};
    storage::VolumeTable t;
    uint64_t at = 0;
    for (size_t i = 0; i < volumes.size(); ++i) {
      t.push_back({fs::path("/nonexistent/vol" + std::to_string(i)), at, volumes[i]});
      at += volumes[i];
    }
    s.storage = storage::assemble(std::move(t), storage::HeldFile(), false);
    s.units = std::move(units);
    s.reader = reader;
    s.data_end = data_end;
    s.opened_length = end;
    s.cut_point = end;
  }
  void punching(bool frees, uint64_t span = 64 * KiB) {
    storage::HolePunchProbe p;
    p.frees_space = frees;
    p.release_unit = span;
    p.block = 4096;
    s.punch_probe->preset(p);
  }
};

// 600 one-entry units of 1 KiB, 1100 archive bytes apart, then a 22-byte index.
Fixture six_hundred() {
  std::vector<Unit> units;
  for (uint64_t i = 600; i-- > 0;) units.push_back(unit(i * 1100, {file("f" + std::to_string(i), 1024)}));
  return Fixture(std::move(units), 600 * 1100, 600 * 1100 + 22);
}

TEST(EnginePlan, SixHundredSmallUnits) {
  // Each unit needs 4096 (1 KiB rounded up) + 1024 allowance = 5120 bytes.
  struct Row {
    bool in_place, frees_here;
    uint64_t peak;
    Int128 net;
  };
  const std::vector<Row> rows = {
      {false, false, 600 * 5120, 600 * 5120},
      {true, false, 22 + 4096 + 600 * 5120, 22 + 4096 + 600 * 5120},
      // In place, freeing: the first cut frees 1122 bytes (its 1100 and the
      // index), each later one 1100, so the total grows 4020 per unit; the
      // peak comes while the last unit is written, and the net gives back the
      // tail and everything below the last unit's start (0).
      {true, true, 4118 + 5120 - 1122 + 598 * 4020 + 5120, Int128(4118) + 5120 - 1122 + 599 * 4020 - 22},
      {false, true, 5120 - 1122 + 598 * 4020 + 5120, Int128(5120) - 1122 + 599 * 4020 - 22},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.in_place) + std::to_string(r.frees_here));
    Fixture f = six_hundred();
    f.punching(true);
    PlanTotals t = engine::space_plan_rows(f.s, r.in_place, r.frees_here, 4096);
    EXPECT_EQ(t.peak, r.peak);
    EXPECT_TRUE(t.net == r.net) << static_cast<long long>(t.net);
  }
  Fixture f = six_hundred();
  EXPECT_EQ(engine::remaining_bytes(f.s), 600 * 1024u);
  f.s.resume = stream::Resume{};
  f.s.resume->written = 1000;
  EXPECT_EQ(engine::remaining_bytes(f.s), 600 * 1024u - 1000);
  f.s.resume->written = UINT64_MAX;
  EXPECT_EQ(engine::remaining_bytes(f.s), 0u);
}

TEST(EnginePlan, NoUnits) {
  Fixture f({}, 900, 1000);
  PlanTotals kept = engine::space_plan_rows(f.s, false, false, 4096);
  EXPECT_EQ(kept.peak, 0u);
  EXPECT_TRUE(kept.net == 0);
  PlanTotals here = engine::space_plan_rows(f.s, true, true, 4096);
  EXPECT_EQ(here.peak, 100u + 4096);
  EXPECT_TRUE(here.net == Int128(100) + 4096 - (100 + 1000));
}

TEST(EnginePlan, ProgressiveThreshold) {
  struct Row {
    uint64_t size;
    bool deflate;
    bool large;  // taken the large-entry road
  };
  const std::vector<Row> rows = {
      {thresholds().progressive, false, true},
      {thresholds().progressive - 1, false, false},
      {thresholds().progressive, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.size) + (r.deflate ? " deflate" : " stored"));
    const uint64_t data_start = 40, len = r.deflate ? r.size / 2 : r.size;
    const uint64_t end = data_start + len + 100;
    Fixture f({unit(0, {file("big.bin", r.size)})}, data_start + len, end);
    f.punching(true, 64 * KiB);
    if (r.deflate) f.reader->direct[0] = archive::Checked{0x1234, data_start, len, archive::DataMethod::Deflate};
    else f.reader->direct[0] = archive::Plain{data_start, len};

    auto d = engine::direct_data_for_unit(f.s, 0, true);
    EXPECT_EQ(d.has_value(), r.large);
    EXPECT_FALSE(engine::direct_data_for_unit(f.s, 0, false));
    EXPECT_FALSE(engine::stream_for_unit(f.s, 0, true));

    const uint64_t to_write = (r.size + 4095) / 4096 * 4096 + 1024;
    PlanTotals t = engine::space_plan_rows(f.s, false, true, 4096);
    if (r.large) {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->deflate, r.deflate);
      // What its freed bytes do not cover, the deflate allowance, two spans and the margin.
      uint64_t candidate = (to_write > len ? to_write - len : 0) + (r.deflate ? to_write / 1024 : 0) + 2 * 64 * KiB +
                           engine::part_margin();
      EXPECT_EQ(t.peak, std::min(candidate, to_write));
      EXPECT_TRUE(t.net == Int128(0) - end + to_write - 100);
    } else {
      EXPECT_EQ(t.peak, to_write);
    }
    // Without freeing, the whole entry is needed at once.
    EXPECT_EQ(engine::space_plan_rows(f.s, false, false, 4096).peak, to_write);
  }
}

TEST(EnginePlan, LargeEntryWithoutPunchingOrResumed) {
  const uint64_t size = 600 * MiB, data_start = 40;
  Fixture f({unit(0, {file("big.bin", size)})}, data_start + size, data_start + size + 100);
  f.reader->direct[0] = archive::Plain{data_start, size};
  f.punching(false);
  // Punching frees nothing: no large-entry road, the batch needs it whole.
  EXPECT_FALSE(engine::direct_data_for_unit(f.s, 0, true));
  EXPECT_EQ(engine::space_plan_rows(f.s, false, true, 4096).peak, size + 1024);

  // Resumed on that unit: the road is taken whatever the probe says, and
  // only what is still to write counts, the written part rounded down.
  f.s.resume = stream::Resume{};
  f.s.resume->unit = 0;
  f.s.resume->written = 100 * MiB + 5;
  f.s.resume->bit = (data_start + 100 * MiB + 5) * 8;
  ASSERT_TRUE(engine::direct_data_for_unit(f.s, 0, false));
  const uint64_t to_write = size + 1024 - 100 * MiB;
  EXPECT_EQ(engine::space_plan_rows(f.s, false, false, 4096).peak, to_write);
  EXPECT_EQ(engine::remaining_bytes(f.s), size - 100 * MiB - 5);

  // A reader that cannot say where the data lies gives no road.
  f.reader->direct_fails = true;
  EXPECT_FALSE(engine::direct_data_for_unit(f.s, 0, false));
}

TEST(EnginePlan, FoldersChargedOnce) {
  std::vector<Unit> units = {unit(300, {file("docs/a.txt", 10)}), unit(200, {file("docs/b.txt", 10)}),
                             unit(100, {file("x", 0, EntryKind::Folder), file("docs/sub/c", 1)})};
  EXPECT_EQ(engine::new_folders_per_unit(units), (std::vector<uint64_t>{1, 0, 2}));
  // A folder entry adds no size and no allowance, but is a folder its unit needs.
  engine::UnitNeeds n = engine::unit_needs(units[2], 4096);
  EXPECT_EQ(n.need_u, 4096u + 1024);
  EXPECT_EQ(n.need_4096, 4096u);
  EXPECT_EQ(n.bytes, 1u);

  Fixture f(units, 400, 400);
  PlanTotals t = engine::space_plan_rows(f.s, false, false, 4096);
  // Three files of 5120 each and three folders of 4096 each, once.
  EXPECT_EQ(t.peak, 3 * 5120u + 3 * 4096);
  EXPECT_TRUE(t.net == 3 * 5120 + 3 * 4096);
}

TEST(EnginePlan, StreamCase) {
  FakeStream st;
  st.figures.peak = 10 * MiB;
  st.figures.data_total = 800 * MiB;
  st.figures.link_copies = 4096;
  st.figures.widest_gap = 100 * MiB;
  std::vector<UnitEntry> entries;
  for (int i = 0; i < 4; ++i) entries.push_back(file("t" + std::to_string(i), 200 * MiB + 1));
  const uint64_t end = 700 * MiB;
  auto make = [&] {
    Fixture f({unit(0, entries)}, end, end);
    f.reader->whole = &st;
    f.reader->streams[0] = &st;
    return f;
  };
  // adj: rounding to u = 4096 and to 4096 agree, so only the allowances remain.
  const uint64_t adj = 4 * 1024;
  const uint64_t need = 800 * MiB + 4096 + adj;

  Fixture kept = make();
  EXPECT_EQ(engine::stream_for_unit(kept.s, 0, false), &st);
  EXPECT_EQ(engine::space_plan_rows(kept.s, false, false, 4096).peak, need);

  Fixture no_punch = make();
  no_punch.punching(false);
  PlanTotals np = engine::space_plan_rows(no_punch.s, false, true, 4096);
  EXPECT_EQ(np.peak, need);
  EXPECT_TRUE(np.net == Int128(need) - end - 0);

  Fixture punch = make();
  punch.punching(true, 128 * MiB);
  PlanTotals p = engine::space_plan_rows(punch.s, false, true, 4096);
  // The restart gap, the margin, two spans and the excess stay below the
  // stream's whole need, and above what is left once the archive is freed.
  const uint64_t candidate = 100 * MiB + engine::part_margin() + 2 * 128 * MiB + adj + 10 * MiB;
  ASSERT_LT(candidate, need);
  EXPECT_EQ(p.peak, candidate);
  EXPECT_TRUE(p.net == Int128(need) - end);

  // Where the listing followed the run's commits, the peak is what the run
  // holds before a commit, not the coarse bound: those bytes, a release unit
  // at either end, the links' copies and the low-space stop.
  st.figures.commit_peak = 300 * MiB;
  Fixture committed = make();
  committed.punching(true, 1 * MiB);
  const uint64_t before_commit = 300 * MiB + 2 * MiB + adj + 4096 + engine::LOW_SPACE;
  EXPECT_EQ(engine::space_plan_rows(committed.s, false, true, 4096).peak, before_commit);
  // Held bytes past the stream's need are not asked for.
  st.figures.commit_peak = 900 * MiB;
  Fixture over = make();
  over.punching(true, 1 * MiB);
  EXPECT_EQ(engine::space_plan_rows(over.s, false, true, 4096).peak, need);
  st.figures.commit_peak.reset();

  // With a selection, the stream's own figures give way to the entries' sizes.
  Fixture only = make();
  only.s.only = engine::Selection{};
  EXPECT_EQ(engine::space_plan_rows(only.s, false, false, 4096).peak, engine::unit_needs(only.s.units[0], 4096).need_u);

  // A block of several entries that no stream serves is unstreamable past the limit.
  Fixture block({unit(0, entries)}, end, end);
  block.punching(true);
  EXPECT_TRUE(engine::has_unstreamable_block(block.s, 500 * MiB, true));
  EXPECT_FALSE(engine::has_unstreamable_block(block.s, 900 * MiB, true));
  block.reader->streams[0] = &st;
  EXPECT_FALSE(engine::has_unstreamable_block(block.s, 500 * MiB, true));
  // Volumes chosen one by one never stream a block that is not resumed.
  block.s.storage->selected = true;
  EXPECT_TRUE(engine::has_unstreamable_block(block.s, 500 * MiB, true));
}

TEST(EnginePlan, LargestUnit) {
  // Two volumes [0, 1000) and [1000, 2000); equal sizes: the later unit wins,
  // and it spans both volumes below the unit before it.
  Fixture f({unit(1500, {file("a", 700)}), unit(100, {file("b", 700)}), unit(50, {file("d", 9, EntryKind::Folder)})},
            2000, 2000, {1000, 1000});
  auto l = engine::find_largest_unit(f.s, 600, false);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size, 700u);
  EXPECT_EQ(l->volumes, 2u);
  EXPECT_FALSE(l->only_file);
  EXPECT_FALSE(engine::find_largest_unit(f.s, 700, false));

  Fixture one({unit(10, {file("only", 5000)})}, 5100, 5100);
  auto o = engine::find_largest_unit(one.s, 10, false);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->only_file);
  EXPECT_EQ(o->volumes, 1u);
  Fixture none({unit(10, {file("a", 5), file("b", 5)})}, 100, 100);
  EXPECT_FALSE(engine::find_largest_unit(none.s, 0, false));
}

TEST(EnginePlan, VolumesOnTheDestination) {
  testing_support::TempDir dir;
  for (const char* name : {"v0", "v1"}) testing_support::write_file(dir / name, std::string(1000, 'x'));
  std::vector<Unit> units = {unit(1500, {file("a", 10)}), unit(400, {file("b", 10)})};
  Fixture f(units, 1900, 2000, {1000, 1000});
  storage::VolumeTable t = *f.s.storage->volumes;
  t[0].path = dir / "v0";
  t[1].path = dir / "v1";
  f.s.storage = storage::assemble(t, storage::HeldFile(), false);
  const uint64_t u = platform::block_size_at(dir.path());

  PlanTotals on = engine::volume_space_on_destination(f.s, dir.path(), true);
  EXPECT_TRUE(on.archive_on_destination);
  // Everything on the destination: as the batch walk that frees here.
  PlanTotals batch = engine::space_plan_rows(f.s, true, true, u);
  EXPECT_EQ(on.peak, batch.peak);
  EXPECT_TRUE(on.net == batch.net);

  // Volumes elsewhere free nothing here.
  Fixture away(units, 1900, 2000, {1000, 1000});
  t[0].path = "/proc/kestrune-no-volume-0";
  t[1].path = "/proc/kestrune-no-volume-1";
  away.s.storage = storage::assemble(t, storage::HeldFile(), false);
  PlanTotals off = engine::volume_space_on_destination(away.s, dir.path(), false);
  EXPECT_FALSE(off.archive_on_destination);
  const uint64_t need = 2 * ((10 + u - 1) / u * u + 1024);
  EXPECT_EQ(off.peak, need);
  EXPECT_TRUE(off.net == need);
}

}  // namespace
