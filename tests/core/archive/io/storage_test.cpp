/*
 * Exercises archive storage: one run of bytes spread over one or more volume files that can be
 * read, cut from the end, punched with holes, patched and deleted. Most tests build the same
 * three-volume set, open it, change the files behind the storage's back or through it, then
 * compare file sizes, bytes, counters and exact error texts. Readers turn archive offsets into
 * volume reads, while writable storages hold a lock and refuse changes when the archive is kept or
 * its volumes no longer fit their bindings. Hole punching runs in a forked child with its own
 * mounts and comes back as a text report.
 */
#include "core/archive/io/storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "core/archive/io/adapters.hpp"
#include "core/archive/io/bound_volume.hpp"
#include "core/base/sha.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;
using storage::StoragePtr;

// Repeats for a given seed, so distinct seeds are what make two files differ in content while
// having the same length.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

uint64_t size_of(const fs::path& p) {
  struct stat st;
  // A failed stat gives UINT64_MAX, the value of NONE below, so a deleted volume can stand in the
  // same list of expected sizes as an empty one, which gives 0.
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

uint64_t allocated(const fs::path& p) {
  struct stat st;
  // st_blocks counts units of 512 bytes whatever the block size of the file system. Unlike
  // st_size, it falls when a hole is punched.
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// Turns success into "ok" and failure into its message, so results of different types can be
// compared and printed alike.
std::string text_of(const Result<void>& r) { return r ? std::string("ok") : display(r.error()); }
template <class T>
std::string text_of(const Result<T>& r) {
  return r ? std::string("ok") : display(r.error());
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Three volumes of 1000, 2000 and 3000 bytes: starts 0, 1000, 3000; length 6000.
struct ThreeVolumes {
  ts::TempDir dir;
  std::vector<fs::path> paths;
  std::string whole;
  ThreeVolumes() {
    const size_t sizes[] = {1000, 2000, 3000};
    for (int i = 0; i < 3; ++i) {
      fs::path p = dir / ("set.bin.00" + std::to_string(i + 1));
      // Seeds 7, 8 and 9 give each volume its own bytes, so a read from the wrong volume shows up
      // as wrong content.
      std::string part = random_bytes(sizes[i], 7 + i);
      ts::write_file(p, part);
      whole += part;
      paths.push_back(p);
    }
  }
  // Asks the file system again on each call, so it shows what a cut left on disk and not what the
  // storage believes.
  std::vector<uint64_t> sizes() const {
    std::vector<uint64_t> out;
    for (const auto& p : paths) out.push_back(size_of(p));
    return out;
  }
  // Returns null after recording the failure, because a function with a return value cannot use
  // ASSERT_TRUE.
  StoragePtr open(bool writable) {
    auto s = storage::open_volume_list(paths, writable);
    EXPECT_TRUE(s) << text_of(s);
    return s ? *s : nullptr;
  }
  // Takes the bindings from the files as they are now, in volume order. Call it before the change
  // a test makes, or the changed file becomes the accepted one. A storage without bindings skips
  // the comparison with the original volumes.
  void bind(storage::ArchiveStorage& s) {
    std::vector<VolumeBinding> bindings;
    for (const auto& p : paths) {
      int fd = ::open(p.c_str(), O_RDONLY);
      auto b = bound_volume::bind(fd);
      ::close(fd);
      EXPECT_TRUE(b) << text_of(b);
      bindings.push_back(*b);
    }
    s.bindings = bindings;
  }
};

constexpr uint64_t NONE = UINT64_MAX;  // the file is gone

// ---------------------------------------------------------------- reading

TEST(StorageReader, RandomReadsOfSplitSetMatchCat) {
  ts::TempDir dir;
  ts::write_file(dir / "data", random_bytes(300001, 1));
  // Suffixes start at 1 so that the first part is data.bin.001, the name the set is opened by. The
  // unsplit file is removed, leaving only the parts.
  auto made = ts::run("cd " + ts::sh_quote(dir.path()) +
                      " && split -n 3 -d -a 3 --numeric-suffixes=1 data data.bin. && rm data && ls");
  ASSERT_EQ(made.status, 0) << made.output;
  auto expected = ts::run("cd " + ts::sh_quote(dir.path()) + " && cat data.bin.* | sha256sum | cut -d' ' -f1");
  auto s = storage::open(dir / "data.bin.001", false);
  ASSERT_TRUE(s) << text_of(s);
  const auto& rows = *(*s)->volumes;
  ASSERT_EQ(rows.size(), 3u);

  auto r = storage::new_reader(**s);
  std::mt19937 gen(42);
  sha::Hasher hash;
  std::vector<uint8_t> buf(70000);
  for (;;) {
    // Asks for 1 to 70000 bytes. Zero is left out because a read of 0 bytes is the sign for the
    // archive's end.
    size_t want = 1 + gen() % buf.size();
    uint64_t pos = r.position();
    auto got = r.read(std::span(buf.data(), want));
    ASSERT_TRUE(got) << text_of(got);
    // Short only at a volume's end or the archive's end.
    uint64_t volume_end = 0;
    // Rows are in ascending order, so the last one that starts at or before the position wins. At
    // the archive's end that is still the last volume, and volume_end - pos becomes 0.
    for (const auto& row : rows)
      if (row.start <= pos) volume_end = row.start + row.length;
    EXPECT_EQ(*got, std::min<uint64_t>(want, volume_end - pos)) << "at " << pos;
    if (*got == 0) break;
    hash.update(buf.data(), *got);
  }
  // sha256sum's output went through cut and still ends in a newline, hence the one added here.
  EXPECT_EQ(sha::to_hex(hash.finish()) + "\n", expected.output);
  EXPECT_EQ(r.position(), 300001u);
  // Every byte is counted once; the closing read of 0 bytes adds nothing.
  EXPECT_EQ((*s)->stats->bytes_read.load(), 300001u);
  EXPECT_EQ((*s)->stats->read_faults.load(), 0u);
}

TEST(StorageReader, ReadsStopAtVolumeBoundaries) {
  ThreeVolumes set;
  auto s = set.open(false);
  auto r = storage::new_reader(*s);
  std::vector<uint8_t> buf(100);
  // Ten bytes before the end of volume 1, a read of 100 returns 10. The next read goes on at 1000
  // in volume 2 without another seek.
  r.seek(990);
  auto a = r.read(buf);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 10u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 10), set.whole.substr(990, 10));
  auto b = r.read(buf);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 100u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), set.whole.substr(1000, 100));
  // A boundary belongs to the later volume.
  r.seek(3000);
  ASSERT_TRUE(r.read(buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), set.whole.substr(3000, 100));
  // Here the same short count comes from the archive's end at 6000, and the read after it returns
  // 0 instead of moving on.
  r.seek(5990);
  EXPECT_EQ(*r.read(buf), 10u);
  EXPECT_EQ(*r.read(buf), 0u);
  r.seek(r.end());
  EXPECT_EQ(r.position(), 6000u);
  EXPECT_EQ(*r.read(buf), 0u);
}

TEST(StorageReader, EmptyArchiveAndLimit) {
  ts::TempDir dir;
  // An empty file opens without an error, and its reader is at the end from the start.
  ts::write_file(dir / "empty.bin", "");
  auto s = storage::open(dir / "empty.bin", false);
  ASSERT_TRUE(s);
  auto r = storage::new_reader(**s);
  std::vector<uint8_t> buf(10);
  EXPECT_EQ(*r.read(buf), 0u);

  ThreeVolumes set;
  auto t = set.open(false);
  // The limit of 1500 lies inside volume 2, so the end is set by the limit and not by a volume
  // boundary: from 1495 only 5 bytes are left.
  auto limited = storage::new_reader(*t, nullptr, 1500);
  EXPECT_EQ(limited.end(), 1500u);
  limited.seek(1495);
  EXPECT_EQ(*limited.read(buf), 5u);
  EXPECT_EQ(*limited.read(buf), 0u);
  // A limit never raises the end.
  EXPECT_EQ(storage::new_reader(*t, nullptr, 99999).end(), 6000u);
}

TEST(StorageReader, SavedTailServesTheCutEnd) {
  ts::TempDir dir;
  std::string content = random_bytes(1000, 3);
  fs::path path = dir / "one.bin";
  ts::write_file(path, content);
  auto s = storage::open(path, true);
  ASSERT_TRUE(s);
  // Keeps bytes 900 to 999 in memory, so that they can still be read after the file has been cut
  // below them.
  auto tail = std::make_shared<storage::SavedTail>();
  tail->start = 900;
  tail->bytes = bytes_of(content.substr(900));
  auto r = storage::new_reader(**s, tail);
  EXPECT_EQ(r.end(), 1000u);

  std::vector<uint8_t> buf(16);
  r.seek(896);
  ASSERT_EQ(*r.read(buf), 16u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), content.substr(896, 16));

  // The cut is four bytes below the tail's start, so bytes 896 to 899 are then in neither the file
  // nor the tail.
  ASSERT_TRUE(storage::truncate_to(**s, 896));
  EXPECT_EQ(size_of(path), 896u);
  uint64_t faults = (*s)->stats->read_faults.load();
  // The tail serves only reads that start at or after 900. This one starts at 896, so all 16 bytes
  // come back as zeros, counted as one fault, even though the tail holds those from 900 on.
  r.seek(896);
  ASSERT_EQ(*r.read(buf), 16u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(16, '\0'));
  EXPECT_EQ((*s)->stats->read_faults.load(), faults + 1);

  r.seek(900);
  std::vector<uint8_t> rest(200);
  // From 900 to the reader's end at 1000 there are 100 bytes, so a request for 200 is cut to that.
  // Serving them from memory adds no fault.
  ASSERT_EQ(*r.read(rest), 100u);
  EXPECT_EQ(std::string(rest.begin(), rest.begin() + 100), content.substr(900));
  EXPECT_EQ((*s)->stats->read_faults.load(), faults + 1);

  // Without a tail the end stays where it was when the reader was made.
  auto plain = storage::new_reader(**s);
  EXPECT_EQ(plain.end(), 1000u);

  // Once the storage is gone the first volume cannot be read; the tail can.
  s->reset();
  r.seek(10);
  auto gone = r.read(buf);
  ASSERT_FALSE(gone);
  EXPECT_EQ(display(gone.error()), "the archive is no longer open");
  EXPECT_EQ(r.position(), 10u);
  r.seek(950);
  EXPECT_EQ(*r.read(buf), 16u);
}

TEST(StorageReader, ZeroFilledReadsAreCounted) {
  ThreeVolumes set;
  auto s = set.open(false);
  auto& stats = *s->stats;
  std::vector<uint8_t> buf(100);

  // A volume that is gone when the reader comes to it reads as zeros.
  fs::path moved = set.paths[1].string() + ".away";
  // The set is open but no reader has touched volume 2 yet, so its path is looked up only after
  // the rename.
  fs::rename(set.paths[1], moved);
  auto r = storage::new_reader(*s);
  r.seek(1000);
  // Each zero-filled read advances the position and adds one fault, so three reads from 1000 leave
  // the reader at 1300, where the restored volume is expected to go on.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(*r.read(buf), 100u);
    EXPECT_EQ(buf, std::vector<uint8_t>(100, 0));
  }
  EXPECT_EQ(stats.read_faults.load(), 3u);
  // Put back, it reads again.
  fs::rename(moved, set.paths[1]);
  // The failed lookup is not remembered: the volume is tried again on the next read.
  ASSERT_EQ(*r.read(buf), 100u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), set.whole.substr(1300, 100));
  EXPECT_EQ(stats.read_faults.load(), 3u);

  // A volume whose descriptor the reader holds keeps reading through it.
  fs::remove(set.paths[1]);
  ASSERT_EQ(*r.read(buf), 100u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), set.whole.substr(1400, 100));

  // A volume shorter than its row: its bytes, then zeros, each counted.
  ASSERT_EQ(::truncate(set.paths[2].c_str(), 150), 0);
  uint64_t before = stats.read_faults.load();
  r.seek(3100);
  ASSERT_EQ(*r.read(buf), 50u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 50), set.whole.substr(3100, 50));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(*r.read(buf), 100u);
    EXPECT_EQ(buf, std::vector<uint8_t>(100, 0));
  }
  EXPECT_EQ(stats.read_faults.load(), before + 2);

  // The unwrapped read counts them as well.
  r.seek(3500);
  // Goes through the lower-level call, whose result carries a count, and checks that the fault is
  // recorded there as well and not only in the wrapper.
  auto raw = storage::reader_read(r, buf, false);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->count, 100u);
  EXPECT_EQ(stats.read_faults.load(), before + 3);
}

TEST(StorageReader, AVolumeThatIsThereButFailsToOpenIsAnErrorNamingIt) {
  ThreeVolumes set;
  auto s = set.open(false);
  // A link to itself: the name is there, and opening it fails with ELOOP.
  fs::path moved = set.paths[1].string() + ".away";
  fs::rename(set.paths[1], moved);
  // A missing volume reads as zeros, but any name that exists and cannot be opened has to surface
  // as an error, or zeros would pass for archive data.
  fs::create_symlink(set.paths[1].filename(), set.paths[1]);
  auto r = storage::new_reader(*s);
  r.seek(1000);
  std::vector<uint8_t> buf(100);
  auto got = r.read(buf);
  ASSERT_FALSE(got) << "read as " << *got << " bytes";
  EXPECT_EQ(display(got.error()), text::format("opening {}: {}", set.paths[1], std::strerror(ELOOP)));
  EXPECT_EQ(os_errno(got.error()), ELOOP);
  // The position has not moved, so the same read can be repeated once the volume is back.
  EXPECT_EQ(r.position(), 1000u);
  // Back in place, it reads.
  fs::remove(set.paths[1]);
  fs::rename(moved, set.paths[1]);
  ASSERT_EQ(*r.read(buf), 100u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), set.whole.substr(1000, 100));
}

TEST(StorageReader, HandedOverDescriptorsAndMissingEntries) {
  ThreeVolumes set;
  int first = ::open(set.paths[0].c_str(), O_RDONLY);
  int second = ::open(set.paths[1].c_str(), O_RDONLY);
  // Volume 3 has no entry: the reader opens it by path. Volume 2's entry is -1 here.
  ::close(second);
  // The descriptor list is for the volumes after the first, so its only entry belongs to volume 2.
  // The lengths give all three volumes a row. The storage goes on working after the caller closes
  // its first descriptor.
  auto s = storage::from_open_file(first, set.paths, 3, {-1}, false, std::vector<uint64_t>{1000, 2000, 3000});
  ::close(first);
  ASSERT_TRUE(s) << text_of(s);
  // A storage made from a handed-over file starts out as kept; tests that cut one clear the flag
  // first.
  EXPECT_TRUE((*s)->keep.load());
  auto r = storage::new_reader(**s);
  std::vector<uint8_t> buf(50);
  r.seek(1000);
  ASSERT_EQ(*r.read(buf), 50u);
  // An entry of -1 reads as zeros and counts a fault, although the file is still at its path. Only
  // a volume with no entry is opened by path.
  EXPECT_EQ(buf, std::vector<uint8_t>(50, 0));
  EXPECT_EQ((*s)->stats->read_faults.load(), 1u);
  r.seek(3000);
  ASSERT_EQ(*r.read(buf), 50u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), set.whole.substr(3000, 50));
}

// Replaces the process-wide file system probe while it lives, reporting one fixed type for every
// descriptor and counting the queries. The old probe comes back in the destructor, so keep it in a
// narrow scope: storages opened meanwhile see the fake type.
struct CountingProbe {
  // Shared with the lambda, which holds its own reference, so the counter stays valid in each copy
  // of the probe.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  platform::FsProbe previous;
  CountingProbe(int64_t type) {
    // Starts from the real probe and replaces only type_of, leaving its other members as they are.
    platform::FsProbe p = platform::system_fs_probe();
    auto c = calls;
    p.type_of = [c, type](int) -> std::optional<std::pair<int64_t, uint64_t>> {
      ++*c;
      return std::make_pair(type, uint64_t{4096});
    };
    previous = platform::set_fs_probe(p);
  }
  ~CountingProbe() { platform::set_fs_probe(previous); }
};

TEST(StorageReader, DroppingOnNetworkFileSystemIsUnconfirmed) {
  ThreeVolumes set;
  CountingProbe nfs(0x6969);
  auto s = set.open(false);
  auto& stats = *s->stats;
  auto r = storage::new_reader(*s);
  std::vector<uint8_t> buf(10);

  // With no drop requested, reads have nothing to confirm and the file system type is never asked
  // for.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(*r.read(buf), 10u);
  EXPECT_EQ(*nfs.calls, 0);
  EXPECT_EQ(stats.unconfirmed_reads.load(), 0u);

  // From here each read counts as unconfirmed on this file system, but the type is asked for once
  // per window: five reads of 10 bytes make five counts and one query.
  stats.drop_requests = 1;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(*r.read(buf), 10u);
  EXPECT_EQ(stats.unconfirmed_reads.load(), 5u);
  EXPECT_EQ(*nfs.calls, 1);  // one query for the whole window
  // A new generation ends the current window, so the next read asks again even though it stays in
  // the same volume.
  stats.drop_generation += 1;
  ASSERT_EQ(*r.read(buf), 10u);
  EXPECT_EQ(*nfs.calls, 2);
  r.seek(1000);  // another volume: a new window
  ASSERT_EQ(*r.read(buf), 10u);
  EXPECT_EQ(*nfs.calls, 3);
  // Five reads in the first window, one after the new generation and one in volume 2.
  EXPECT_EQ(stats.unconfirmed_reads.load(), 7u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), set.whole.substr(1000, 10));
}

TEST(StorageReader, DroppingOnLocalFileSystemIsConfirmed) {
  ts::TempDir dir;
  fs::path big = dir / "sparse.bin";
  // truncate makes a sparse file, so 200 MiB of length takes next to no disk space and reads back
  // as zeros.
  ASSERT_EQ(ts::run("truncate -s 200M " + ts::sh_quote(big)).status, 0);
  CountingProbe ext(platform::fstype::EXT);
  auto s = storage::open(big, false);
  ASSERT_TRUE(s);
  auto& stats = *(*s)->stats;
  stats.drop_requests = 1;
  auto r = storage::new_reader(**s);
  std::vector<uint8_t> small(1);
  // A 1-byte read sets a 64 MiB window: a read at 99 MiB leaves it.
  ASSERT_EQ(*r.read(small), 1u);
  // 99 MiB is past the 64 MiB window that began at 0, which makes this the second query.
  r.seek(99 << 20);
  ASSERT_EQ(*r.read(small), 1u);
  EXPECT_EQ(*ext.calls, 2);
  // A 100 MiB read sets a window of 100 MiB: a read at 99 MiB stays inside.
  stats.drop_generation += 1;
  // The window grows to the size of a larger read. The repeated read at 99 MiB, which needed its
  // own query before, now falls inside 100 MiB and the count stays at 3.
  std::vector<uint8_t> large(100 << 20);
  r.seek(0);
  ASSERT_TRUE(storage::reader_read_exact(r, large));
  EXPECT_EQ(*ext.calls, 3);
  r.seek(99 << 20);
  ASSERT_EQ(*r.read(small), 1u);
  EXPECT_EQ(*ext.calls, 3);
  EXPECT_EQ(stats.unconfirmed_reads.load(), 0u);
}

// ---------------------------------------------------------------- opening

TEST(StorageOpen, WritableStorageLocksTheSet) {
  // A kept archive is opened only for reading, and locked all the same.
  for (storage::Access access : {storage::Access::Cut, storage::Access::Keep}) {
    ThreeVolumes set;
    auto opened = storage::open_volume_list(set.paths, access);
    ASSERT_TRUE(opened) << text_of(opened);
    StoragePtr s = std::move(*opened);
    // F_GETFL returns all status flags; O_ACCMODE leaves only the access mode to compare.
    const int mode = ::fcntl(s->first_volume->file.fd(), F_GETFL) & O_ACCMODE;
    EXPECT_EQ(mode, access == storage::Access::Cut ? O_RDWR : O_RDONLY);
    // The flock tool is another process with its own open of the first volume, so its failure
    // shows that the lock is visible outside this program.
    auto flock = ts::run("flock -n " + ts::sh_quote(set.paths[0]) + " true");
    EXPECT_NE(flock.status, 0);
    // Either kind of access excludes the other: a kept archive cannot be opened for cutting
    // meanwhile, nor the other way round.
    for (storage::Access again : {storage::Access::Cut, storage::Access::Keep}) {
      auto second = storage::open_volume_list(set.paths, again);
      ASSERT_FALSE(second);
      EXPECT_EQ(display(second.error()),
                text::format("{} is in use by another program or Kestrune process", set.paths[0]));
    }
    // Plain reading takes no part in the locking and works while the set is held.
    auto reading = storage::open_volume_list(set.paths, false);
    ASSERT_TRUE(reading) << text_of(reading);
    EXPECT_EQ((*reading)->length(), 6000u);
    s.reset();
    EXPECT_EQ(ts::run("flock -n " + ts::sh_quote(set.paths[0]) + " true").status, 0);
  }
}

TEST(StorageOpen, LockedByAnotherProcessIsInUse) {
  ThreeVolumes set;
  fs::path ready = set.dir / "ready";
  // The holder is the process whose id we get: it takes the lock, then becomes sleep.
  auto holder = ts::run("( exec 9<>" + ts::sh_quote(set.paths[0]) + "; flock -n 9 && touch " + ts::sh_quote(ready) +
                        " && exec sleep 20 ) </dev/null >/dev/null 2>&1 & echo $!");
  ASSERT_EQ(holder.status, 0);
  // Waits up to 100 times 50 ms, five seconds in all, for the holder to report its lock.
  for (int i = 0; i < 100 && !fs::exists(ready); ++i) ::usleep(50000);
  ASSERT_TRUE(fs::exists(ready));
  auto s = storage::open_volume_list(set.paths, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(display(s.error()), text::format("{} is in use by another program or Kestrune process", set.paths[0]));
  // The lock stops writable opening only; the same set can still be opened for reading.
  EXPECT_TRUE(storage::open_volume_list(set.paths, false));
  ::kill(std::stoi(holder.output), SIGTERM);
}

TEST(StorageOpen, LinksAndFifosAreRefusedForWriting) {
  ts::TempDir dir;
  fs::path target = dir / "real.bin";
  std::string content = random_bytes(500, 9);
  ts::write_file(target, content);
  fs::create_symlink(target, dir / "link.bin");
  ASSERT_EQ(::mkfifo((dir / "pipe.bin").c_str(), 0644), 0);
  fs::path second = dir / "second.bin";
  ts::write_file(second, "x");

  struct Case {
    // The second case puts an ordinary file ahead of the link, so a refusal at a later volume is
    // tested as well.
    std::vector<fs::path> paths;
    std::string text;
  } cases[] = {
      {{dir / "link.bin"},
       text::format("{} is a link. Kestrune changes the archive file itself, so open the file the link points to "
                    "instead. Nothing was modified",
                    dir / "link.bin")},
      {{second, dir / "link.bin"},
       text::format("{} is a link. Kestrune changes the archive file itself, so open the file the link points to "
                    "instead. Nothing was modified",
                    dir / "link.bin")},
      {{dir / "pipe.bin"},
       text::format("{} is not a regular file. Copy the archive to this device first. Nothing was modified",
                    dir / "pipe.bin")},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<fs::path, uint64_t>> rows;
    // The recorded length of 1 is only a filler: the kind of file has to be refused before any
    // length matters.
    for (const auto& p : c.paths) rows.emplace_back(p, 1);
    // Through the table too, so the FIFO is not looked up by size first.
    for (bool by_table : {false, true}) {
      auto s = by_table ? storage::reopen_recorded_volumes(rows, true) : storage::open_volume_list(c.paths, true);
      ASSERT_FALSE(s);
      EXPECT_EQ(display(s.error()), c.text);
    }
  }
  EXPECT_EQ(ts::read_file(target), content);
  EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
  EXPECT_TRUE(fs::is_fifo(dir / "pipe.bin"));
  // A refused opening must not leave a lock behind, neither on the link's target nor on the
  // ordinary volume listed before the link.
  EXPECT_EQ(ts::run("flock -n " + ts::sh_quote(target) + " true").status, 0);
  EXPECT_EQ(ts::run("flock -n " + ts::sh_quote(second) + " true").status, 0);

  // Read-only opening follows the link.
  auto reading = storage::open(dir / "link.bin", false);
  ASSERT_TRUE(reading) << text_of(reading);
  EXPECT_EQ((*reading)->length(), 500u);
}

TEST(StorageOpen, SizesThatOverflowAreRefused) {
  // UINT64_MAX - 5 plus 10 would wrap around to 4. Without the check the second volume would end
  // before it starts, and offsets would map to the wrong file.
  auto s = storage::reopen_recorded_volumes({{"a.001", UINT64_MAX - 5}, {"a.002", 10}}, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(display(s.error()),
            "the volumes up to a.002 add up to more than 16 EiB, which no archive reaches. Nothing was modified. "
            "Check that the parts belong to one set");
}

TEST(StorageOpen, HandedOverDescriptors) {
  ThreeVolumes set;
  const fs::path& p = set.paths[0];
  // On Linux a positioned write to a descriptor opened with O_APPEND goes to the end whatever the
  // offset, so such a descriptor is refused. One opened only for reading is accepted and marked as
  // held_read_only.
  struct Case {
    int flags;
    std::string error;  // empty: accepted
    bool read_only;
  } cases[] = {
      {O_RDWR | O_APPEND,
       text::format("opening {} for reading and writing: it was opened for appending; open it for reading and writing",
                    p),
       false},
      {O_RDONLY, "", true},
      {O_RDWR, "", false},
  };
  for (const auto& c : cases) {
    int fd = ::open(p.c_str(), c.flags);
    auto s = storage::from_open_file(fd, {p}, 1, {}, true, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << text_of(s);
      EXPECT_EQ((*s)->held_read_only, c.read_only);
      EXPECT_TRUE((*s)->keep.load());
      EXPECT_TRUE((*s)->handed_over);
      EXPECT_EQ((*s)->length(), 1000u);
      // A second writable storage over the same file in this process is refused.
      int again = ::open(p.c_str(), O_RDWR);
      // The second descriptor comes from its own open call, yet the file is already claimed by the
      // storage above, so the result is the same message another process would cause.
      auto twice = storage::from_open_file(again, {p}, 1, {}, true, std::nullopt);
      ::close(again);
      ASSERT_FALSE(twice);
      EXPECT_EQ(display(twice.error()), text::format("{} is in use by another program or Kestrune process", p));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(display(s.error()), c.error);
    }
    ::close(fd);
  }
  // Every claim and lock was released with its storage.
  EXPECT_EQ(ts::run("flock -n " + ts::sh_quote(p) + " true").status, 0);

  // A volume after the first not opened for reading and writing.
  int fd = ::open(p.c_str(), O_RDWR);
  // The first descriptor permits writing, so the refusal has to come from checking the later ones
  // too.
  int other = ::open(set.paths[1].c_str(), O_RDONLY);
  auto s = storage::from_open_file(fd, set.paths, 3, {other}, true, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(display(s.error()),
            text::format("{} was not opened for reading and writing. Nothing was modified", set.paths[1]));
  // F_GETFD fails on a closed descriptor. Later descriptors pass to the storage even when opening
  // fails, so the caller must not close them; the first one stays with the caller, who uses it
  // again below.
  EXPECT_EQ(::fcntl(other, F_GETFD), -1);  // taken over and closed
  // Without lengths, volumes beyond the descriptor list get no row.
  int two = ::open(set.paths[1].c_str(), O_RDWR);
  // Two descriptors for three paths and no lengths: the rows stop after volume 2, which gives a
  // length of 1000 + 2000 = 3000.
  auto t = storage::from_open_file(fd, set.paths, 3, {two}, true, std::nullopt);
  ASSERT_TRUE(t) << text_of(t);
  EXPECT_EQ((*t)->volumes->size(), 2u);
  EXPECT_EQ((*t)->length(), 3000u);
  ::close(fd);
}

TEST(StorageOpen, CheckShortenableAndSameDevice) {
  ThreeVolumes set;
  int fd = ::open(set.paths[0].c_str(), O_RDONLY);
  // A single-volume storage whose only descriptor was opened for reading, so no cut could go
  // through it.
  auto s = storage::from_open_file(fd, {set.paths[0]}, 1, {}, false, std::nullopt);
  ::close(fd);
  ASSERT_TRUE(s);
  auto r = storage::check_shortenable(**s);
  ASSERT_FALSE(r);
  EXPECT_EQ(chain(r.error()).front(),
            text::format("{} cannot be shortened through the file it was handed over as. Extract it while keeping "
                         "it. Nothing was modified",
                         set.paths[0]));
  EXPECT_EQ(size_of(set.paths[0]), 1000u);
  EXPECT_TRUE(storage::same_device_as(**s, set.dir.path()));
  // A folder that cannot be examined counts as another device and not as an error.
  EXPECT_FALSE(storage::same_device_as(**s, set.dir / "nowhere" / "x"));

  // Opened for reading and writing, the same kind of handed-over storage passes the check.
  int rw = ::open(set.paths[1].c_str(), O_RDWR);
  auto t = storage::from_open_file(rw, {set.paths[1]}, 1, {}, true, std::nullopt);
  ::close(rw);
  ASSERT_TRUE(t);
  EXPECT_TRUE(storage::check_shortenable(**t));
}

TEST(StorageOpen, VolumePastEnd) {
  ThreeVolumes set;
  auto s = set.open(false);
  EXPECT_TRUE(storage::volume_past_end(*s, 6000));
  // An archive that ends at 2500 finishes inside volume 2, which covers 1000 to 3000. Volume 3
  // starts at 3000 and so cannot belong to it, while an end of 6000 uses all three.
  auto r = storage::volume_past_end(*s, 2500);
  ASSERT_FALSE(r);
  ASSERT_TRUE(holds<storage::StrayVolume>(r.error()));
  EXPECT_EQ(display(r.error()),
            text::format("{} is named as a part of {}, but the archive ends before it, so it belongs to something "
                         "else. Move it away and try again. Nothing was modified",
                         set.paths[2], set.paths[0]));
}

// ---------------------------------------------------------------- cutting

TEST(StorageCut, TruncateTo) {
  // A cut shortens the volume it falls in and deletes the later ones. At 1500, volume 2 keeps 500
  // bytes and volume 3 goes. At 3000 volume 3 would keep nothing, so it is deleted as well. The
  // first volume is never deleted, only emptied.
  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t volume2_after_open;  // 0: as made
    std::vector<uint64_t> after;
  } cases[] = {
      {"at the end", 6000, 0, {1000, 2000, 3000}},
      {"inside volume 2", 1500, 0, {1000, 500, NONE}},
      {"at volume 3's start", 3000, 0, {1000, 2000, NONE}},
      {"inside volume 3", 4000, 0, {1000, 2000, 1000}},
      {"at 0", 0, 0, {0, NONE, NONE}},
      {"volume 2 shorter already", 1500, 300, {1000, 300, NONE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeVolumes set;
    auto s = set.open(true);
    // Shortened after opening, so the storage's row still says 2000 bytes. The cut would leave 500
    // of them, but the file has only 300 and must not be stretched.
    if (c.volume2_after_open) {
      ASSERT_EQ(::truncate(set.paths[1].c_str(), c.volume2_after_open), 0);
    }
    ASSERT_TRUE(storage::truncate_to(*s, c.offset)) << c.name;
    EXPECT_EQ(set.sizes(), c.after);
    if (c.after[0] == 1000) {
      EXPECT_EQ(ts::read_file(set.paths[0]), set.whole.substr(0, 1000));
    }
  }
}

TEST(StorageCut, TruncateNeverLengthens) {
  ThreeVolumes set;
  auto s = set.open(true);
  ASSERT_TRUE(storage::truncate_to(*s, 500));
  // 800 is past the 500 bytes left. Setting that length directly would extend the file with zeros,
  // so the call succeeds and changes nothing.
  ASSERT_TRUE(storage::truncate_to(*s, 800));
  EXPECT_EQ(set.sizes(), (std::vector<uint64_t>{500, NONE, NONE}));
}

TEST(StorageCut, KeptArchiveIsNeverChanged) {
  ThreeVolumes set;
  auto s = set.open(true);
  // Set after a writable opening, so it is this flag that stops the operations and not a read-only
  // descriptor.
  s->keep = true;
  std::string refusal = text::format("refusing to modify {}: this extraction keeps the archive", set.paths[0]);
  // Every operation becomes a function that returns its text, so a single loop can demand the same
  // refusal from all of them. A new operation that modifies the archive belongs in this list.
  std::vector<std::pair<const char*, std::function<std::string()>>> ops = {
      {"truncate_to", [&] { return text_of(storage::truncate_to(*s, 1500)); }},
      {"shorten_to", [&] { return text_of(storage::shorten_to(*s, 0)); }},
      {"punch_hole", [&] { return text_of(storage::punch_hole(*s, 0, 6000)); }},
      {"empty_volume", [&] { return text_of(storage::empty_volume(*s, 2)); }},
      {"write_at",
       [&] {
         return text_of(storage::write_at(*s, 0, std::vector<uint8_t>{1, 2, 3}));
       }},
  };
  for (auto& [name, op] : ops) EXPECT_EQ(op(), refusal) << name;
  // Flushing changes no bytes, so it is allowed on a kept archive.
  EXPECT_EQ(text_of(storage::flush(*s)), "ok");
  auto removed = storage::remove_archive(s);
  ASSERT_FALSE(removed);
  EXPECT_EQ(display(removed.error()), refusal);
  EXPECT_EQ(set.sizes(), (std::vector<uint64_t>{1000, 2000, 3000}));
  // Unchanged sizes would not reveal a punched hole or a patch, so the bytes are compared too.
  std::string now;
  for (const auto& p : set.paths) now += ts::read_file(p);
  EXPECT_EQ(now, set.whole);
}

TEST(StorageCut, ShortenTo) {
  {
    ThreeVolumes set;
    auto s = set.open(true);
    // 4500 lies inside volume 3, which is already gone, so there is nothing left to shorten there.
    fs::remove(set.paths[2]);
    ASSERT_TRUE(storage::shorten_to(*s, 4500)) << "a later volume already gone is skipped";
    EXPECT_EQ(set.sizes(), (std::vector<uint64_t>{1000, 2000, NONE}));
  }
  {
    ThreeVolumes set;
    auto s = set.open(true);
    // Volume 2 would be cut to 500 bytes but has only 100. It keeps its 100, and volume 3 is still
    // removed.
    ASSERT_EQ(::truncate(set.paths[1].c_str(), 100), 0);
    ASSERT_TRUE(storage::shorten_to(*s, 1500));
    EXPECT_EQ(set.sizes(), (std::vector<uint64_t>{1000, 100, NONE}));
  }
  // Bindings add checks before a cut; with unchanged volumes the result has to be the same with
  // and without them.
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "with bindings" : "without bindings");
    ThreeVolumes set;
    auto s = set.open(true);
    if (bound) set.bind(*s);
    auto r = storage::shorten_to(*s, 0);
    ASSERT_TRUE(r) << text_of(r);
    // The first volume stays in place, empty; the others go.
    EXPECT_EQ(set.sizes(), (std::vector<uint64_t>{0, NONE, NONE}));
  }
}

TEST(StorageCut, EmptyVolumeOfHandedOverSet) {
  ThreeVolumes set;
  int fd = ::open(set.paths[0].c_str(), O_RDWR);
  int two = ::open(set.paths[1].c_str(), O_RDWR);
  int three = ::open(set.paths[2].c_str(), O_RDWR);
  auto s = storage::from_open_file(fd, set.paths, 3, {two, three}, true, std::nullopt);
  ::close(fd);
  ASSERT_TRUE(s) << text_of(s);
  (*s)->keep = false;
  // The kept flag had to be cleared first, or this would be refused. Volumes that came as
  // descriptors are emptied and not deleted, so volume 3 ends at 0 bytes with its name still in
  // place.
  ASSERT_TRUE(storage::truncate_to(**s, 1500));
  EXPECT_EQ(set.sizes(), (std::vector<uint64_t>{1000, 500, 0}));
  ASSERT_TRUE(storage::empty_volume(**s, 2));
  // Volume 3 was already empty from the cut, and after this second request the storage lists one
  // emptied volume, not two.
  EXPECT_EQ((*s)->emptied.size(), 1u);
}

TEST(StorageCut, WriteAt) {
  ThreeVolumes set;
  auto s = set.open(true);
  std::vector<uint8_t> twenty(20, 0xAB);
  // Twenty bytes from 990 cross the boundary at 1000: ten end volume 1 and ten begin volume 2.
  ASSERT_TRUE(storage::write_at(*s, 990, twenty));
  EXPECT_EQ(ts::read_file(set.paths[0]).substr(990), std::string(10, '\xAB'));
  EXPECT_EQ(ts::read_file(set.paths[1]).substr(0, 10), std::string(10, '\xAB'));

  ASSERT_TRUE(storage::truncate_to(*s, 1500));
  std::vector<uint8_t> three{1, 2, 3};
  // After the cut the archive ends at 1500, which is byte 500 of volume 2. Writing three bytes
  // there makes that volume 503 long.
  ASSERT_TRUE(storage::write_at(*s, 1500, three)) << "appends at exactly the current end";
  EXPECT_EQ(set.sizes(), (std::vector<uint64_t>{1000, 503, NONE}));
  // The end is now 1503, so a write at 1504 would leave a gap of one byte. It is refused and the
  // sizes stay as they were.
  auto past = storage::write_at(*s, 1504, three);
  ASSERT_FALSE(past);
  EXPECT_EQ(display(past.error()),
            text::format("{} is shorter than expected; refusing to write past its end", set.paths[0]));
  EXPECT_EQ(set.sizes(), (std::vector<uint64_t>{1000, 503, NONE}));
}

TEST(StorageCut, RemoveArchive) {
  {
    ThreeVolumes set;
    auto s = set.open(true);
    // The storage is moved in, since it cannot be used once its files are gone.
    ASSERT_TRUE(storage::remove_archive(std::move(s)));
    EXPECT_EQ(set.sizes(), (std::vector<uint64_t>{NONE, NONE, NONE}));
  }
  {
    ThreeVolumes set;
    auto s = set.open(true);
    // Again with bindings, so that the deletion also has to pass the comparison with the original
    // volumes.
    set.bind(*s);
    ASSERT_TRUE(storage::remove_archive(std::move(s)));
    EXPECT_EQ(set.sizes(), (std::vector<uint64_t>{NONE, NONE, NONE}));
  }
  {
    // Another file put in the first volume's place is not deleted, nor is anything else.
    ThreeVolumes set;
    auto s = set.open(true);
    ts::write_file(set.dir / "other", "someone else's file");
    // The rename puts a different file under the first volume's name while the storage still holds
    // the old one. Deleting by path would then remove the wrong file.
    fs::rename(set.dir / "other", set.paths[0]);
    auto r = storage::remove_archive(std::move(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()),
              text::format("{} is no longer the file that was opened, so the archive was left as it is. Nothing "
                           "was modified",
                           set.paths[0]));
    EXPECT_EQ(ts::read_file(set.paths[0]), "someone else's file");
    // The stranger's text is 19 bytes long. Volumes 2 and 3 stay too, because the first volume is
    // checked before anything is deleted.
    EXPECT_EQ(set.sizes(), (std::vector<uint64_t>{19, 2000, 3000}));
  }
  {
    // Handed over: emptied in place, unless a volume has another hard link.
    ThreeVolumes set;
    // Both rounds use the same set, which works only because the refused first round leaves every
    // volume at its full size.
    for (bool linked : {true, false}) {
      if (linked) fs::create_hard_link(set.paths[1], set.dir / "hard");
      int fd = ::open(set.paths[0].c_str(), O_RDWR);
      int two = ::open(set.paths[1].c_str(), O_RDWR);
      // Only two of the three volumes are handed over, so volume 3 is outside this storage and
      // keeps its 3000 bytes in both rounds.
      auto s = storage::from_open_file(fd, set.paths, 2, {two}, true, std::nullopt);
      ::close(fd);
      ASSERT_TRUE(s) << text_of(s);
      (*s)->keep = false;
      auto r = storage::remove_archive(std::move(*s));
      if (linked) {
        ASSERT_FALSE(r);
        EXPECT_EQ(display(r.error()),
                  text::format("{} has another hard link now, which emptying it would empty as well, so it was left "
                               "as it is. Delete it yourself if you no longer need it",
                               set.paths[1]));
        // The extra link is on volume 2, yet volume 1 is untouched as well: every volume is
        // checked before the first one is emptied.
        EXPECT_EQ(set.sizes(), (std::vector<uint64_t>{1000, 2000, 3000}));
        fs::remove(set.dir / "hard");
      } else {
        ASSERT_TRUE(r) << text_of(r);
        EXPECT_EQ(set.sizes(), (std::vector<uint64_t>{0, 0, 3000}));
      }
    }
  }
}

TEST(StorageCut, VolumeWithOtherLinkAndDeleteVolumes) {
  ThreeVolumes set;
  auto s = set.open(false);
  EXPECT_FALSE(storage::volume_with_other_link(*s));
  fs::create_hard_link(set.paths[2], set.dir / "again");
  EXPECT_EQ(storage::volume_with_other_link(*s), set.paths[2]);

  // Three paths against an empty second list: the two do not pair up, so the call is refused as a
  // whole.
  auto r = storage::delete_volumes(storage::volume_paths(*s), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "The recorded volumes do not match this extraction");
}

TEST(StorageCut, ReadBackSwitch) {
  // Only the exact text "1" switches reading back off. Unset, empty, "11", "true" and a "1" with a
  // trailing space all leave it on.
  struct Case {
    const char* value;
    bool off;
  } cases[] = {{nullptr, false}, {"", false},     {"0", false}, {"yes", false},
               {"11", false},    {"true", false}, {"1", true},  {"1 ", false}};
  for (const auto& c : cases) EXPECT_EQ(storage::no_read_back_value(c.value), c.off) << (c.value ? c.value : "unset");
  // The variable is read once per process, so the switched-on state needs a new process.
  // /proc/self/exe is this test program, started again with a filter that runs just the child
  // test.
  auto on = ts::run("KESTRUNE_NO_READ_BACK=1 " + ts::sh_quote(fs::read_symlink("/proc/self/exe")) +
                    " --gtest_filter=StorageCut.ReadBackSwitchInChild");
  EXPECT_EQ(on.status, 0) << on.output;
}

// Run by ReadBackSwitch with the variable set; a plain run leaves it unset.
TEST(StorageCut, ReadBackSwitchInChild) {
  const char* v = std::getenv("KESTRUNE_NO_READ_BACK");
  // This first call fixes the answer for the process; the variable is changed only afterwards.
  EXPECT_EQ(storage::no_read_back(), v && std::string(v) == "1");
  ::setenv("KESTRUNE_NO_READ_BACK", v ? "0" : "1", 1);
  EXPECT_EQ(storage::no_read_back(), v && std::string(v) == "1") << "read once per process";
}

// ---------------------------------------------------------------- hole punching

// Runs `body` in a child in a mount namespace of its own; returns its report.
std::string in_mount_namespace(const std::function<std::string()>& body) {
  // A test assertion that failed in the child would be lost to the parent, so the body returns
  // text and a pipe carries it back.
  int p[2];
  if (::pipe(p) != 0) return "error=pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    // Making the mounts private first keeps whatever the body mounts from spreading to the rest of
    // the system. Both calls need administrator rights; without them the report holds only an
    // error line.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      out = "error=unshare";
    else out = body();
    if (::write(p[1], out.data(), out.size()) < 0) _exit(2);
    // _exit skips the exit handlers and buffered output copied from the parent, which must not run
    // twice.
    _exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  // The parent has closed its own writing end, so read returns 0 once the child has ended. With
  // that end open, this loop would wait forever.
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Splits each line at its first equals sign and drops lines without one. Bools were streamed as
// numbers, so they arrive as "1" or "0".
std::map<std::string, std::string> parse_report(const std::string& report) {
  std::map<std::string, std::string> m;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line))
    if (auto eq = line.find('='); eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  return m;
}

// Signed: a cut that took more blocks than it freed reads as less than zero.
long long freed_since(uint64_t before, const fs::path& p) {
  return static_cast<long long>(before) - static_cast<long long>(allocated(p));
}

// The probe and the cuts that free space, in one folder.
std::string punch_report(const fs::path& dir) {
  std::ostringstream out;
  // The probe names its file after the process id. This runs in the child, so getpid gives the
  // same number that the probe used.
  fs::path leftover = dir / (".kestrune-probe-" + std::to_string(::getpid()));
  storage::HolePunchProbe probe = storage::measure_hole_punching(dir);
  out << "frees=" << probe.frees_space << "\nunit=" << probe.release_unit << "\nblock=" << probe.block
      << "\nleftover=" << fs::exists(leftover) << "\n";

  fs::path file = dir / "archive.bin";
  // Written out with sync before measuring, because a file system may assign blocks only when the
  // data goes to disk, and a count taken earlier would be too low.
  ts::write_file(file, random_bytes(16 << 20, 5));
  ::sync();
  auto s = storage::open(file, true);
  // An error line is added to what has been reported so far, so the parent finds it under "error"
  // and shows the reason.
  if (!s) return out.str() + "error=" + display(s.error()) + "\n";
  storage::HolePunchProbeCell cell;
  out << "cell_frees=" << cell.get(**s, std::nullopt).frees_space << "\n";
  uint64_t before = allocated(file);
  // Punches from 4 MiB up to 12 MiB, which should free about 8 MiB while the file keeps its length
  // of 16 MiB.
  auto punched = storage::punch_hole(**s, 4 << 20, 12 << 20);
  ::fsync((*s)->first_volume->file.fd());
  out << "punched=" << (punched && *punched) << "\nfreed=" << freed_since(before, file) << "\nsize=" << size_of(file)
      << "\n";
  auto r = storage::new_reader(**s);
  std::vector<uint8_t> buf(16);
  // 8 MiB is the middle of the hole. The file was filled with random bytes, so zeros here mean the
  // range was really released.
  r.seek(8 << 20);
  (void)storage::reader_read_exact(r, buf);
  out << "hole_zero=" << (buf == std::vector<uint8_t>(16, 0)) << "\n";
  s->reset();

  // A range over two volumes punches both.
  std::vector<fs::path> vols = {dir / "two.bin.001", dir / "two.bin.002"};
  for (const auto& v : vols) ts::write_file(v, random_bytes(4 << 20, 6));
  ::sync();
  auto t = storage::open(vols[0], true);
  if (!t) return out.str() + "error=" + display(t.error()) + "\n";
  uint64_t b0 = allocated(vols[0]), b1 = allocated(vols[1]);
  // The volumes are 4 MiB each, so 2 to 6 MiB covers the second half of the first and the first
  // half of the second, 2 MiB in each.
  auto both = storage::punch_hole(**t, 2 << 20, 6 << 20);
  ::sync();
  out << "two_punched=" << (both && *both) << "\ntwo_freed0=" << freed_since(b0, vols[0])
      << "\ntwo_freed1=" << freed_since(b1, vols[1]) << "\n";

  // An existing probe file of the same name: no freeing, and it is left alone.
  ts::write_file(leftover, "mine");
  out << "taken_frees=" << storage::measure_hole_punching(dir).frees_space
      << "\ntaken_kept=" << (ts::read_file(leftover) == "mine") << "\n";
  fs::remove(leftover);
  return out.str();
}

// The map holds what punch_report wrote. The error entry is tested first, since the other keys may
// be absent when the report stopped early.
void expect_punching_works(const std::map<std::string, std::string>& m, const std::string& unit) {
  ASSERT_EQ(m.count("error"), 0u) << m.at("error");
  EXPECT_EQ(m.at("frees"), "1");
  EXPECT_EQ(m.at("unit"), unit);
  EXPECT_EQ(m.at("block"), "4096");
  EXPECT_EQ(m.at("leftover"), "0");
  EXPECT_EQ(m.at("cell_frees"), "1");
  EXPECT_EQ(m.at("punched"), "1");
  // Splitting an extent may take a block of the file system's extent tree,
  // so a cut frees its range less a little.
  constexpr long long tree = 64 << 10;
  EXPECT_GE(std::stoll(m.at("freed")), (8ll << 20) - tree);
  EXPECT_EQ(m.at("size"), std::to_string(16 << 20));
  EXPECT_EQ(m.at("hole_zero"), "1");
  EXPECT_EQ(m.at("two_punched"), "1");
  EXPECT_GE(std::stoll(m.at("two_freed0")), (2ll << 20) - tree);
  EXPECT_GE(std::stoll(m.at("two_freed1")), (2ll << 20) - tree);
  EXPECT_EQ(m.at("taken_frees"), "0");
  EXPECT_EQ(m.at("taken_kept"), "1");
}

TEST(StoragePunch, Tmpfs) {
  ts::TempDir dir;
  fs::path mnt = dir / "mnt";
  fs::create_directory(mnt);
  auto report = in_mount_namespace([&] {
    // 96 MiB leaves room for the 16 MiB archive, the two 4 MiB volumes and the probe's own file.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=96m") != 0) return std::string("error=mount tmpfs");
    std::string r = punch_report(mnt);
    ::umount(mnt.c_str());
    return r;
  });
  expect_punching_works(parse_report(report), "65536");
}

TEST(StoragePunch, Ext4) {
  NEED_TOOLS("mkfs.ext4");
  ts::TempDir dir;
  fs::path img = dir / "img";
  fs::path mnt = dir / "mnt";
  fs::create_directory(mnt);
  // The image is sparse, so its 64 MiB take up disk space only as the file system inside is
  // written.
  auto made = ts::run("truncate -s 64M " + ts::sh_quote(img) + " && mkfs.ext4 -q " + ts::sh_quote(img));
  ASSERT_EQ(made.status, 0) << made.output;
  auto report = in_mount_namespace([&] {
    // Uses the mount tool and not the system call, because the tool also sets up the loop device
    // for the image.
    if (std::system(("mount -o loop " + ts::sh_quote(img) + " " + ts::sh_quote(mnt)).c_str()) != 0)
      return std::string("error=mount ext4");
    std::string r = punch_report(mnt);
    ::umount(mnt.c_str());
    return r;
  });
  auto m = parse_report(report);
  // Only a failed mount skips the test. Every other error in the report goes on to the checks
  // below and fails them.
  if (m.count("error") && m.at("error") == "mount ext4") GTEST_SKIP() << "no loop device";
  expect_punching_works(m, "65536");
}

// The number of a process that has ended (and been waited for).
pid_t gone_pid() {
  pid_t pid = ::fork();
  if (pid == 0) _exit(0);
  // The wait matters: until it is collected, an ended child still counts as an existing process
  // and would look like one that runs.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A probe file a killed run left after its punch: a MiB of zeros, then the
// probe's own block of its fixed bytes.
std::string punched_probe() {
  // One MiB of hole plus a 4096-byte block, 1052672 bytes in all.
  std::string bytes(1048576 + 4096, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<char>(x);
  }
  // The first MiB is generated and then overwritten, because the last block must hold the bytes
  // that belong at its place in the sequence. Starting the generator at that block would give
  // others.
  std::fill_n(bytes.begin(), 1048576, '\0');
  return bytes;
}

// A probe file that a killed run left beside the archive goes at the next
// probe; nothing else of a like name does, and no link is followed.
TEST(StoragePunch, AProbeFileOfAProcessThatIsGoneIsRemoved) {
  ts::TempDir dir;
  // Each file gets the number of its own ended process, so the reason a file is kept is its
  // content or its kind, not a process that still runs.
  const std::string gone = std::to_string(gone_pid()), link_gone = std::to_string(gone_pid()),
                    folder_gone = std::to_string(gone_pid()), mine_gone = std::to_string(gone_pid());
  ASSERT_EQ(::kill(std::stoi(gone), 0), -1);
  const std::string left = ".kestrune-probe-" + gone;
  ts::write_file(dir / left, punched_probe());
  const std::vector<std::string> kept = {
      ".kestrune-probe-" + mine_gone,      // a user's file of a probe's name
      ".kestrune-probe-1",                 // a process that runs
      ".kestrune-probe-0" + gone,          // not a number as a process writes it
      ".kestrune-probe-" + gone + ".txt",  // longer
      ".kestrune-probe-",                  // no number
      "kestrune-probe-" + gone,            // another name
      "sub/.kestrune-probe-" + gone,       // not beside the archive
  };
  for (const std::string& k : kept) {
    fs::create_directories((dir / k).parent_path());
    ts::write_file(dir / k, "keep");
  }
  ts::write_file(dir / "target", "the link's target");
  fs::create_symlink(dir / "target", dir / (".kestrune-probe-" + link_gone));
  fs::create_directory(dir / (".kestrune-probe-" + folder_gone));

  // The result is not needed here; the clean-up of the folder happens as part of measuring.
  storage::measure_hole_punching(dir.path());
  EXPECT_FALSE(fs::exists(dir / left));
  for (const std::string& k : kept) EXPECT_EQ(ts::read_file(dir / k), "keep") << k;
  EXPECT_TRUE(fs::is_symlink(dir / (".kestrune-probe-" + link_gone)));
  EXPECT_EQ(ts::read_file(dir / "target"), "the link's target");
  EXPECT_TRUE(fs::is_directory(dir / (".kestrune-probe-" + folder_gone)));
  EXPECT_FALSE(fs::exists(dir / (".kestrune-probe-" + std::to_string(::getpid())))) << "its own probe is gone too";
}

TEST(StoragePunch, HandedOverWithoutFolderDoesNotProbe) {
  ThreeVolumes set;
  int fd = ::open(set.paths[0].c_str(), O_RDWR);
  auto s = storage::from_open_file(fd, {set.paths[0]}, 1, {}, true, std::nullopt);
  ::close(fd);
  ASSERT_TRUE(s);
  // Handed over by descriptor and given no folder, there is nowhere to put a probe file, so the
  // answer is that of a default probe.
  EXPECT_EQ(storage::probe_hole_punching(**s, std::nullopt), storage::HolePunchProbe{});
  // No file can be created in /proc, so a folder that refuses the probe gives the default answer
  // too and no error.
  EXPECT_EQ(storage::probe_hole_punching(**s, fs::path("/proc")), storage::HolePunchProbe{});
}

// ---------------------------------------------------------------- volume checks

TEST(StorageChecks, WithoutBindingsNothingIsLookedAt) {
  ThreeVolumes set;
  auto s = set.open(true);
  // All three files are gone, and the check still passes, because without bindings there is
  // nothing to compare them with.
  for (const auto& p : set.paths) fs::remove(p);
  EXPECT_TRUE(storage::check_recorded_volumes(*s, 6000, false));
}

TEST(StorageChecks, VolumesChangedAfterOpening) {
  std::string moved_tail =
      " is missing and still holds remaining archive data. Reconnect the drive or return the original volume to "
      "continue";
  // The message is a function of the set, because the paths are known only once the case has made
  // its own folder. Each change hits a volume the cut still needs: at 4000, volume 3 keeps its
  // first 1000 bytes; at 5000, volume 2 is needed whole.
  struct Case {
    const char* name;
    std::function<void(ThreeVolumes&)> change;
    uint64_t offset;
    std::function<std::string(ThreeVolumes&)> text;
  } cases[] = {
      {"deleted", [](ThreeVolumes& v) { fs::remove(v.paths[2]); }, 4000,
       [&](ThreeVolumes& v) { return text::to_text(v.paths[2]) + moved_tail; }},
      {"grown", [](ThreeVolumes& v) { ts::run("printf x >> " + ts::sh_quote(v.paths[1])); }, 5000,
       [](ThreeVolumes& v) { return text::format("{} has grown since extraction started", v.paths[1]); }},
      {"cut short", [](ThreeVolumes& v) { ::truncate(v.paths[1].c_str(), 1500); }, 5000,
       [](ThreeVolumes& v) {
         return text::format(
             "{} is missing or shorter than the remaining archive data. Put the original volume "
             "back to continue",
             v.paths[1]);
       }},
      {"replaced",
       [](ThreeVolumes& v) {
         // The new file is also 2000 bytes long, so its size gives nothing away and the binding
         // has to tell the two apart.
         ts::write_file(v.dir / "new", random_bytes(2000, 99));
         fs::rename(v.dir / "new", v.paths[1]);
       },
       5000,
       [](ThreeVolumes& v) {
         return text::format("checking the original volume {}: it is no longer the original volume", v.paths[1]);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeVolumes set;
    auto s = set.open(true);
    set.bind(*s);
    c.change(set);
    // Taken after the change, so the comparison below shows that the refused cut itself touched no
    // volume.
    auto before = set.sizes();
    auto r = storage::truncate_to(*s, c.offset);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), c.text(set));
    EXPECT_EQ(set.sizes(), before) << "nothing changes";
    if (std::string(c.name) == "deleted") {
      EXPECT_TRUE(holds<storage::MovedVolume>(r.error()));
    }
  }
}

TEST(StorageChecks, FolderGone) {
  // The first volume in a folder that is gone: the folder message; a later
  // volume that still holds needed bytes: storage::MovedVolume.
  for (size_t moved : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(moved);
    ThreeVolumes set;
    fs::path sub = set.dir / "sub";
    fs::create_directory(sub);
    fs::path elsewhere = sub / set.paths[moved].filename();
    fs::rename(set.paths[moved], elsewhere);
    // The set is updated before opening, so the storage records the volume at its place in the
    // subfolder.
    set.paths[moved] = elsewhere;
    auto s = set.open(true);
    set.bind(*s);
    fs::remove_all(sub);
    // At 4000 the third volume still holds 1000 needed bytes, so its absence cannot be ignored.
    // Both cases fail, but with a different message.
    auto r = storage::truncate_to(*s, 4000);
    ASSERT_FALSE(r);
    if (moved == 0) {
      EXPECT_EQ(display(r.error()),
                text::format("checking the original volume {}: Its folder is unavailable. Reconnect the drive or "
                             "return the folder to continue",
                             elsewhere));
    } else {
      ASSERT_TRUE(holds<storage::MovedVolume>(r.error()));
      EXPECT_EQ(display(r.error()),
                text::format("{} is missing and still holds remaining archive data. Reconnect the drive or return "
                             "the original volume to continue",
                             elsewhere));
    }
  }
}

TEST(StorageChecks, ReleasedVolumesMayChange) {
  ThreeVolumes set;
  auto s = set.open(true);
  set.bind(*s);
  // Volume 3 holds nothing below the cut: replaced by another file, it is
  // accepted and left alone.
  ts::write_file(set.dir / "new", random_bytes(3000, 98));
  fs::rename(set.dir / "new", set.paths[2]);
  // The cut at 2000 leaves 1000 bytes in volume 2. Volume 3 starts at 3000, so its new content
  // does not matter, and its 3000 bytes are not deleted since the file is not the one that was
  // bound.
  auto r = storage::truncate_to(*s, 2000);
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(set.sizes(), (std::vector<uint64_t>{1000, 1000, 3000}));
}

TEST(StorageChecks, CheckUnchanged) {
  // The result is the length still readable without a gap from the start. With volume 2 gone it is
  // 1000, although volume 3 is still there; with volume 3 cut to 7 bytes it is 1000 + 2000 + 7 =
  // 3007. Growth is an error and not a longer length.
  struct Case {
    const char* name;
    std::function<void(ThreeVolumes&)> change;
    std::string expected;  // a length, or the error's text with "#" for the volume
    int volume;
  } cases[] = {
      {"untouched", [](ThreeVolumes&) {}, "6000", 0},
      {"second deleted", [](ThreeVolumes& v) { fs::remove(v.paths[1]); }, "1000", 0},
      {"first cut to 10", [](ThreeVolumes& v) { ::truncate(v.paths[0].c_str(), 10); }, "10", 0},
      {"third short", [](ThreeVolumes& v) { ::truncate(v.paths[2].c_str(), 7); }, "3007", 0},
      {"first grown", [](ThreeVolumes& v) { ts::run("printf x >> " + ts::sh_quote(v.paths[0])); },
       "# has grown since extraction started and will not be modified", 0},
      {"third grown", [](ThreeVolumes& v) { ts::run("printf x >> " + ts::sh_quote(v.paths[2])); },
       "# has grown since extraction started and will not be modified", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeVolumes set;
    auto s = set.open(false);
    c.change(set);
    auto r = storage::check_unchanged(*s);
    std::string got = r ? std::to_string(*r) : display(r.error());
    std::string want = c.expected;
    // Puts the path in for the "#", since the folder of a case does not exist when the table is
    // written.
    if (auto at = want.find('#'); at != std::string::npos) want.replace(at, 1, text::to_text(set.paths[c.volume]));
    EXPECT_EQ(got, want);
  }
}

TEST(StorageChecks, DigestVolumes) {
  ThreeVolumes set;
  auto s = set.open(true);
  auto d = storage::digest_volumes(*s->volumes);
  ASSERT_TRUE(d) << text_of(d);
  ASSERT_EQ(d->size(), 3u);
  EXPECT_EQ((*d)[1], sha::digest(set.whole.substr(1000, 2000)));
  ::truncate(set.paths[1].c_str(), 0);
  // The rows still record 2000 bytes for the volume that is now empty, so the length is refused
  // and no digest of nothing is returned.
  auto e = storage::digest_volumes(*s->volumes);
  ASSERT_FALSE(e);
  EXPECT_EQ(display(e.error()),
            text::format("checking the kept volume {}: the original volume length changed", set.paths[1]));
}

// ---------------------------------------------------------------- adapters

TEST(StorageAdapters, BlockAndFrameReaders) {
  ThreeVolumes set;
  auto s = set.open(false);
  std::vector<uint8_t> buf(64);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  // A block of length zero ends at once, but once the stop flag is set the same read gives an
  // error, so the flag is looked at even when no bytes remain.
  storage::BlockReader empty(storage::new_reader(*s), 0, stop);
  EXPECT_EQ(*empty.read(buf), 0u);
  *stop = true;
  auto stopped = empty.read(buf);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(display(stopped.error()), "no longer needed");

  // The storage ends 10 bytes before the frame does.
  auto r = storage::new_reader(*s);
  r.seek(5990);
  // The frame claims 20 bytes and the archive has 10 left. The first read delivers those 10, and
  // the next one fails; returning 0 would make a cut-off frame look complete.
  storage::FrameReader frames(std::move(r), 20);
  auto got = storage::frames_read(frames, buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 10u);
  auto short_frame = storage::frames_read(frames, buf);
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(display(short_frame.error()), "the archive is shorter than its frames say");
  EXPECT_EQ(io_kind(short_frame.error()), IoKind::UnexpectedEof);

  auto rb = storage::new_reader(*s);
  rb.seek(5990);
  // The same shortage through the block reader: it hands out the bytes that exist first, and its
  // message speaks of blocks.
  storage::BlockReader block(std::move(rb), 20);
  EXPECT_EQ(*block.read(buf), 10u);
  EXPECT_EQ(display(block.read(buf).error()), "the archive is shorter than its blocks say");
}

TEST(StorageAdapters, PackedStreamPushBack) {
  ThreeVolumes set;
  auto s = set.open(false);
  std::vector<std::pair<uint64_t, size_t>> seen;
  auto r = storage::new_reader(*s);
  r.seek(100);
  // The callback receives the archive offset and the bytes of each piece taken from the storage.
  storage::PackedStreamReader packed(std::move(r), 200,
                                     [&](uint64_t at, std::span<const uint8_t> b) { seen.emplace_back(at, b.size()); });
  std::vector<uint8_t> one(1);
  ASSERT_TRUE(packed.read_exact(one));
  // The byte goes back in front of the stream, so the next 100 bytes are this one and 99 new ones.
  packed.push_back(one[0]);
  std::vector<uint8_t> hundred(100);
  ASSERT_TRUE(packed.read_exact(hundred));
  EXPECT_EQ(std::string(hundred.begin(), hundred.end()), set.whole.substr(100, 100));
  // The returned byte counts once: 100 delivered, 200 - 100 = 100 remaining, and position 100 +
  // 100 = 200. The CRC also takes it in a single time.
  EXPECT_EQ(packed.delivered(), 100u);
  EXPECT_EQ(packed.remaining(), 100u);
  EXPECT_EQ(packed.position(), 200u);
  uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(set.whole.data() + 100), 100));
  EXPECT_EQ(packed.crc(), crc);
  // The callback is not called again for the returned byte, so the second piece starts at 101 and
  // has 99 bytes.
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, size_t>>{{100, 1}, {101, 99}}));

  // One byte more than remains in the packed range. The storage itself goes on to 6000, so the
  // failure comes from the range and not from the archive's end.
  std::vector<uint8_t> more(101);
  auto end = packed.read_exact(more);
  ASSERT_FALSE(end);
  EXPECT_EQ(io_kind(end.error()), IoKind::UnexpectedEof);
}

TEST(StorageAdapters, FailureReaderFailsTwice) {
  storage::FailureReader r(Error("the target is damaged"));
  std::vector<uint8_t> buf(4);
  EXPECT_EQ(display(r.read(buf).error()), "the target is damaged");
  // The stored error is handed out once; a later read gets a general message in its place.
  EXPECT_EQ(display(r.read(buf).error()), "the link's target was already reported");
  EXPECT_EQ(display(storage::size_overflow_error()), "decoded size overflow");
}

TEST(StorageAdapters, VolumeHashReaderAndStandardAdapters) {
  ThreeVolumes set;
  auto s = set.open(true);
  for (size_t i = 0; i < 3; ++i) {
    // Opens a volume by its index from 0, and its content is read from the first byte to the last.
    auto v = storage::open_volume(*s, i);
    ASSERT_TRUE(v) << text_of(v);
    auto all = storage::read_to_end(*v);
    ASSERT_TRUE(all);
    EXPECT_EQ(std::string(all->begin(), all->end()), ts::read_file(set.paths[i]));
  }
  EXPECT_EQ(s->stats->bytes_read.load(), 0u) << "volume hashing counts nothing";

  // Capped, buffered and chained readers over the storage.
  auto r = std::make_unique<storage::StorageReader>(storage::new_reader(*s));
  r->seek(900);
  // 300 bytes from 900 run to 1200 and cross the boundary at 1000, so the cap has to hold over two
  // volumes.
  storage::CappedReader capped(std::move(r), 300);
  // 250 is not a multiple of 46, so the exact read ends in the middle of a buffer. The 50 bytes
  // left after it include what that buffer still holds.
  storage::BufferedReader buffered(capped, 46);
  std::vector<uint8_t> buf(250);
  ASSERT_TRUE(storage::buffered_read_exact(buffered, buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), set.whole.substr(900, 250));
  auto rest = storage::read_to_end(buffered);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 50u);

  auto tail = std::make_unique<storage::StorageReader>(storage::new_reader(*s));
  tail->seek(10);
  // The first ten bytes come from memory and the rest from the storage at offset 10, so together
  // they give the archive without a gap or a repeat.
  storage::ChainedReader chained(bytes_of(set.whole.substr(0, 10)), std::move(tail));
  auto whole = storage::read_to_end(chained);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->begin(), whole->end()), set.whole);

  // 7000 is more than the archive's 6000 bytes. An exact read must fail here and not return a
  // partly filled buffer as a success.
  std::vector<uint8_t> too_much(7000);
  auto again = storage::new_reader(*s);
  auto e = storage::reader_read_exact(again, too_much);
  ASSERT_FALSE(e);
  EXPECT_EQ(display(e.error()), "failed to fill whole buffer");
  EXPECT_EQ(io_kind(e.error()), IoKind::UnexpectedEof);
}

}  // namespace
