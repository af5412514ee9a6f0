/*
 * Feeds hand-built tar bytes to the extraction of an archive that arrives on standard input, and
 * checks the resulting files, the tally and the exact error texts. Small builders make header
 * blocks, padded members and pax records, and a test joins them with END into a whole stream held
 * in a string. The extract helper then opens the stream, extracts its entries, drains it and
 * finishes, handing back both the result and the run. Two tests need no tar: they cover telling
 * the kind of stream from its first bytes, and the names of working folders.
 */
#include "core/engine/roads/pipe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/archive/archive_errors.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using testing_support::read_file;
using testing_support::TempDir;
namespace fs = std::filesystem;
namespace se = roads::pipe;

// ---- Hand-made tar blocks ----

std::string octal(uint64_t v, size_t width) {
  // One byte of the width is kept for the closing NUL, so octal(0644, 8) gives "0000644" and a
  // NUL. Digits are filled from the right, and a value too large for the field silently loses its
  // highest digits.
  std::string s(width - 1, '0');
  for (size_t i = s.size(); i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
  return s + '\0';
}

// Each replace puts in as many bytes as it takes out, which keeps the block at 512 bytes. Names
// and links must therefore fit their 100-byte fields, since a longer one would run into the next
// field.
std::string block(const std::string& name, char flag, uint64_t size, bool with_mode = true,
                  const std::string& link = "") {
  std::string b(512, '\0');
  b.replace(0, name.size(), name);
  b.replace(157, link.size(), link);
  // A mode field that does not parse gives the entry no mode.
  b.replace(100, 8, with_mode ? octal(0644, 8) : std::string("unknown", 8));
  b.replace(124, 12, octal(size, 12));
  // A fixed time that differs from every time the pax test expects, so a pax record that was
  // ignored would show there.
  b.replace(136, 12, octal(1600000000, 12));
  // The checksum is defined as the sum of the header with its own field read as spaces, so the
  // spaces must be in place before summing, and every other field must be set by then.
  b.replace(148, 8, "        ");
  b[156] = flag;
  // The literal is split because "\000" would be read as one escape for a single NUL. The length
  // of 8 is given because the text would otherwise end at the NUL inside it.
  b.replace(257, 8,
            std::string("ustar\0"
                        "00",
                        8));
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  // Six octal digits, a NUL and a space fill the 8 bytes. The largest possible sum, 512 * 255 =
  // 130560, is 377000 in octal and still fits.
  b.replace(148, 8, octal(sum, 7) + " ");
  return b;
}

std::string pad(std::string data) {
  // Rounds up to whole blocks: 1 byte becomes 512, 512 stay 512, and empty content adds no block.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

std::string member(const std::string& name, const std::string& content, bool with_mode = true) {
  return block(name, '0', content.size(), with_mode) + pad(content);
}

// A pax record begins with its own length in decimal, and that length counts its own digits too.
// For mtime=1700000000.9 the body is 20 bytes: the search starts at 21, finds that 2 + 20 is 22,
// and stops at 22.
std::string pax_record(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

// All records share one 'x' header, in the order given, so a key may be repeated to test which one
// decides.
std::string pax(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string data;
  for (const auto& [k, v] : records) data += pax_record(k, v);
  return block("PaxHeaders/x", 'x', data.size()) + pad(data);
}

// Two blocks of zeros, which mark the end of a tar.
const std::string END(1024, '\0');

// Extracts `tar` as standard input would bring it into `dest`.
struct Outcome {
  Result<void> result;
  // Handed back even when the extraction fails, so that a test can look at the tally as well as
  // the result.
  se::Run run;
};
Outcome extract(const std::string& tar, const fs::path& dest) {
  Outcome o{{}, {}};
  o.run.destination = dest;
  auto root = platform::OutputRoot::open(dest);
  EXPECT_TRUE(root) << (root ? "" : display(root.error()));
  if (root) o.run.root = std::move(*root);
  // The opening bytes are passed to the stream separately, and the reader goes on right after
  // them. A tar shorter than START_BYTES is handed over whole here, and the reader's first call
  // then returns 0, the end of input.
  std::string first = tar.substr(0, se::START_BYTES);
  size_t at = first.size();
  auto stream = se::open_stream(se::StreamKind::Tar, first, [&tar, at](std::span<uint8_t> buf) mutable {
    size_t n = std::min(buf.size(), tar.size() - at);
    std::memcpy(buf.data(), tar.data() + at, n);
    at += n;
    return Result<size_t>(n);
  });
  // TRY returns from the function around it, so the steps run in a lambda of their own: the first
  // failure lands in o.result and skips the later steps, finish_extraction included.
  o.result = [&]() -> Result<void> {
    auto s = TRY(std::move(stream));
    TRY(se::extract_tar_entries(*s, o.run));
    TRY(se::drain_after_end(*s, se::StreamKind::Tar));
    return se::finish_extraction(o.run);
  }();
  // Adds what was already extracted to the error. The expected texts ending in "is kept" or "are
  // kept" rely on this step.
  if (!o.result) o.result = fail(se::note_partial_extraction(o.result.error(), o.run));
  return o;
}

// Bytes that match no known magic count as a tar, even a lone 'x'. Refusing such input is left to
// the reading of the headers, as the "one byte" case further down shows.
TEST(StdinStart, FirstBytesTellTheKindOrTheRefusal) {
  const std::string pipe_end =
      ", which cannot be extracted from a pipe. Save it to a file first, then run `kestrune extract FILE`, which "
      "extracts it in place";
  struct Case {
    std::vector<uint8_t> bytes;
    // Empty when the start must be refused, and then the whole error text is compared.
    std::optional<se::StreamKind> kind;
    std::string error;
  } cases[] = {
      {{}, {}, "standard input is empty: pipe a tar, .tar.gz, .tar.bz2, .tar.xz or .tar.zst in"},
      {{0x50, 0x4B, 3, 4, 0, 0},
       {},
       "standard input is a ZIP archive, whose index is at its end where a pipe arrives last" + pipe_end},
      {{0x50, 0x4B, 7, 8},
       {},
       "standard input is a ZIP archive, whose index is at its end where a pipe arrives last" + pipe_end},
      {{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C},
       {},
       "standard input is a 7z archive, whose index is at its end where a pipe arrives last" + pipe_end},
      {{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07}, {}, "standard input is a RAR archive" + pipe_end},
      {{0x1F, 0x8B}, se::StreamKind::Gzip, ""},
      {{0x42, 0x5A, 0x68, 0x39}, se::StreamKind::Bzip2, ""},
      {{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}, se::StreamKind::Xz, ""},
      // Five bytes of the xz magic are not enough.
      {{0xFD, 0x37, 0x7A, 0x58, 0x5A}, se::StreamKind::Tar, ""},
      {{0x28, 0xB5, 0x2F, 0xFD, 0, 0}, se::StreamKind::Zstd, ""},
      // A skippable frame first, as pzstd writes one: any of its sixteen magics.
      {{0x50, 0x2A, 0x4D, 0x18, 8, 0}, se::StreamKind::Zstd, ""},
      {{0x5F, 0x2A, 0x4D, 0x18}, se::StreamKind::Zstd, ""},
      {{0x60, 0x2A, 0x4D, 0x18}, se::StreamKind::Tar, ""},
      {{'x'}, se::StreamKind::Tar, ""},
  };
  for (const Case& c : cases) {
    auto k = se::check_stdin_start(c.bytes);
    if (c.kind) {
      ASSERT_TRUE(k) << display(k.error());
      EXPECT_EQ(*k, *c.kind);
    } else {
      ASSERT_FALSE(k);
      EXPECT_EQ(display(k.error()), c.error);
    }
  }
}

// The 16 characters after the prefix must be hex digits of either case, and the prefix must begin
// a path component: "x.kestrune-pipe-..." does not match.
TEST(StdinWorkingNames, FoldersNamedLikeWorkingFoldersAndTheWorkingSuffix) {
  EXPECT_TRUE(se::is_working_folder_name(".kestrune-pipe-0123456789ABCDEF/x"));
  EXPECT_TRUE(se::is_working_folder_name("a/.kestrune-pipe-0123456789abcdef"));
  EXPECT_FALSE(se::is_working_folder_name("a/.kestrune-pipe-0123456789abcdeg"));
  EXPECT_FALSE(se::is_working_folder_name("a/x.kestrune-pipe-0123456789abcdef"));
  std::string a = se::working_suffix(), b = se::working_suffix();
  EXPECT_TRUE(a.starts_with(".kestrune-pipe-")) << a;
  // The prefix has 15 characters and 16 more follow it.
  EXPECT_EQ(a.size(), 31u);
  EXPECT_NE(a, b);
}

// Of several pax mtime records the last one that parses decides, as the tar
// reader has it; a value is rounded down to the second.
TEST(StdinExtract, PaxTimeIsTheLastUsableRecord) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> records;
    int64_t mtime;
  } cases[] = {
      {{{"mtime", "1700000000.9"}}, 1700000000},
      {{{"mtime", "-1.5"}}, -2},
      {{{"mtime", "1700000000"}, {"mtime", "not a time"}}, 1700000000},
      {{{"mtime", "1"}, {"mtime", "1700000001"}}, 1700000001},
  };
  for (const Case& c : cases) {
    // A new folder for each case, because a file "f" left by the case before would be kept and its
    // old time read.
    TempDir dir;
    auto o = extract(pax(c.records) + member("f", "data") + END, dir.path());
    ASSERT_TRUE(o.result) << display(o.result.error());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, c.mtime) << c.records.back().second;
  }
}

TEST(StdinExtract, RefusalsAndDamageOfTheStream) {
  struct Case {
    std::string name;
    // The bytes of the whole stream, not a path.
    std::string tar;
    bool damaged;
    // "{}" stands for the destination, which is known only once the case's temporary folder
    // exists.
    std::string error;
    bool too_large = false;  // HeaderTooLarge kept
  } cases[] = {
      {"one byte", "x", false,
       "standard input is not a tar archive, or a compressed one (it ends inside its first header). Pipe a tar, "
       ".tar.gz, .tar.bz2, .tar.xz or .tar.zst in"},
      {"long name then the end", block("././@LongLink", 'L', 10) + pad("long/name") + END, true,
       "reading the tar headers: a long-name or pax record has no entry after it"},
      {"twice", member("a", "1") + member("a", "2") + END, false,
       "'a' appears more than once in the archive; extraction refused. 1 file (1 B) was extracted into {} before "
       "this and is kept. Running the same command again reads the stream from the start and keeps every file "
       "already there"},
      {"file then below it", member("a", "1") + member("a/b", "2") + END, false,
       "'a' is a file, but 'a/b' requires a folder at that location; extraction refused. 1 file (1 B) was extracted "
       "into {} before this and is kept. Running the same command again reads the stream from the start and keeps "
       "every file already there"},
      {"cut inside a file", member("a", "12") + member("b", "345") + block("c", '0', 5000) + "xy", true,
       "the stream ended inside 'c', so it was cut off. 2 files (5 B) were extracted into {} before this and are "
       "kept. Running the same command again reads the stream from the start and keeps every file already there"},
  };
  // Header records of 2 MiB: too large under a header that adds up, damage
  // (or no tar at all, first) under one that does not.
  std::string huge = block("PaxHeaders/x", 'x', 2u << 20);
  std::string huge_bad = huge;
  // Flips one bit of the name after the checksum was stored, so the sum is off by one while the
  // size field still says 2 MiB. No such data follows in either variant, so the error has to come
  // from the declared size.
  huge_bad[0] ^= 1;
  const std::string note =
      ". 1 file (1 B) was extracted into {} before this and is kept. Running the same command "
      "again reads the stream from the start and keeps every file already there";
  // HeaderTooLarge is expected only where the checksum adds up. With a bad one, the same size is
  // reported as not being a tar when it comes first, and as damage after a good entry.
  Case more[] = {
      {"huge records", huge + END, false, "reading the tar headers: an entry's header records exceed 1 MiB", true},
      {"huge records, first and bad", huge_bad + END, false,
       "standard input is not a tar archive, or a compressed one (reading the tar headers: an entry's header records "
       "exceed 1 MiB). Pipe a tar, .tar.gz, .tar.bz2, .tar.xz or .tar.zst in"},
      {"huge records, bad", member("a", "1") + huge_bad + END, true,
       "reading the tar headers: a header's checksum does not add up. The tar is damaged; download or create it "
       "again" +
           note},
      {"huge records after a file", member("a", "1") + huge + END, false,
       "reading the tar headers: an entry's header records exceed 1 MiB" + note, true},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(more), std::end(more));
  for (const Case& c : all) {
    TempDir dir;
    auto o = extract(c.tar, dir.path());
    ASSERT_FALSE(o.result) << c.name;
    std::string want = c.error;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, dir.path().native());
    EXPECT_EQ(display(o.result.error()), want) << c.name;
    EXPECT_EQ(holds<archive::Damaged>(o.result.error()), c.damaged) << c.name;
    EXPECT_EQ(holds<HeaderTooLarge>(o.result.error()), c.too_large) << c.name;
  }
}

// Only "nomode" counts as a file written: "kept" was there before and is left alone, and the entry
// below a working folder is skipped without its folder being made.
TEST(StdinExtract, UnnamedFilesKeepWhatIsThereAndSkipWorkingFolders) {
  TempDir dir;
  testing_support::write_file(dir / "kept", "mine");
  auto o = extract(member("kept", "theirs") + member("nomode", "x", false) +
                       member(".kestrune-pipe-0123456789ABCDEF/x", "skip") + END,
                   dir.path());
  ASSERT_TRUE(o.result) << display(o.result.error());
  EXPECT_EQ(read_file(dir / "kept"), "mine");
  EXPECT_EQ(o.run.tally.kept, std::vector<std::string>{"kept"});
  EXPECT_EQ(o.run.tally.working_name_skips, std::vector<std::string>{".kestrune-pipe-0123456789ABCDEF/x"});
  EXPECT_FALSE(fs::exists(dir / ".kestrune-pipe-0123456789ABCDEF"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "nomode").c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(o.run.tally.files, 1u);
}

// Links wait for the end: a hard link is made only to a file this run
// wrote, a symbolic link's target is kept as stored.
TEST(StdinExtract, LinksAtTheEnd) {
  TempDir dir;
  testing_support::write_file(dir / "old", "mine");
  // Links carry no data, hence size 0 and no padding after the header. Flag '1' is a hard link and
  // '2' a symbolic one.
  auto link = [](const std::string& name, char flag, const std::string& target) {
    return block(name, flag, 0, true, target);
  };
  auto o = extract(member("old", "theirs") + member("f", "data") + link("h1", '1', "f") + link("h2", '1', "f") +
                       link("h3", '1', "old") + link("abs", '2', "/etc/hostname") + END,
                   dir.path());
  ASSERT_TRUE(o.result) << display(o.result.error());
  // h1, h2 and abs. The link h3 points to "old", which was kept and not written by this run, so it
  // is listed as not made.
  EXPECT_EQ(o.run.tally.links, 3u);
  EXPECT_EQ(o.run.tally.links_not_made, std::vector<std::string>{"h3"});
  EXPECT_EQ(o.run.tally.kept, std::vector<std::string>{"old"});
  struct stat f {
  }, h1{}, h2{};
  ASSERT_EQ(::stat((dir / "f").c_str(), &f), 0);
  ASSERT_EQ(::stat((dir / "h1").c_str(), &h1), 0);
  ASSERT_EQ(::stat((dir / "h2").c_str(), &h2), 0);
  // Equal inode numbers prove real hard links, where copies with the same content would differ.
  EXPECT_EQ(f.st_ino, h1.st_ino);
  EXPECT_EQ(f.st_ino, h2.st_ino);
  EXPECT_FALSE(fs::exists(dir / "h3"));
  // Reads the link itself without following it, so the result does not depend on whether the
  // target exists on the machine.
  EXPECT_EQ(fs::read_symlink(dir / "abs"), "/etc/hostname");
}

}  // namespace
