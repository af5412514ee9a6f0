// The read-back of packed entries before their files are removed: the
// archive's faults are errors, the folder's side gives reasons to keep.
#include "core/pack/packed_read_back.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "core/pack/writer.hpp"
#include "support/streams.hpp"
#include "support/support.hpp"

namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Packs files from src into a partial archive and reads the entries back against that folder. The
// tests create src themselves.
class PackReadBackEntry : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path partial = dir / "a.zip.kestrune-packing";
  // Handed to the writer and left false throughout, so no packing here is interrupted.
  std::atomic<bool> stop{false};

  // Packs each file into a fresh partial archive, as a batch would; the
  // entries as a journal records them.
  std::vector<pack::journal::Entry> pack_files(const std::vector<std::string>& names, bool deflate) {
    // O_TRUNC drops the previous archive, so the first entry starts at offset 0 again. The
    // expected messages with "(at byte 0)" rely on that.
    platform::Fd out(::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto w = pack::writer::open(std::move(out), 0, {}, false);
    EXPECT_TRUE(w);
    for (const std::string& n : names) {
      const fs::path p = dir / "src" / n;
      platform::Fd in(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
      // 0100644 is a regular file's type bits together with permissions 0644, in octal.
      EXPECT_TRUE(pack::writer::add_file(*w, {std::nullopt, n, 0100644}, in.get(), fs::file_size(p), deflate, 6, stop,
                                         pack::writer::no_progress));
    }
    // Has to come before the entries are used: outcome() opens the archive by its path and sees
    // just what has reached the file.
    EXPECT_TRUE(w->flush());
    std::vector<pack::journal::Entry> entries;
    // Copies the fields the read-back is tested on. The others, such as the link flag and the
    // mode, keep the defaults of a journal entry.
    for (const pack::writer::CentralEntry& c : w->entries()) {
      pack::journal::Entry e;
      e.name = c.name;
      e.offset = c.offset;
      e.method = c.method;
      e.compressed = c.compressed;
      e.size = c.size;
      e.crc = c.crc;
      e.zip64 = c.zip64;
      entries.push_back(e);
    }
    return entries;
  }

  // Turns the nested result into one text, so that tests can compare an archive fault, a verified
  // entry, a missing source and a reason to keep in the same way. The source path is built from
  // the entry's name, so changing the name also changes which file is looked for.
  std::string outcome(const pack::journal::Entry& e, const std::optional<pack::ItemStamp>& stamp = std::nullopt) {
    platform::Fd fd(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
    auto r = pack::verify_entry(fd.get(), e, dir / "src" / e.name, stamp);
    if (!r) return "error: " + display(r.error());
    if (std::holds_alternative<pack::Verified>(*r)) return "verified";
    if (std::holds_alternative<pack::SourceGone>(*r)) return "gone";
    // Reached once the other two alternatives are ruled out; std::get would throw if the variant
    // held something else.
    return "keep: " + std::get<pack::KeepReason>(*r).why;
  }

  // Flips bits in one byte. XOR with a value other than zero cannot leave the byte as it was, and
  // `at` must lie inside the file.
  void corrupt(uint64_t at) {
    std::string b = testing_support::read_file(partial);
    b[at] ^= 0x5A;
    write_file(partial, b);
  }
};

TEST_F(PackReadBackEntry, TheFolderSideGivesReasonsToKeep) {
  const std::string data = testing_support::sample_text(300'000, 7);
  struct Case {
    const char* what;
    // Applied to the source after it has been packed, so the archive still holds the old contents.
    std::function<void(const fs::path&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, "verified"},
      {"grown by a byte", [](const fs::path& p) { write_file(p, testing_support::read_file(p) + "x"); },
       "keep: it changed after it was read"},
      {"one byte changed, size and times kept",
       [](const fs::path& p) {
         // The times are read before the rewrite, which would replace them.
         struct stat st {};
         ::stat(p.c_str(), &st);
         std::string b = testing_support::read_file(p);
         // One bit changes and the length stays, so with the times put back below, it is the
         // contents that give the change away.
         b[123'456] ^= 1;
         write_file(p, b);
         // Both times go back to the nanosecond. The change time cannot be set this way, but no
         // stamp is passed in this test, so it is not what decides.
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       "keep: it changed after it was read"},
      {"removed by someone else", [](const fs::path& p) { fs::remove(p); }, "gone"},
      {"a folder put in its place",
       [](const fs::path& p) {
         // The file has to go first, as a folder cannot be created at a path that is taken.
         fs::remove(p);
         fs::create_directory(p);
       },
       "keep: it could not be opened again: it is not a regular file"},
  };
  for (bool deflate : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (deflate ? " deflated" : " stored"));
      // An earlier case may have left a folder at f or nothing there at all, so src is rebuilt for
      // each one.
      fs::remove_all(dir / "src");
      fs::create_directories(dir / "src");
      write_file(dir / "src" / "f", data);
      write_file(dir / "src" / "empty", "");
      // Both files are packed before the change, so the empty one can be checked first while f is
      // still as packed.
      const auto entries = pack_files({"f", "empty"}, deflate);
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_EQ(outcome(entries[1]), "verified");  // an empty file: nothing decoded, the source at its end
      c.change(dir / "src" / "f");
      EXPECT_EQ(outcome(entries[0]), c.want);
    }
}

// The bytes are the same in both checks. Only the stamp differs, so a stamp that no longer matches
// is enough to keep a file.
TEST_F(PackReadBackEntry, AStampTakenAtTheBatchMustStillHold) {
  fs::create_directories(dir / "src");
  write_file(dir / "src" / "f", "same bytes");
  const auto entries = pack_files({"f"}, true);
  struct stat st {};
  ::stat((dir / "src" / "f").c_str(), &st);
  pack::ItemStamp stamp = pack::stamp_of(st);
  EXPECT_EQ(outcome(entries[0], stamp), "verified");
  // Moves the change time by a single nanosecond, the smallest difference the stamp can hold.
  stamp.ctime.nsec ^= 1;
  EXPECT_EQ(outcome(entries[0], stamp), "keep: it changed after it was read");
}

TEST_F(PackReadBackEntry, TheArchivesFaultsAreErrors) {
  fs::create_directories(dir / "src");
  write_file(dir / "src" / "f", testing_support::sample_text(200'000, 3));
  const std::string head = "error: 'f' does not read back from the archive (at byte 0): ";
  struct Case {
    const char* what;
    // Alters the entry as the journal would tell it and leaves the archive as written, so the two
    // disagree in one point.
    std::function<void(pack::journal::Entry&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"another name", [](pack::journal::Entry& e) { e.name = "g"; }, "its header in the archive has another name"},
      {"another method", [](pack::journal::Entry& e) { e.method = 0; }, "its header in the archive has another method"},
      {"another checksum", [](pack::journal::Entry& e) { e.crc ^= 1; },
       "its header in the archive has another checksum"},
      {"another size", [](pack::journal::Entry& e) { e.size += 1; }, "its header in the archive has another size"},
      {"no header there", [](pack::journal::Entry& e) { e.offset = 1; }, "no entry starts there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Packed anew for each case, because the change spoils the entry it is given.
    auto entries = pack_files({"f"}, true);
    c.change(entries[0]);
    // The message names the offset from the entry, so the case that moves it to 1 expects another
    // byte number.
    const std::string at =
        entries[0].offset == 0 ? head : "error: 'f' does not read back from the archive (at byte 1): ";
    // The message also takes its name from the entry, hence 'g'. Wrapping one side in std::string
    // compares the text; two plain char pointers would compare addresses.
    const std::string name_head =
        c.what == std::string("another name") ? "error: 'g' does not read back from the archive (at byte 0): " : at;
    // For the renamed entry there is no src/g either, yet the answer is an error and not "gone":
    // the archive's fault takes precedence over the folder's side.
    EXPECT_EQ(outcome(entries[0]), name_head + c.want);
  }
  // A corrupted byte inside the deflated data is never a reason to keep.
  auto entries = pack_files({"f"}, true);
  // A ZIP local header has a fixed part of 30 bytes and the name "f" adds 1, so the data starts 31
  // bytes after the entry's offset. Half the compressed size more lands in the middle of it.
  corrupt(entries[0].offset + 30 + 1 + entries[0].compressed / 2);
  const std::string got = outcome(entries[0]);
  EXPECT_TRUE(got.starts_with(head)) << got;
  // Which message appears depends on what the damaged bits mean to the decoder, so any of the
  // three will do.
  EXPECT_TRUE(got.find("it does not decode") != std::string::npos || got.find("decodes to") != std::string::npos ||
              got.find("its checksum does not match") != std::string::npos)
      << got;
}

TEST_F(PackReadBackEntry, Zip64SizesComeFromTheExtraBlock) {
  fs::create_directories(dir / "src");
  write_file(dir / "src" / "f", "zip64 entry");
  platform::Fd out(::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // The last argument is true here and false in the other tests; the check on c.zip64 below
  // confirms that the entry came out in that form.
  auto w = pack::writer::open(std::move(out), 0, {}, true);
  ASSERT_TRUE(w);
  platform::Fd in(::open((dir / "src" / "f").c_str(), O_RDONLY | O_CLOEXEC));
  // 11 is the length of "zip64 entry", given by hand where pack_files() asks the file system.
  ASSERT_TRUE(pack::writer::add_file(*w, {std::nullopt, "f", 0100644}, in.get(), 11, false, 6, stop,
                                     pack::writer::no_progress));
  ASSERT_TRUE(w->flush());
  const pack::writer::CentralEntry c = w->entries()[0];
  ASSERT_TRUE(c.zip64);
  pack::journal::Entry e{c.name, false, c.offset, c.method, c.compressed, c.size, c.crc, 0100644, {}, true, {}};
  EXPECT_EQ(outcome(e), "verified");
  // The same header without its ZIP64 block: the sizes cannot be found.
  std::string b = testing_support::read_file(partial);
  // The extra block follows the 30-byte header and the 1-byte name. Its id is little-endian and
  // 0x0001 for ZIP64, so changing the low byte makes it 0x007F, which a reader does not take for
  // ZIP64 sizes.
  b[30 + 1] = 0x7F;  // the extra block's id
  write_file(partial, b);
  EXPECT_EQ(outcome(e),
            "error: 'f' does not read back from the archive (at byte 0): its header in the archive holds no sizes");
}

TEST_F(PackReadBackEntry, ALinkChangedAfterPackingIsKept) {
  fs::create_directories(dir / "src");
  fs::create_symlink("target-a", dir / "src" / "l");
  platform::Fd out(::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  auto w = pack::writer::open(std::move(out), 0, {}, false);
  ASSERT_TRUE(w);
  // For a link the entry's data is the target's text, and 0120777 carries the type bits of a
  // symbolic link.
  ASSERT_TRUE(pack::writer::add_bytes(*w, {std::nullopt, "l", 0120777}, "target-a", 0));
  ASSERT_TRUE(w->flush());
  const pack::writer::CentralEntry c = w->entries()[0];
  // The second field is true and marks the entry as a link, where the ZIP64 test above passes
  // false for a file.
  pack::journal::Entry e{c.name, true, c.offset, c.method, c.compressed, c.size, c.crc, 0120777, {}, false, {}};
  EXPECT_EQ(outcome(e), "verified");
  fs::remove(dir / "src" / "l");
  // The new target is as long as the old one, so the size alone cannot reveal the change.
  fs::create_symlink("target-b", dir / "src" / "l");
  EXPECT_EQ(outcome(e), "keep: it changed after it was read");
  fs::remove(dir / "src" / "l");
  EXPECT_EQ(outcome(e), "gone");
}

}  // namespace

namespace {

// One changed byte in an entry's data: the check names the fault, and what
// is saved of it is the entry with that byte for a stored one, and what
// decodes of a deflated one, true up to the damage.
TEST_F(PackReadBackEntry, DamagedDataIsFoundAndWhatReadsIsSaved) {
  const std::string data = testing_support::sample_text(200'000, 3);
  fs::create_directories(dir / "src");
  write_file(dir / "src" / "f", data);
  for (const bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflated" : "stored");
    const auto entries = pack_files({"f"}, deflate);
    ASSERT_EQ(entries[0].method, deflate ? 8 : 0);
    platform::Fd whole(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
    // The undamaged entry has to pass first; that ties the failure below to the one corrupted
    // byte.
    EXPECT_TRUE(pack::check_entry_data(whole.get(), entries[0]));
    whole.reset();
    // Lands a third of the way into the data. With 200,000 stored bytes that is 31 + 66,666, byte
    // 66,697 of the file.
    const uint64_t at = entries[0].offset + 30 + 1 + entries[0].compressed / 3;
    corrupt(at);
    platform::Fd fd(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
    auto checked = pack::check_entry_data(fd.get(), entries[0]);
    ASSERT_FALSE(checked);
    EXPECT_NE(display(checked.error()).find("(at byte 0)"), std::string::npos) << display(checked.error());

    const fs::path saved = dir / "saved";
    // O_TRUNC matters in the second round, where a shorter result would otherwise keep the tail of
    // the one saved before.
    platform::Fd out(::open(saved.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto n = pack::save_readable(fd.get(), entries[0], out.get());
    ASSERT_TRUE(n) << display(n.error());
    const std::string got = testing_support::read_file(saved);
    EXPECT_EQ(got.size(), *n);
    if (!deflate) {
      ASSERT_EQ(got.size(), data.size());
      size_t differ = 0;
      // Each comparison adds 0 or 1. The sizes were asserted equal just before, so got[i] stays in
      // range.
      for (size_t i = 0; i < data.size(); ++i) differ += got[i] != data[i];
      EXPECT_EQ(differ, 1u);
    } else {
      // What comes before the damage decodes as it was; what follows may not.
      ASSERT_GE(got.size(), 4096u);
      EXPECT_LE(got.size(), data.size());
      // The damage sits a third of the way into the compressed data, well after the part that
      // yields the first 4,096 bytes, so those must be intact.
      EXPECT_TRUE(got.compare(0, 4096, data, 0, 4096) == 0);
      // The damaged entry must not come out whole, or the corruption would not have reached the
      // data.
      EXPECT_FALSE(got == data);
    }
  }
}

}  // namespace
