/*
 * Checks the record that ties an extraction to an archive handed over as an open descriptor
 * instead of a path. identify_held takes the file's identity and samples of its bytes from a
 * storage, the record is saved as JSON, and check_samples or check_handed_volumes later compares
 * it with the descriptors given and the journal's state. The tests change bytes, lengths or links
 * between those steps and compare the refusal word for word. Handed supplies the open archive and
 * a journal to match, and poke changes a single byte.
 */
#include "core/records/journal_held.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "core/base/sha.hpp"
#include "core/records/journal.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;

// A fixed seed gives the same bytes in every run, so offsets and digests can be compared. Each
// byte is the low part of one 32-bit draw.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// XOR with a value other than 0 is sure to change the byte, and a second call at the same offset
// puts it back. A failed assertion leaves only this function, not the test that called it.
void poke(const fs::path& p, uint64_t at) {
  int fd = ::open(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned char c = 0;
  ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(at)), 1);
  c ^= 0x5a;
  ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(at)), 1);
  ::close(fd);
}

// An archive handed over open: its descriptor and a storage over it.
struct Handed {
  explicit Handed(const fs::path& p, size_t size, uint32_t seed = 1) : path(p) {
    ts::write_file(path, random_bytes(size, seed));
    initial = size;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // On failure the storage stays null, which is why the tests assert on it before using it.
    auto s = storage::from_open_file(fd, {path}, 1, {}, false, std::nullopt);
    if (s) storage = *s;
  }
  // The storage built over the descriptor is let go before the descriptor is closed.
  ~Handed() {
    storage.reset();
    if (fd >= 0) ::close(fd);
  }
  // The part is recorded with its length at creation even when a test has cut the file since, just
  // as a journal keeps the length the extraction began with.
  journal::Journal journal_at(uint64_t committed) const {
    journal::Journal j;
    j.parts = {{path, initial}};
    j.committed_len = committed;
    return j;
  }
  // Asks the disk, so it follows an ftruncate; the field initial does not.
  uint64_t size() const { return fs::file_size(path); }
  fs::path path;
  uint64_t initial = 0;
  int fd = -1;
  storage::StoragePtr storage;
};

// The frame that refusals of the first volume share; a test supplies the reason in the middle.
std::string refusal(const fs::path& p, const std::string& reason) {
  return p.string() + " is not the file this extraction began on: " + reason +
         ". Open the archive the extraction began on to continue it, or discard the extraction. Nothing was modified";
}

TEST(Held, RecordFormAndReading) {
  journal::HeldIdentity h;
  h.file = 12;
  h.volume = 34;
  h.binding.id = {0, 12};
  h.binding.prefix = {1, 2, 3};
  h.binding.fingerprints = {{3, sha::digest("abc")}};
  const std::string text = journal::serialize_held_identity(h);
  // The binding's text comes from its own writer, so the expected string pins down only the
  // members around it and their order.
  std::string binding;
  bound_volume::serialize_binding(h.binding, binding);
  EXPECT_EQ(text, "{\"file\":12,\"volume\":34,\"binding\":" + binding + "}");
  auto back = journal::parse_held_identity(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  // Samples and later volumes that are not set are left out of the text and read back as unset.
  EXPECT_FALSE(back->near);
  EXPECT_TRUE(back->later.empty());

  h.near = json::Sample{5, 10, sha::digest("x")};
  h.above = json::Sample{15, 1, sha::digest("y")};
  // A later volume is written with its file number and binding only; the device number appears
  // once, for the first volume.
  h.later = {journal::LaterVolume{99, h.binding}};
  const std::string full = journal::serialize_held_identity(h);
  EXPECT_NE(full.find(",\"near\":{\"at\":5,\"len\":10,\"sha256\":["), std::string::npos) << full;
  EXPECT_NE(full.find(",\"later\":[{\"file\":99,\"binding\":{"), std::string::npos) << full;
  auto full_back = journal::parse_held_identity(full);
  ASSERT_TRUE(full_back);
  EXPECT_EQ(*full_back, h);

  struct Row {
    std::string text;
    std::optional<std::string> error;  // none: accepted
  };
  const std::string b = binding;
  // An optional sample may be null, but the file number may not. A missing or repeated member, a
  // digest that is not 32 values long, and text after the object are each refused with their own
  // message.
  const Row rows[] = {
      {"{\"file\":1,\"volume\":2,\"binding\":" + b + ",\"near\":null}", std::nullopt},
      {"{\"file\":null,\"volume\":2,\"binding\":" + b + "}", "invalid type: null, expected u64"},
      {"{\"volume\":2,\"binding\":" + b + "}", "missing field `file`"},
      {"{\"file\":1,\"file\":1,\"volume\":2,\"binding\":" + b + "}", "duplicate field `file`"},
      {"{\"file\":1,\"volume\":2,\"binding\":" + b + ",\"near\":{\"at\":1,\"len\":2,\"sha256\":[1]}}",
       "invalid length 1, expected an array of length 32"},
      {"{\"file\":1,\"volume\":2,\"binding\":" + b + "} x", "trailing characters"},
  };
  for (const Row& row : rows) {
    auto r = journal::parse_held_identity(row.text);
    if (!row.error) {
      EXPECT_TRUE(r) << row.text;
      if (r) {
        EXPECT_FALSE(r->near);
      }
    } else {
      ASSERT_FALSE(r) << row.text;
      EXPECT_EQ(r.error().message, *row.error) << row.text;
    }
  }
}

TEST(Held, IdentifySaveAndLoad) {
  ts::TempDir tmp;
  Handed a(tmp / "a.zip", 50000);
  ASSERT_TRUE(a.storage);
  auto h = journal::identify_held(*a.storage);
  ASSERT_TRUE(h) << display(h.error());
  struct stat st;
  ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
  // The identity is the inode number together with the device number, as stat reports them.
  EXPECT_EQ(h->file, st.st_ino);
  EXPECT_EQ(h->volume, st.st_dev);
  ASSERT_TRUE(h->near);
  // The archive is longer than one sample, so the sample covers its last SAMPLE_MAX bytes and ends
  // exactly at 50000. Nothing lies beyond that point, so there is no sample above it.
  EXPECT_EQ(h->near->at, 50000u - journal::SAMPLE_MAX);
  EXPECT_EQ(h->near->len, journal::SAMPLE_MAX);
  EXPECT_EQ(h->near->sha256, sha::digest(ts::read_file(a.path).substr(50000 - journal::SAMPLE_MAX)));
  EXPECT_FALSE(h->above);

  journal::Paths p = journal::paths_for_archive(a.path);
  // paths_for_archive does not choose a place for this record. Until the caller sets one, saving
  // is refused.
  auto refused = journal::save_held_identity(p, *h);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error()), "an archive handed over open needs Paths::held");
  p.held = tmp / "held.json";
  ASSERT_TRUE(journal::save_held_identity(p, *h));
  auto loaded = journal::load_held_identity(*p.held);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *h);

  ts::write_file(*p.held, "{");
  auto damaged = journal::load_held_identity(*p.held);
  ASSERT_FALSE(damaged);
  // rfind with position 0 can match only at the start, so this compares the beginning and leaves
  // the parser's own words open.
  EXPECT_EQ(display(damaged.error()).rfind(p.held->string() + " is damaged: ", 0), 0u);
}

TEST(Held, EmptyFirstVolumeIsRefusedWhileIdentifying) {
  ts::TempDir tmp;
  Handed a(tmp / "empty.zip", 0);
  ASSERT_TRUE(a.storage);
  // An empty file offers no first bytes to recognise it by, so the error comes while identifying
  // and not at a later check.
  auto h = journal::identify_held(*a.storage);
  ASSERT_FALSE(h);
  EXPECT_EQ(display(h.error()).rfind("identifying " + a.path.string() + ": ", 0), 0u) << display(h.error());
}

TEST(Held, SampleRangesAtTheFirstVolumesEnd) {
  ts::TempDir tmp;
  Handed a(tmp / "a.zip", 1000);
  ASSERT_TRUE(a.storage);
  // Ranges run from a start up to an end that is not included: 900 to 1000 is 100 bytes. A range
  // that passes the first volume's end by a single byte gives success with no sample, and so does
  // no range.
  auto at_end = journal::read_sample_bytes(*a.storage, std::pair<uint64_t, uint64_t>{900, 1000});
  ASSERT_TRUE(at_end);
  ASSERT_TRUE(*at_end);
  EXPECT_EQ((*at_end)->len, 100u);
  auto past = journal::read_sample_bytes(*a.storage, std::pair<uint64_t, uint64_t>{901, 1001});
  ASSERT_TRUE(past);
  EXPECT_FALSE(*past);
  auto none = journal::read_sample_bytes(*a.storage, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Held, ChangedSampledByteIsRefused) {
  ts::TempDir tmp;
  // Longer than the first-bytes check, so the near sample is what notices.
  Handed a(tmp / "a.zip", 200000);
  ASSERT_TRUE(a.storage);
  auto h = journal::identify_held(*a.storage);
  ASSERT_TRUE(h);
  const journal::Journal j = a.journal_at(a.size());
  EXPECT_TRUE(journal::check_samples(*h, a.fd, j));

  // The refusal names the offset where the sample starts, not that of the changed byte 77 further
  // on.
  poke(a.path, h->near->at + 77);
  auto r = journal::check_samples(*h, a.fd, j);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), refusal(a.path, "its bytes at " + std::to_string(h->near->at) +
                                                    " are not the ones the extraction left there"));
  poke(a.path, h->near->at + 77);  // back as it was
  EXPECT_TRUE(journal::check_samples(*h, a.fd, j));

  // Offset 10 lies within the first bytes held in the binding, so another check answers, with
  // another message.
  poke(a.path, 10);
  r = journal::check_samples(*h, a.fd, j);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), refusal(a.path, "its first bytes are not the ones the extraction began with"));
}

TEST(Held, FirstVolumeLengthAndIdentityRules) {
  ts::TempDir tmp;
  Handed a(tmp / "a.zip", 100000);
  ASSERT_TRUE(a.storage);
  auto h = journal::identify_held(*a.storage);
  ASSERT_TRUE(h);
  const uint64_t p0 = a.size();

  journal::Journal kept = a.journal_at(p0);
  kept.keep = true;
  // A kept archive must have exactly its first length, so one byte less is already refused.
  ASSERT_EQ(::ftruncate(a.fd, static_cast<off_t>(p0 - 1)), 0);
  auto r = journal::check_samples(*h, a.fd, kept);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), refusal(a.path, text::format("its length is {} bytes, not {} bytes", p0 - 1, p0)));

  // Done: any size up to P0, and a near sample past the size is not checked.
  journal::Journal done = a.journal_at(0);
  done.done = true;
  // The file is now 99999 bytes long while the near sample ends at 100000, so that sample is
  // passed over. Since the archive is done, a shorter length is fine.
  EXPECT_TRUE(journal::check_samples(*h, a.fd, done));

  // Running: at least the committed length, at most P0; lifted while restoring.
  journal::Journal running = a.journal_at(40000);
  ASSERT_EQ(::ftruncate(a.fd, 30000), 0);
  r = journal::check_samples(*h, a.fd, running);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()),
            refusal(a.path, text::format("its length is 30000 bytes, not between 40000 and {} bytes", p0)));
  // An empty list is enough to say that restoring is under way. The upper limit then disappears
  // from the message, but 30000 is still below the committed 40000.
  running.restoring.emplace();
  r = journal::check_samples(*h, a.fd, running);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), refusal(a.path, "its length is 30000 bytes, not at least 40000 bytes"));

  journal::HeldIdentity other = *h;
  other.file += 1;
  // The file is still cut to 30000 bytes, which the kept journal would refuse too. The file number
  // is reported, so identity is checked before length, and the same holds for the hard link below.
  r = journal::check_samples(other, a.fd, kept);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), refusal(a.path, text::format("its file number is {}, not {}", h->file, other.file)));

  ASSERT_EQ(::link(a.path.c_str(), (tmp / "second").c_str()), 0);
  r = journal::check_samples(*h, a.fd, kept);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), refusal(a.path, "it has another hard link"));
}

TEST(Held, SamplesAreRefreshedAfterACommit) {
  ts::TempDir tmp;
  Handed a(tmp / "a.zip", 100000);
  ASSERT_TRUE(a.storage);
  auto h = journal::identify_held(*a.storage);
  ASSERT_TRUE(h);
  journal::Paths p = journal::paths_for_archive(a.path);
  p.held = tmp / "held.json";
  ASSERT_TRUE(journal::save_held_identity(p, *h));

  // Committed down to 60000: the near sample ends there, the above one starts there.
  journal::Journal j = a.journal_at(60000);
  ASSERT_TRUE(journal::refresh_held_samples(p, *a.storage, j));
  auto after = journal::load_held_identity(*p.held);
  ASSERT_TRUE(after);
  const std::string bytes = ts::read_file(a.path);
  ASSERT_TRUE(after->near && after->above);
  EXPECT_EQ(after->near->at, 60000u - journal::SAMPLE_MAX);
  EXPECT_EQ(after->near->sha256, sha::digest(bytes.substr(60000 - journal::SAMPLE_MAX, journal::SAMPLE_MAX)));
  EXPECT_EQ(after->above->at, 60000u);
  EXPECT_EQ(after->above->len, journal::SAMPLE_MAX);
  EXPECT_EQ(after->above->sha256, sha::digest(bytes.substr(60000, journal::SAMPLE_MAX)));
  EXPECT_TRUE(journal::check_samples(*after, a.fd, j));

  // With a restart point before the committed length the near sample starts at it.
  j.resume = stream::Resume{};
  j.resume->unit = 1000;
  // The bit offset counts from the start of the archive and not from the unit: 8 * 50000 bits is
  // byte 50000. The sample then runs from there to the committed 60000, which makes 10000 bytes.
  j.resume->bit = 8 * 50000;
  ASSERT_TRUE(journal::refresh_held_samples(p, *a.storage, j));
  after = journal::load_held_identity(*p.held);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->near->at, 50000u);
  EXPECT_EQ(after->near->len, 10000u);
}

TEST(Held, RestoringRunsAreLaidOverWhatIsRead) {
  ts::TempDir tmp;
  ts::write_file(tmp / "f", "0123456789");
  int fd = ::open((tmp / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  journal::Journal j;
  j.restoring = std::vector<std::pair<uint64_t, json::Bytes>>{{2, {'a', 'b'}}, {7, {'x', 'y', 'z', 'w'}}};
  // Reads offsets 1 to 8. The run at 2 replaces 2 and 3 with ab, and the run at 7 gives only x and
  // y, because its last two bytes lie past the range: 1ab456xy.
  auto b = journal::read_exact_at(fd, 1, 8, j);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::string(b->begin(), b->end()), "1ab456xy");
  auto empty = journal::read_exact_at(fd, 3, 0, j);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The file ends at 10 and the read wants to reach 15. A run laid over the end does not make up
  // for bytes the file lacks.
  auto short_read = journal::read_exact_at(fd, 5, 10, j);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(display(short_read.error()), "failed to fill whole buffer");
  ::close(fd);
}

TEST(Held, LaterVolumes) {
  ts::TempDir tmp;
  const fs::path first = tmp / "s.001", second = tmp / "s.002", third = tmp / "s.003";
  ts::write_file(first, random_bytes(3000, 1));
  ts::write_file(second, random_bytes(3000, 2));
  ts::write_file(third, random_bytes(3000, 3));
  int f0 = ::open(first.c_str(), O_RDWR | O_CLOEXEC);
  // Later volumes are handed over in a list of their own, so index 0 there is the second volume of
  // the set.
  std::vector<int> others{::open(second.c_str(), O_RDWR | O_CLOEXEC), ::open(third.c_str(), O_RDWR | O_CLOEXEC)};
  auto s = storage::from_open_file(f0, {first, second, third}, 3, others, false, std::nullopt);
  ASSERT_TRUE(s) << display(s.error());
  auto h = journal::identify_held(**s);
  ASSERT_TRUE(h) << display(h.error());
  ASSERT_EQ(h->later.size(), 2u);
  EXPECT_FALSE(h->near);  // the end of the archive lies in a later volume

  journal::Journal j;
  j.parts = {{first, 3000}, {second, 3000}, {third, 3000}};
  // The volumes cover 0 to 3000, 3000 to 6000 and 6000 to 9000. With all 9000 bytes committed, the
  // third one is still needed.
  j.committed_len = 9000;
  // Opens new descriptors for a check, because check_handed_volumes may close one and mark it -1
  // in the list.
  auto fresh = [&] {
    return std::vector<int>{::open(second.c_str(), O_RDWR | O_CLOEXEC), ::open(third.c_str(), O_RDWR | O_CLOEXEC)};
  };
  auto close_all = [](std::vector<int>& v) {
    for (int fd : v)
      if (fd >= 0) ::close(fd);
  };

  std::vector<int> fds = fresh();
  EXPECT_TRUE(journal::check_handed_volumes(*h, fds, 2, j));
  close_all(fds);

  // The record holds two later volumes, so a list of one cannot be the same set and is refused as
  // a whole.
  std::vector<int> one{::open(second.c_str(), O_RDWR)};
  auto r = journal::check_handed_volumes(*h, one, 1, j);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()),
            "the volumes handed over are not the ones " + first.string() + " was split into. Nothing was modified");
  close_all(one);

  // Still needed and not handed over.
  fds = fresh();
  ::close(fds[1]);
  // A value of -1 stands for a volume that was not handed over.
  fds[1] = -1;
  r = journal::check_handed_volumes(*h, fds, 2, j);
  ASSERT_FALSE(r);
  // The error carries a type that a caller can look for, apart from its text.
  ASSERT_TRUE(find<storage::MissingVolume>(r.error()));
  EXPECT_EQ(display(r.error()),
            third.string() + " is missing. Put every volume in one folder and try again. Nothing was modified");
  close_all(fds);

  // Changed and still needed.
  poke(third, 5);
  fds = fresh();
  r = journal::check_handed_volumes(*h, fds, 2, j);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), third.string() +
                                    " is not the volume this extraction began on: its first bytes are not the ones "
                                    "the extraction began with. Put the original volume back to continue, or "
                                    "discard the extraction. Nothing was modified");
  close_all(fds);

  // No longer needed: the changed volume is let go and marked -1.
  j.committed_len = 6000;
  fds = fresh();
  // At 6000 committed bytes everything from the third volume on is finished with, so its changed
  // byte no longer matters and the check succeeds.
  EXPECT_TRUE(journal::check_handed_volumes(*h, fds, 2, j));
  EXPECT_GE(fds[0], 0);
  EXPECT_EQ(fds[1], -1);
  close_all(fds);
  // The storage is let go before the first volume's descriptor is closed.
  s->reset();
  ::close(f0);
}

}  // namespace
