// Threads: the pieces of a large file are deflated on every core; the TSan build runs this suite.
// The ZIP writer, read by outside tools (unzip, python3's zipfile, zipinfo)
// and by our own ZIP reader.
#include "core/pack/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "core/archive/zip/zip.hpp"
#include "core/base/parallel.hpp"
#include "core/engine/errors.hpp"
#include "support/support.hpp"

using namespace testing_support;
namespace w = pack::writer;

namespace {

// The constructor sets the zone for the whole process, and tzset makes the C library reread TZ.
// The DOS date and time fields checked below carry no zone, and their expected values are written
// in UTC, so they would differ on a machine set to another zone.
struct Utc {
  Utc() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Exists for its constructor's effect: namespace-scope initialisation runs before the test bodies,
// so the zone is set by the time a writer turns seconds into a date.
const Utc UTC;

// O_TRUNC matters because several tests create a.zip again in each round of a loop; a round must
// not start on the bytes of the one before.
platform::Fd create(const fs::path& p) {
  return platform::Fd(::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

platform::Fd open_read(const fs::path& p) { return platform::Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); }

// Finishes, cuts to the final length and closes the archive.
void close_archive(w::PackWriter& writer) {
  // finish reports the final length, flush then writes out what is still buffered, and the cut to
  // that length comes last. A failed ASSERT here returns from this helper and not from the calling
  // test, which goes on to its own checks.
  auto len = w::finish(writer);
  ASSERT_TRUE(len) << display(len.error());
  ASSERT_TRUE(writer.flush());
  ASSERT_EQ(::ftruncate(writer.fd(), static_cast<off_t>(*len)), 0);
}

// Opens the archive strictly by its size on disk, so it has to be called after close_archive. The
// function returns a value, which rules out ASSERT: a failure is recorded with EXPECT and an empty
// archive returned, and the callers' check of the entry count then ends the test.
zip::Archive read_ours(const fs::path& p) {
  platform::Fd fd = open_read(p);
  struct stat st {};
  EXPECT_EQ(::fstat(fd.get(), &st), 0);
  // Reads at an absolute offset without moving the file position. A count other than the one asked
  // for is an error, which covers both the end of the file and the -1 of a failed pread. The
  // lambda refers to the local fd, so it must not be used after this function returns.
  zip::ReadAt read = [&fd](uint64_t off, std::span<uint8_t> out) -> Result<void> {
    if (::pread(fd.get(), out.data(), out.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(out.size()))
      return fail("short read");
    return {};
  };
  auto a = zip::read_archive(read, static_cast<uint64_t>(st.st_size), zip::IndexMode::Strict);
  // The streamed message is built only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(a) << display(a.error());
  if (!a) return {};
  auto checked = zip::read_central_directory(*a, read);
  EXPECT_TRUE(checked) << display(checked.error());
  return std::move(*a);
}

// Reads the whole archive and cuts n bytes out at the offset. The result is shorter than n near
// the end of the file, and substr throws if the offset lies past it.
std::string local_header(const fs::path& archive, uint64_t offset, size_t n) {
  return read_file(archive).substr(offset, n);
}
// ZIP stores numbers with the low byte first: the bytes 14 00 in hex give 20. The casts to uint8_t
// keep a char of 0x80 or more from being sign-extended into the high bits. The caller makes sure
// that at + 1 is inside the string.
uint16_t le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

TEST(PackWriter, EntriesReadBackByEveryReader) {
  // A missing tool skips the test on a developer's machine but fails it in CI, where a skip could
  // go unnoticed.
  if (auto m = missing_tools({"unzip", "python3", "zipinfo"}); !m.empty()) {
    if (in_ci()) FAIL() << m;
    GTEST_SKIP() << m;
  }
  TempDir dir;
  write_file(dir / "text", std::string(200000, 'k') + "tail");
  write_file(dir / "empty", "");
  // One MiB of random bytes, which deflate cannot shrink; the compressed size of 1u << 20 checked
  // below is this same number.
  ASSERT_TRUE(run("head -c 1048576 /dev/urandom > " + sh_quote((dir / "noise").native())).status == 0);
  const std::atomic<bool> stop{false};
  const archive::Time t2001{981173106, 5};  // 2001-02-03 04:05:06 UTC
  auto writer = w::open(create(dir / "a.zip"), 0, {}, false);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(w::add_bytes(*writer, {t2001, "dir/", 040750}, "", w::FOLDER_ATTRIBUTE));
  struct File {
    const char* source;
    const char* name;
    uint16_t method;
  };
  // One file for each way the method is settled: repeated letters shrink and are deflated, an
  // empty file has nothing to gain, and noise does not shrink, so the last two are stored even
  // though deflate is asked for.
  const File files[] = {{"text", "dir/text.txt", zip::METHOD_DEFLATE},
                        {"empty", "dir/empty", zip::METHOD_STORED},
                        {"noise", "noise.bin", zip::METHOD_STORED}};
  for (const File& f : files) {
    platform::Fd fd = open_read(dir / f.source);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    auto r = w::add_file(*writer, {t2001, f.name, 0100640}, fd.get(), static_cast<uint64_t>(st.st_size), true, 6, stop,
                         w::no_progress);
    ASSERT_TRUE(r) << display(r.error());
  }
  // A symbolic link is an entry whose contents are the target's path, marked as a link by the file
  // type bits 0120000 in its mode.
  ASSERT_TRUE(w::add_bytes(*writer, {t2001, "dir/link", 0120777}, "text.txt", 0));
  ASSERT_TRUE(w::add_bytes(*writer, {std::nullopt, "naïve ☃", 0100600}, "x", 0));
  close_archive(*writer);
  const fs::path a = dir / "a.zip";

  EXPECT_EQ(run("unzip -t " + sh_quote(a.native())).status, 0);
  EXPECT_EQ(run("python3 -m zipfile -t " + sh_quote(a.native())).status, 0);
  const Ran info = run("zipinfo -v " + sh_quote(a.native()));
  EXPECT_EQ(info.status, 0) << info.output;
  // zipinfo says yes here when the sizes and CRC follow the data in a separate descriptor. Its
  // absence shows that the local headers themselves carry them.
  EXPECT_EQ(info.output.find("extended local header:                          yes"), std::string::npos);
  EXPECT_NE(info.output.find("Unix file attributes (120777 octal)"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Unix file attributes (040750 octal)"), std::string::npos);

  const zip::Archive z = read_ours(a);
  ASSERT_EQ(z.entries.size(), 6u);
  struct Want {
    const char* name;
    uint16_t method;
    uint32_t external;
    uint16_t needed;
    bool unix_time;
  };
  // The Unix mode sits in the upper 16 bits of the external attributes and the DOS folder bit 0x10
  // in the low byte: 040750 gives 0x41E80010 for dir/. The version needed is 20 for a folder or a
  // deflated entry and 10 for a plain stored one. The order is that of the add calls above.
  const Want want[] = {
      {"dir/", zip::METHOD_STORED, 040750u << 16 | 0x10, 20, true},
      {"dir/text.txt", zip::METHOD_DEFLATE, 0100640u << 16, 20, true},
      {"dir/empty", zip::METHOD_STORED, 0100640u << 16, 10, true},
      {"noise.bin", zip::METHOD_STORED, 0100640u << 16, 10, true},
      {"dir/link", zip::METHOD_STORED, 0120777u << 16, 10, true},
      {"naïve ☃", zip::METHOD_STORED, 0100600u << 16, 10, false},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    const zip::Entry& e = z.entries[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(e.raw_name(), want[i].name);
    EXPECT_EQ(e.method, want[i].method);
    EXPECT_EQ(e.external_attributes, want[i].external);
    EXPECT_EQ(e.flags, zip::FLAG_UTF8);
    EXPECT_EQ(e.version_made_by, w::MADE_BY);
    EXPECT_EQ(e.has_extra_time, want[i].unix_time);
    if (want[i].unix_time) {
      EXPECT_EQ(e.extra_time_sec, t2001.sec);
    }
    // 30 bytes are the fixed part of a local header: the signature takes the first four, the
    // version needed is at 4 and the flags at 6. They are read raw because the entry's own fields
    // do not show that the local copy agrees.
    const std::string head = local_header(a, e.header_offset, 30);
    EXPECT_EQ(le16(head, 4), want[i].needed);
    EXPECT_EQ(le16(head, 6), zip::FLAG_UTF8);
  }
  EXPECT_EQ(z.entries[2].compressed_size, 0u);
  EXPECT_EQ(z.entries[2].crc32, 0u);
  EXPECT_EQ(z.entries[3].compressed_size, 1u << 20);
  // A DOS date holds the years since 1980, the month and the day, so 2001-02-03 is 21, 2, 3. The
  // time counts seconds in steps of two, so 04:05:06 ends in 3.
  EXPECT_EQ(z.entries[0].dos_date, (21 << 9) | (2 << 5) | 3);
  EXPECT_EQ(z.entries[0].dos_time, (4 << 11) | (5 << 5) | 3);

  // The reader of this program gets the same bytes back.
  platform::Fd fd = open_read(a);
  zip::ReadAt read = [&fd](uint64_t off, std::span<uint8_t> out) -> Result<void> {
    if (::pread(fd.get(), out.data(), out.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(out.size()))
      return fail("short read");
    return {};
  };
  // Entry 1 is deflated and entry 3 stored, so both ways of decoding are compared with their
  // source files.
  for (const auto& [i, src] : {std::pair{1, "text"}, std::pair{3, "noise"}}) {
    auto r = zip::open_entry(z.entries[static_cast<size_t>(i)], read, std::nullopt);
    ASSERT_TRUE(r);
    std::string got;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = (*r)->read(buf);
      ASSERT_TRUE(n) << display(n.error());
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, read_file(dir / src));
  }
}

// The contents of one entry through this program's reader.
std::string entry_bytes(const fs::path& archive, const zip::Entry& e) {
  // A read error ends the loop after recording a failure, and the bytes so far are returned, so a
  // caller's comparison with the source normally fails as well. A read of 0 bytes is the end of
  // the entry.
  platform::Fd fd = open_read(archive);
  zip::ReadAt read = [&fd](uint64_t off, std::span<uint8_t> out) -> Result<void> {
    if (::pread(fd.get(), out.data(), out.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(out.size()))
      return fail("short read");
    return {};
  };
  auto r = zip::open_entry(e, read, std::nullopt);
  EXPECT_TRUE(r);
  if (!r) return {};
  std::string got;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = (*r)->read(buf);
    EXPECT_TRUE(n) << display(n.error());
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return got;
}

// Text that deflate shrinks, with runs of noise in it, as media files mix.
std::string mixed_data(size_t n) {
  std::string s;
  // A fixed, non-zero start makes the data the same on every run. Zero would stay zero through the
  // shifts and xors below.
  uint64_t x = 88172645463325252ull;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (x % 7 == 0) {
      // About one step in seven adds 4096 bytes of noise. The shift is at most 55, which leaves at
      // least 9 bits of x, so the low byte taken is still made of its bits.
      for (int i = 0; i < 4096; ++i) s.push_back(static_cast<char>((x >> (i % 56)) ^ i));
    } else {
      s += "entry " + std::to_string(x % 1000) + " of the batch at " + std::to_string(x % 77) + "\n";
    }
  }
  // The last step usually overshoots, so the string is cut to exactly n bytes.
  s.resize(n);
  return s;
}

// A large file is deflated in pieces on several threads: the entry must
// still be one stream of the file's bytes and CRC-32, and no larger than a
// serial deflate of it beyond a few bytes a piece.
TEST(PackWriter, LargeFileInPiecesDecodesToTheSameBytes) {
  NEED_TOOLS("unzip", "python3", "7zz");
  TempDir dir;
  const std::atomic<bool> stop{false};
  // The first size ends exactly on a piece boundary; the second leaves a short last piece of 1234
  // bytes.
  for (const size_t size : {size_t{2} * w::READ_PIECE, size_t{5} * w::READ_PIECE + 1234}) {
    SCOPED_TRACE(size);
    write_file(dir / "f", mixed_data(size));
    auto writer = w::open(create(dir / "a.zip"), 0, {}, false);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(w::add_bytes(*writer, {std::nullopt, "d/", 040755}, "", w::FOLDER_ATTRIBUTE));
    platform::Fd fd = open_read(dir / "f");
    auto r = w::add_file(*writer, {std::nullopt, "d/f", 0100644}, fd.get(), size, true, 6, stop, w::no_progress);
    ASSERT_TRUE(r) << display(r.error());
    close_archive(*writer);
    const fs::path a = dir / "a.zip";
    const zip::Archive z = read_ours(a);
    ASSERT_EQ(z.entries.size(), 2u);
    const zip::Entry& e = z.entries[1];
    EXPECT_EQ(e.method, zip::METHOD_DEFLATE);
    EXPECT_EQ(e.uncompressed_size, size);
    EXPECT_EQ(entry_bytes(a, e), read_file(dir / "f"));
    // zlib computes the CRC over the whole file in one go, which the entry's value must equal
    // although the pieces were deflated apart. print adds the newline.
    const Ran crc = run("python3 -c 'import sys,zlib; print(zlib.crc32(open(sys.argv[1],\"rb\").read()))' " +
                        sh_quote((dir / "f").native()));
    EXPECT_EQ(crc.output, std::to_string(e.crc32) + "\n");
    // The window argument -15 asks zlib for a raw deflate stream without header or checksum, the
    // form a ZIP entry holds, so the two lengths can be compared.
    const Ran serial =
        run("python3 -c 'import sys,zlib; c=zlib.compressobj(6,zlib.DEFLATED,-15); "
            "print(len(c.compress(open(sys.argv[1],\"rb\").read())+c.flush()))' " +
            sh_quote((dir / "f").native()));
    ASSERT_EQ(serial.status, 0);
    // Allows 64 bytes for each full piece and one more: the larger size has 5 full pieces, so 6 *
    // 64 = 384 bytes over the serial result.
    EXPECT_LE(e.compressed_size, std::stoull(serial.output) + 64 * (size / w::READ_PIECE + 1));
    EXPECT_EQ(run("unzip -tq " + sh_quote(a.native())).status, 0);
    EXPECT_EQ(run("7zz t " + sh_quote(a.native())).status, 0);
    EXPECT_EQ(run("python3 -m zipfile -t " + sh_quote(a.native())).status, 0);
  }
}

// Noise is stored once its first pieces do not shrink: it is read once and
// only those pieces are deflated (a thread's each when streamed, one on a
// worker that prepares it in memory), not the whole file twice over.
TEST(PackWriter, IncompressibleLargeFileIsStoredAfterItsFirstPieces) {
  TempDir dir;
  const size_t threads = usable_cores();
  // More pieces than threads, so that some are left which must not be deflated. With 8 cores the
  // file has 12 pieces and 77 bytes, of which 8 pieces may be deflated when streamed and one in
  // memory.
  const size_t size = (threads + 4) * w::READ_PIECE + 77;
  ASSERT_EQ(run("head -c " + std::to_string(size) + " /dev/urandom > " + sh_quote((dir / "f").native())).status, 0);
  const std::atomic<bool> stop{false};
  for (const bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "in memory" : "streamed");
    auto writer = w::open(create(dir / "a.zip"), 0, {}, false);
    ASSERT_TRUE(writer);
    platform::Fd fd = open_read(dir / "f");
    uint64_t counted = 0;
    const w::Progress count = [&](uint64_t n) { counted += n; };
    // Both counters carry over from earlier work, so they are read right before and right after
    // the call and only the difference is judged.
    const std::optional<uint64_t> read_before = bytes_read_so_far();
    const uint64_t deflated_before = w::deflated_bytes();
    Result<void> r;
    if (in_memory) {
      // Preparing needs no writer: the file is read and its method settled first, and add_prepared
      // then puts the result in the archive. An error from preparing is passed on, so both
      // branches end in the same r.
      auto p = w::prepare_file("f", fd.get(), size, true, 6, stop, count);
      r = p ? w::add_prepared(*writer, {std::nullopt, "f", 0100644}, *p) : Result<void>(std::unexpected(p.error()));
    } else {
      r = w::add_file(*writer, {std::nullopt, "f", 0100644}, fd.get(), size, true, 6, stop, count);
    }
    const uint64_t deflated = w::deflated_bytes() - deflated_before;
    const std::optional<uint64_t> read_after = bytes_read_so_far();
    ASSERT_TRUE(r) << display(r.error());
    close_archive(*writer);
    EXPECT_EQ(deflated, (in_memory ? 1 : threads) * w::READ_PIECE);
    // Progress counts bytes of the source, once each, even for pieces that were deflated in vain
    // and then stored.
    EXPECT_EQ(counted, size);
    ASSERT_TRUE(read_before && read_after);
    // Reading the file a second time would add its whole size; the margin of one piece leaves room
    // for small reads elsewhere.
    EXPECT_LT(*read_after - *read_before, size + w::READ_PIECE);
    const zip::Archive z = read_ours(dir / "a.zip");
    ASSERT_EQ(z.entries.size(), 1u);
    EXPECT_EQ(z.entries[0].method, zip::METHOD_STORED);
    EXPECT_EQ(z.entries[0].compressed_size, size);
    EXPECT_EQ(entry_bytes(dir / "a.zip", z.entries[0]), read_file(dir / "f"));
  }
}

TEST(PackWriter, CompressedExactlyItsSizeStaysDeflated) {
  // An empty file deflates to 2 bytes, more than 0: stored. Deflate makes 7
  // bytes of these 5 and 7 of the 7-byte one: deflated once it is not larger.
  struct Case {
    std::string data;
    uint16_t method;
  };
  TempDir dir;
  const std::atomic<bool> stop{false};
  // The twenty equal letters become one literal and a back-reference, well under 20 bytes, so that
  // case stays deflated.
  for (const Case& c : {Case{"", zip::METHOD_STORED}, Case{"hello", zip::METHOD_STORED},
                        Case{"aaaaaaaaaaaaaaaaaaaa", zip::METHOD_DEFLATE}}) {
    write_file(dir / "f", c.data);
    auto writer = w::open(create(dir / "a.zip"), 0, {}, false);
    ASSERT_TRUE(writer);
    platform::Fd fd = open_read(dir / "f");
    ASSERT_TRUE(
        w::add_file(*writer, {std::nullopt, "f", 0100644}, fd.get(), c.data.size(), true, 9, stop, w::no_progress));
    close_archive(*writer);
    const zip::Archive z = read_ours(dir / "a.zip");
    ASSERT_EQ(z.entries.size(), 1u);
    EXPECT_EQ(z.entries[0].method, c.method) << c.data.size();
    EXPECT_EQ(z.entries[0].uncompressed_size, c.data.size());
  }
}

TEST(PackWriter, TimesOfTheEdges) {
  struct Case {
    int64_t sec;
    uint32_t nsec;
    uint16_t dos_date, dos_time;
    const char* field;  // "unix", "ntfs" or "none"
  };
  // DOS dates run from 1980 to 2107 and times outside are clamped: 0x0021 is 1980-01-01, and
  // 0xFF9F with 0xBF7D is 2107-12-31 23:59:58. The extra field is the Unix one while the seconds
  // fit, up to 2147483647; before 1970 or past that limit it is the NTFS one. The last case lies
  // far before 1601, where NTFS time starts, so no field can hold it.
  const Case cases[] = {
      {-1, 500000000, 0x0021, 0, "ntfs"},                                             // 1969-12-31 23:59:59.5
      {2147483648, 0, (58 << 9) | (1 << 5) | 19, (3 << 11) | (14 << 5) | 4, "ntfs"},  // 2038-01-19 03:14:08
      {2147483647, 0, (58 << 9) | (1 << 5) | 19, (3 << 11) | (14 << 5) | 3, "unix"},  // 03:14:07
      {157766400, 0, 0x0021, 0, "unix"},                                              // 1975-01-01 00:00:00
      {7258118400, 0, 0xFF9F, 0xBF7D, "ntfs"},  // 2200-01-01 00:00:00, past 32-bit Unix time
      {INT64_MIN / 2, 0, 0x0021, 0, "none"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sec);
    auto writer = w::open(create(dir / "a.zip"), 0, {}, false);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(w::add_bytes(*writer, {archive::Time{c.sec, c.nsec}, "f", 0100644}, "", 0));
    close_archive(*writer);
    const zip::Archive z = read_ours(dir / "a.zip");
    ASSERT_EQ(z.entries.size(), 1u);
    EXPECT_EQ(z.entries[0].dos_date, c.dos_date);
    EXPECT_EQ(z.entries[0].dos_time, c.dos_time);
    const std::string bytes = read_file(dir / "a.zip");
    // The archive starts with the local header: the length of the extra field is at 28 and the
    // name at 30. The name is the single letter f, so the extra field starts at 31; a longer name
    // would move it. 0x5455 is the id of the Unix timestamp field and 0x000A that of the NTFS one.
    const uint16_t extra_len = le16(bytes, 28);
    const std::string field = extra_len == 0 ? "none" : le16(bytes, 31) == 0x5455 ? "unix" : "ntfs";
    EXPECT_EQ(field, c.field);
    if (field == "ntfs") {
      EXPECT_EQ(le16(bytes, 31), 0x000A);
      EXPECT_TRUE(z.entries[0].has_extra_time);
      // The fraction must not round the seconds: -1 with 500000000 nanoseconds is half a second
      // before 1970 and still reads back as -1.
      EXPECT_EQ(z.entries[0].extra_time_sec, c.sec);
    }
  }
}

TEST(PackWriter, Zip64WhereSizesOrCountsNeedIt) {
  struct Case {
    uint64_t size;
    bool deflate;
    int level;
    bool zip64;
  };
  // 4294967295 is the value that marks a 32-bit size as held in the ZIP64 field, so 4294967294 is
  // the largest plain one. With deflate the level counts too: 4000000000 bytes need ZIP64 at level
  // 1 but not at level 6.
  const Case cases[] = {{4294967294, false, 6, false},
                        {4294967295, false, 6, true},
                        {4000000000, true, 1, true},
                        {4000000000, true, 6, false}};
  for (const Case& c : cases) EXPECT_EQ(w::needs_zip64(c.size, c.deflate, c.level), c.zip64) << c.size;

  if (auto m = missing_tools({"python3"}); !m.empty()) {
    if (in_ci()) FAIL() << m;
    GTEST_SKIP() << m;
  }
  TempDir dir;
  // The same rule for the 16-bit entry count: 65535 is the marker, so 65534 entries are the most a
  // plain end record can state. The entries are empty, which leaves the count as the sole reason
  // for ZIP64.
  for (size_t count : {size_t{65534}, size_t{65535}}) {
    auto writer = w::open(create(dir / "a.zip"), 0, {}, false);
    ASSERT_TRUE(writer);
    for (size_t i = 0; i < count; ++i)
      ASSERT_TRUE(w::add_bytes(*writer, {std::nullopt, std::to_string(i), 0100644}, "", 0));
    close_archive(*writer);
    const std::string bytes = read_file(dir / "a.zip");
    // These four bytes are the signature of the ZIP64 end of central directory record.
    const bool has_zip64_end = bytes.find(std::string("PK\x06\x06", 4)) != std::string::npos;
    EXPECT_EQ(has_zip64_end, count == 65535) << count;
    const Ran py = run("python3 -c 'import sys,zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' " +
                       sh_quote((dir / "a.zip").native()));
    EXPECT_EQ(py.output, std::to_string(count) + "\n");
  }
  // The switch puts the ZIP64 forms on every entry, which readers take.
  auto writer = w::open(create(dir / "b.zip"), 0, {}, true);
  ASSERT_TRUE(writer);
  write_file(dir / "f", std::string(5000, 'z'));
  platform::Fd fd = open_read(dir / "f");
  const std::atomic<bool> stop{false};
  ASSERT_TRUE(w::add_file(*writer, {std::nullopt, "f", 0100644}, fd.get(), 5000, true, 6, stop, w::no_progress));
  ASSERT_TRUE(w::add_bytes(*writer, {std::nullopt, "d/", 040755}, "", w::FOLDER_ATTRIBUTE));
  close_archive(*writer);
  EXPECT_EQ(run("python3 -m zipfile -t " + sh_quote((dir / "b.zip").native())).status, 0);
  const zip::Archive z = read_ours(dir / "b.zip");
  ASSERT_EQ(z.entries.size(), 2u);
  EXPECT_TRUE(z.zip64);
  EXPECT_EQ(z.entries[0].uncompressed_size, 5000u);
  // 45 is the version needed for ZIP64, read from the first local header at the start of the file,
  // though 5000 bytes would not need it.
  EXPECT_EQ(le16(read_file(dir / "b.zip"), 4), 45);
}

// A file written to while it is read is refused, not packed torn: one that
// grows, and one rewritten in place to the same length.
TEST(PackWriter, FileChangedWhileReadIsRefused) {
  struct Case {
    const char* what;
    bool grow;
    bool in_memory;
    const char* message;
  };
  const Case cases[] = {
      {"grows, streamed", true, false, "'f' changed while it was read (3145728 bytes when opened, 3145729 read)"},
      {"grows, in memory", true, true, "'f' changed while it was read (3145728 bytes when opened, 3145729 read)"},
      {"rewritten, streamed", false, false, "'f' changed while it was read (it was written to meanwhile)"},
      {"rewritten, in memory", false, true, "'f' changed while it was read (it was written to meanwhile)"},
  };
  TempDir dir;
  const std::atomic<bool> stop{false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "f", std::string(3 << 20, 'a'));
    platform::Fd src = open_read(dir / "f");
    bool touched = false;
    // Runs as the progress callback, so the file is changed while the read is under way and after
    // its size was taken. The flag limits this to the first call; later calls return at once.
    const w::Progress meddle = [&](uint64_t) {
      if (touched) return;
      touched = true;
      platform::Fd out(::open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC));
      const char* byte = "b";
      if (c.grow) {
        // Offset 3 << 20 is just past the last byte, so the file grows by one, from 3145728 to
        // 3145729.
        ASSERT_EQ(::pwrite(out.get(), byte, 1, 3 << 20), 1);
      } else {
        ASSERT_EQ(::pwrite(out.get(), byte, 1, (3 << 20) - 1), 1);
        // The first entry is the access time, left alone, and the second the modification time,
        // set to a fixed later value. The rewrite then shows even if the file system's clock has
        // not ticked since the file was made.
        const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
        ASSERT_EQ(::futimens(out.get(), later), 0);
      }
    };
    Result<void> r;
    if (c.in_memory) {
      auto p = w::prepare_file("f", src.get(), 3 << 20, false, 6, stop, meddle);
      r = p ? Result<void>{} : Result<void>(std::unexpected(p.error()));
    } else {
      auto writer = w::open(create(dir / "a.zip"), 0, {}, false);
      ASSERT_TRUE(writer);
      r = w::add_file(*writer, {std::nullopt, "f", 0100644}, src.get(), 3 << 20, false, 6, stop, meddle);
      // The refused file must not be listed among the writer's entries, or finishing the archive
      // would index it.
      EXPECT_TRUE(writer->entries().empty());
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(holds<archive::Changed>(r.error()));
    EXPECT_EQ(display(r.error()), std::string(c.message) + ". Run the command again once nothing is writing to it");
  }
}

TEST(PackWriter, StopIsSeenBetweenPieces) {
  TempDir dir;
  write_file(dir / "f", std::string(3 << 20, 'a'));
  platform::Fd src = open_read(dir / "f");
  std::atomic<bool> stop{false};
  uint64_t seen = 0;
  auto writer = w::open(create(dir / "a.zip"), 0, {}, false);
  ASSERT_TRUE(writer);
  // The callback asks for the stop as soon as the first piece is reported. The file is longer than
  // one piece, and seen would exceed READ_PIECE if a further piece were reported after that.
  auto r = w::add_file(*writer, {std::nullopt, "f", 0100644}, src.get(), 3 << 20, true, 6, stop, [&](uint64_t n) {
    seen += n;
    stop = true;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(holds<pack::Stopped>(r.error()));
  EXPECT_EQ(seen, w::READ_PIECE);
}

TEST(PackWriter, NameLongerThanZipAllowsIsRefused) {
  TempDir dir;
  auto writer = w::open(create(dir / "a.zip"), 0, {}, false);
  ASSERT_TRUE(writer);
  // The name length is a 16-bit field, so 65535 bytes is the limit. The last line adds a name of
  // just that length to the same writer, which shows that a refusal leaves it usable.
  auto r = w::add_bytes(*writer, {std::nullopt, std::string(65536, 'n'), 0100644}, "", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "a name is longer than ZIP allows");
  EXPECT_TRUE(w::add_bytes(*writer, {std::nullopt, std::string(65535, 'n'), 0100644}, "", 0));
}

}  // namespace
