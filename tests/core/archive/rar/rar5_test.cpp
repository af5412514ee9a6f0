// The RAR header walk: archives made by rar (folders, a link, an empty file,
// times, solid, volumes, quick open) checked against unrar's own listing, then
// headers forged byte by byte that must fail with the walk's own words.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>

#include "core/archive/archive_errors.hpp"
#include "core/archive/codec/aes.hpp"
#include "core/archive/rar/crypt.hpp"
#include "core/archive/rar/rar5.hpp"
#include "core/base/crc32.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using namespace testing_support;

std::string q(const fs::path& p) { return sh_quote(p.string()); }

void sh(const std::string& cmd) {
  auto r = run(cmd);
  ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Walk {
  Result<void> result;
  rar::RarHeaders state;
};

// Walks the volumes of the set named by `first` in order, as the RAR reader
// does: each volume's readable length is `readable` when given.
Walk walk(const fs::path& first, const std::optional<std::string>& password = std::nullopt,
          std::optional<uint64_t> readable = std::nullopt, bool read_ahead = true) {
  Walk w;
  auto s = storage::open(first, storage::Access::Look);
  if (!s) {
    w.result = fail(s.error());
    return w;
  }
  auto reader = storage::new_reader(**s);
  const auto& rows = *(*s)->volumes;
  for (size_t i = 0; i < rows.size(); ++i) {
    uint64_t r = readable ? std::min(*readable, rows[i].length) : rows[i].length;
    w.result = rar::parse_headers(reader, i, rows[i].start, rows[i].length, r, password, w.state, read_ahead);
    if (!w.result) break;
  }
  return w;
}

// One volume's bytes walked as volume `index`, with R = `readable`.
Walk walk_bytes(const std::string& bytes, size_t index = 0, std::optional<uint64_t> readable = std::nullopt,
                const std::optional<std::string>& password = std::nullopt) {
  TempDir dir;
  write_file(dir / "x.rar", bytes);
  Walk w;
  auto s = storage::open(dir / "x.rar", storage::Access::Look);
  if (!s) {
    w.result = fail(s.error());
    return w;
  }
  auto reader = storage::new_reader(**s);
  w.result = rar::parse_headers(reader, index, 0, bytes.size(), readable.value_or(bytes.size()), password, w.state);
  return w;
}

std::string error_text(const Walk& w) { return w.result ? std::string("success") : display(w.result.error()); }

// ---- unrar's listing ----

struct Listed {
  std::string type;
  uint64_t size = 0;
  uint64_t packed = 0;
  std::optional<uint32_t> crc;
  std::string target;
};

std::map<std::string, Listed> unrar_listing(const fs::path& archive, const std::string& options = "") {
  auto r = run("unrar lt " + options + " " + q(archive));
  EXPECT_EQ(r.status, 0) << r.output;
  std::map<std::string, Listed> out;
  Listed* cur = nullptr;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(' '));
    std::string value = line.substr(colon + 2);
    if (key == "Name") cur = &out[value];
    if (!cur) continue;
    if (key == "Type") cur->type = value;
    if (key == "Size") cur->size = std::stoull(value);
    if (key == "Packed size") cur->packed = std::stoull(value);
    if (key == "CRC32") cur->crc = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    if (key == "Target") cur->target = value;
  }
  return out;
}

// A small tree: folders, an empty file, a stored file, a link, old times.
void make_tree(const fs::path& root) {
  fs::create_directories(root / "tree/sub/deeper");
  write_file(root / "tree/a.txt", "hello\n");
  write_file(root / "tree/empty", "");
  std::string b;
  for (int i = 0; i < 5000; ++i) b += static_cast<char>((i * 7919) >> 3);
  write_file(root / "tree/sub/b.bin", b);
  fs::create_symlink("a.txt", root / "tree/link");
  sh("touch -d '2020-01-02 03:04:05 UTC' " + q(root / "tree/a.txt"));
  sh("touch -d '2011-05-06 07:08:09 UTC' " + q(root / "tree/sub/b.bin"));
}

uint32_t mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<uint32_t>(st.st_mtime);
}

TEST(Rar5Walk, TreeMatchesUnrarListing) {
  NEED_TOOLS("rar", "unrar");
  TempDir dir;
  make_tree(dir.path());
  // -tsm1 keeps modification times in whole seconds, in the header's own field.
  sh("cd " + q(dir.path()) + " && rar a -idq -ma5 -m0 -ol -tsm1 -r t.rar tree");
  auto w = walk(dir / "t.rar");
  ASSERT_TRUE(w.result) << error_text(w);
  auto listed = unrar_listing(dir / "t.rar");
  ASSERT_EQ(w.state.entries.size(), listed.size());
  std::string bytes = read_file(dir / "t.rar");
  for (const rar::RarEntry& e : w.state.entries) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(listed.count(e.name));
    const Listed& l = listed[e.name];
    EXPECT_EQ(e.directory, l.type == "Directory");
    EXPECT_EQ(e.unix_symlink, l.type == "Unix symbolic link");
    EXPECT_TRUE(e.unix_host);
    EXPECT_TRUE(e.rar5);
    EXPECT_TRUE(e.known_version);
    EXPECT_TRUE(e.stored);
    EXPECT_FALSE(e.encrypted || e.solid || e.split_before || e.split_after);
    EXPECT_EQ(e.volume, 0u);
    if (!e.directory) {
      EXPECT_EQ(e.unpacked_size, l.size);
      EXPECT_EQ(e.packed_size, l.packed);
      EXPECT_EQ(e.crc, l.crc);
      EXPECT_EQ(e.dictionary, 128u << 10);
    } else {
      EXPECT_EQ(e.dictionary, 0u);
    }
    EXPECT_EQ(e.mtime, mtime_of(dir / e.name));
    EXPECT_LT(e.header_pos, e.data_pos);
    if (e.unix_symlink) {
      EXPECT_EQ(e.link_kind, 1u);  // a Unix symbolic link
      ASSERT_TRUE(e.link_target);
      EXPECT_EQ(std::string(e.link_target->begin(), e.link_target->end()), l.target);
    } else if (!e.directory) {
      // Stored data lies where the header says.
      EXPECT_EQ(e.link_kind, 0u);
      EXPECT_FALSE(e.link_target);
      EXPECT_EQ(bytes.substr(e.data_pos, e.packed_size), read_file(dir / e.name));
    }
  }
  EXPECT_FALSE(w.state.solid);
  EXPECT_FALSE(w.state.more_volumes);
  EXPECT_FALSE(w.state.rar4);
  EXPECT_EQ(w.state.encrypted_headers, false);
  // The main header, rar's own quick open service header, the end header;
  // the type follows a one-byte size field.
  ASSERT_EQ(w.state.blocks.size(), 3u);
  EXPECT_EQ(w.state.blocks.front().position, 8u);
  EXPECT_EQ(w.state.blocks[0].bytes[1], 1);
  EXPECT_EQ(w.state.blocks[1].bytes[1], 3);
  EXPECT_EQ(w.state.blocks[2].bytes[1], 5);
  EXPECT_EQ(w.state.blocks.back().position + w.state.blocks.back().bytes.size() + 4, bytes.size());
}

// Reading ahead serves many headers from one read: the walk must find what
// reading each header alone finds, also where a header or a file's data
// crosses the bytes read ahead and where the readable end cuts the volume.
TEST(Rar5Walk, ReadingAheadFindsWhatReadingEachHeaderFinds) {
  NEED_TOOLS("rar");
  TempDir dir;
  fs::create_directories(dir / "many");
  std::string big;
  for (uint32_t x = 1; big.size() < 40000; x = x * 1103515245 + 12345) big.push_back(static_cast<char>(x >> 16));
  for (int i = 0; i < 300; ++i) {
    std::string name = "file-with-a-long-name-so-headers-take-room-" + std::to_string(i);
    write_file(dir / "many" / name, i == 150 ? big : std::string(static_cast<size_t>(i % 7), 'x'));
  }
  sh("cd " + q(dir.path()) +
     " && rar a -idq -ma5 -m0 -r plain.rar many && rar a -idq -ma5 -m0 -hpsecret -r hp.rar many && "
     "rar a -idq -ma5 -m0 -v60k -r vol.rar many");
  for (const auto& [name, password] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"plain.rar", std::nullopt}, {"hp.rar", "secret"}, {"vol.part1.rar", std::nullopt}}) {
    const uint64_t size = fs::file_size(dir / name);
    ASSERT_GT(size, 3 * rar::ReadAhead::SPAN);
    for (uint64_t readable : {size, size - 1, size / 2, rar::ReadAhead::SPAN + 7, uint64_t{100}}) {
      SCOPED_TRACE(name + " readable " + std::to_string(readable));
      const Walk ahead = walk(dir / name, password, readable, true);
      const Walk alone = walk(dir / name, password, readable, false);
      ASSERT_EQ(error_text(ahead), error_text(alone));
      EXPECT_EQ(ahead.state.entries, alone.state.entries);
      EXPECT_EQ(ahead.state.blocks, alone.state.blocks);
      EXPECT_EQ(ahead.state.more_volumes, alone.state.more_volumes);
      EXPECT_EQ(ahead.state.end_missing, alone.state.end_missing);
      if (readable == size) {
        ASSERT_TRUE(ahead.result) << error_text(ahead);
        EXPECT_GE(ahead.state.entries.size(), 301u);
      }
    }
  }
}

TEST(Rar5Walk, HighPrecisionTimesComeFromTheFileTimeRecord) {
  NEED_TOOLS("rar");
  TempDir dir;
  make_tree(dir.path());
  sh("touch -d '2020-01-02 03:04:05.123456789 UTC' " + q(dir / "tree/a.txt"));
  sh("cd " + q(dir.path()) + " && rar a -idq -ma5 t.rar tree/a.txt");
  auto w = walk(dir / "t.rar");
  ASSERT_TRUE(w.result) << error_text(w);
  ASSERT_EQ(w.state.entries.size(), 1u);
  EXPECT_EQ(w.state.entries[0].name, "tree/a.txt");
  // Kept in the extra time record, not in the header's own field.
  ASSERT_TRUE(w.state.entries[0].mtime);
  EXPECT_EQ(*w.state.entries[0].mtime, 1577934245u);
  EXPECT_EQ(w.state.entries[0].mtime_nsec, 123456789u);
}

TEST(Rar5Walk, SolidArchive) {
  NEED_TOOLS("rar", "unrar");
  TempDir dir;
  fs::create_directories(dir / "s");
  for (int i = 0; i < 3; ++i) write_file(dir / ("s/f" + std::to_string(i)), std::string(4000 + i, 'a' + i));
  sh("cd " + q(dir.path()) + " && rar a -idq -ma5 -m3 -s s.rar s/f0 s/f1 s/f2");
  auto w = walk(dir / "s.rar");
  ASSERT_TRUE(w.result) << error_text(w);
  EXPECT_TRUE(w.state.solid);
  ASSERT_EQ(w.state.entries.size(), 3u);
  auto listed = unrar_listing(dir / "s.rar");
  for (size_t i = 0; i < 3; ++i) {
    const rar::RarEntry& e = w.state.entries[i];
    EXPECT_EQ(e.solid, i > 0) << e.name;  // the first file of a solid stream starts it
    EXPECT_FALSE(e.stored);
    EXPECT_EQ(e.crc, listed[e.name].crc);
    EXPECT_EQ(e.packed_size, listed[e.name].packed);
  }
}

// A file of 60,000 bytes stored in three volumes NAME.part1.rar ... of 20 KiB;
// its bytes.
std::string make_volume_set(const fs::path& dir, const std::string& name, const std::string& options) {
  std::string data;
  for (int i = 0; i < 60000; ++i) data += static_cast<char>((i * 2654435761u) >> 24);
  write_file(dir / "big.bin", data);
  sh("cd " + q(dir) + " && rar a -idq -ma5 -m0 -v20k " + options + " " + name + ".rar big.bin");
  return data;
}

TEST(Rar5Walk, VolumesInOrderAndOutOfPlace) {
  NEED_TOOLS("rar");
  TempDir dir;
  std::string data = make_volume_set(dir.path(), "v", "");
  ASSERT_TRUE(fs::exists(dir / "v.part3.rar"));

  // The first volume alone: one part of the file, and another volume follows.
  auto one = walk_bytes(read_file(dir / "v.part1.rar"));
  ASSERT_TRUE(one.result) << error_text(one);
  EXPECT_TRUE(one.state.more_volumes);
  ASSERT_EQ(one.state.entries.size(), 1u);
  EXPECT_FALSE(one.state.entries[0].split_before);
  EXPECT_TRUE(one.state.entries[0].split_after);

  auto w = walk(dir / "v.part1.rar");
  ASSERT_TRUE(w.result) << error_text(w);
  EXPECT_FALSE(w.state.more_volumes);
  ASSERT_EQ(w.state.entries.size(), 3u);
  std::string set = read_file(dir / "v.part1.rar") + read_file(dir / "v.part2.rar") + read_file(dir / "v.part3.rar");
  std::string joined;
  for (size_t i = 0; i < 3; ++i) {
    const rar::RarEntry& e = w.state.entries[i];
    EXPECT_EQ(e.volume, i);
    EXPECT_EQ(e.name, "big.bin");
    EXPECT_EQ(e.split_before, i > 0);
    EXPECT_EQ(e.split_after, i < 2);
    EXPECT_EQ(e.unpacked_size, data.size());
    joined += set.substr(e.data_pos, e.packed_size);
  }
  EXPECT_EQ(joined, data);  // positions are in the set: the parts join to the file
  EXPECT_EQ(w.state.entries[2].crc, crc32_update(0, bytes_of(data)));

  // The third volume where the second should be.
  auto misplaced = walk_bytes(read_file(dir / "v.part3.rar"), 1);
  ASSERT_FALSE(misplaced.result);
  const auto* m = find<rar::Mismatch>(misplaced.result.error());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->volume, 1u);
  EXPECT_EQ(m->detail, "this is volume 3 of its set, found in position 2");
}

// Offsets of `needle` in `hay`.
std::vector<size_t> find_all(const std::string& hay, const std::string& needle) {
  std::vector<size_t> out;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) out.push_back(p);
  return out;
}

// Puts right the CRC of the RAR 5 header whose bytes `header` begins with.
void fix_crc(std::span<uint8_t> header) {
  auto start = rar::parse_block_start(header);
  ASSERT_TRUE(start) << display(start.error());
  uint32_t crc = crc32_update(0, header.subspan(4, start->prefix - 4 + start->size));
  for (int i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(crc >> (8 * i));
}
void fix_crc(std::string& bytes, size_t at) {
  fix_crc(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()) + at, bytes.size() - at));
}

const rar::RarEntry* entry_named(const rar::RarHeaders& state, std::string_view name) {
  for (const rar::RarEntry& e : state.entries)
    if (e.name == name) return &e;
  return nullptr;
}

TEST(Rar5Walk, QuickOpenRecordIsCheckedAgainstTheHeaders) {
  NEED_TOOLS("rar");
  TempDir dir;
  make_tree(dir.path());
  sh("cd " + q(dir.path()) + " && rar a -idq -ma5 -qo+ -m0 -r q.rar tree");
  std::string bytes = read_file(dir / "q.rar");
  auto w = walk_bytes(bytes);
  ASSERT_TRUE(w.result) << error_text(w);
  bool quick_open = false;
  for (const auto& b : w.state.blocks)
    quick_open |= find_all(std::string(b.bytes.begin(), b.bytes.end()), "QO").size() > 0;
  EXPECT_TRUE(quick_open);

  // The name "tree/a.txt" stands in its file header and in the copy.
  auto at = find_all(bytes, "tree/a.txt");
  ASSERT_EQ(at.size(), 2u);
  const rar::RarEntry* a = entry_named(w.state, "tree/a.txt");
  ASSERT_TRUE(a);
  ASSERT_LT(at[0], a->data_pos);

  // The file header changed (its own CRC made right): the copy no longer matches.
  std::string header_changed = bytes;
  header_changed[at[0]] = 'T';
  fix_crc(header_changed, a->header_pos);
  auto changed = walk_bytes(header_changed);
  EXPECT_EQ(error_text(changed),
            "the quick open record of this RAR archive does not match the headers it copies, so UnRAR would read "
            "different files than Kestrune. The archive was not modified");
  // With the end of the volume gone, the record is not checked.
  auto partial = walk_bytes(header_changed, 0, w.state.blocks.back().position);
  EXPECT_TRUE(partial.result) << error_text(partial);

  // A copy changed without its record's CRC: the record is skipped.
  std::string copy_changed = bytes;
  copy_changed[at[1]] = 'T';
  auto skipped = walk_bytes(copy_changed);
  EXPECT_TRUE(skipped.result) << error_text(skipped);
}

// ---- Forged headers ----

std::string vint(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out += static_cast<char>(v ? b | 0x80 : b);
  } while (v);
  return out;
}

std::string le32s(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

const std::string SIGNATURE("Rar!\x1a\x07\x01\x00", 8);

// A whole header: CRC, size, type, flags, the sizes the flags announce, the
// type's own fields and the extra area.
std::string block(uint64_t type, std::string fields, std::string extra = "", std::optional<uint64_t> data = {},
                  uint64_t more_flags = 0) {
  uint64_t flags = more_flags | (extra.empty() ? 0 : 1) | (data ? 2 : 0);
  std::string body = vint(type) + vint(flags);
  if (!extra.empty()) body += vint(extra.size());
  if (data) body += vint(*data);
  body += fields + extra;
  std::string header = vint(body.size()) + body;
  return le32s(crc32_update(0, bytes_of(header))) + header;
}

std::string main_header(uint64_t flags = 0, uint64_t number = 0, std::string extra = "") {
  return block(1, vint(flags) + (flags & 2 ? vint(number) : ""), extra);
}
std::string end_header(uint64_t flags = 0) { return block(5, vint(flags)); }

std::string file_fields(const std::string& name, uint64_t file_flags = 0, uint64_t compression = 0) {
  return vint(file_flags) + vint(3) + vint(0x81A4) + vint(compression) + vint(1) + vint(name.size()) + name;
}
std::string file_header(const std::string& name, std::string extra = "", uint64_t file_flags = 0,
                        uint64_t compression = 0) {
  return block(2, file_fields(name, file_flags, compression), extra, 3) + "abc";
}

std::string record(uint64_t type, const std::string& data) {
  std::string body = vint(type) + data;
  return vint(body.size()) + body;
}

TEST(Rar5Forged, FailCleanlyWithTheirOwnWords) {
  const std::string good = SIGNATURE + main_header() + file_header("f") + end_header();
  ASSERT_TRUE(walk_bytes(good).result) << error_text(walk_bytes(good));
  const std::string after_main = SIGNATURE + main_header();
  const std::string crypt_fields = vint(0) + vint(0) + std::string(1, '\x0f') + std::string(16, 's');
  struct Row {
    const char* what;
    std::string bytes;
    std::string error;
    bool cut = false;
  };
  std::string bad_crc = good;
  bad_crc[8] ^= 1;
  std::vector<Row> rows = {
      {"empty file", "", "not a RAR volume (no signature at its start)"},
      {"RAR 5 signature cut to 7 bytes", SIGNATURE.substr(0, 7), "not a RAR volume (no signature at its start)"},
      {"no signature", std::string(20, 'x'), "not a RAR volume (no signature at its start)"},
      {"the signature alone", SIGNATURE, "the volume has no end of archive header", true},
      {"header cut in its middle", good.substr(0, 8 + 6), "a header runs past the end of the volume", true},
      {"a service header's data past the end",
       SIGNATURE + main_header() + block(3, file_fields("CMT"), "", 100) + "abc",
       "a header's data runs past the end of the volume", true},
      {"data size overflows", SIGNATURE + main_header() + block(2, file_fields("f"), "", UINT64_MAX - 2),
       "a header's data runs past the end of the volume", true},
      {"checksum", bad_crc, "a header fails its checksum"},
      {"header size 0", SIGNATURE + "abcd" + vint(0) + std::string(20, '\0'), "a header has an impossible size"},
      {"header size above 2 MiB", SIGNATURE + "abcd" + vint(0x200001) + std::string(20, '\0'),
       "a header has an impossible size"},
      {"header size of ten bytes with a continuing tenth",
       SIGNATURE + "abcd" + std::string(10, '\xff') + std::string(8, '\x01'), "a header holds an oversized number"},
      {"type vint runs past the header",
       SIGNATURE +
           [] {
             std::string h = vint(1) + "\x81";
             return le32s(crc32_update(0, bytes_of(h))) + h;
           }() +
           std::string(16, '\0'),
       "a header is cut short"},
      {"extra area larger than the header",
       SIGNATURE +
           [] {
             std::string body = vint(1) + vint(1) + vint(50) + vint(0);
             std::string h = vint(body.size()) + body;
             return le32s(crc32_update(0, bytes_of(h))) + h;
           }() +
           end_header(),
       "a header's extra area is larger than the header"},
      {"extra record of size 0", after_main + file_header("f", vint(0) + "\x05") + end_header(),
       "a header's extra record runs past its end"},
      {"extra record past the area", after_main + file_header("f", vint(9) + vint(5)) + end_header(),
       "a header's extra record runs past its end"},
      {"redirection name past its record",
       after_main + file_header("f", record(5, vint(1) + vint(0) + vint(30) + "abc")) + end_header(),
       "a header's redirection record runs past its end"},
      {"name past the fields",
       after_main + block(2, vint(0) + vint(3) + vint(0) + vint(0) + vint(1) + vint(40) + "f", "", 0) + end_header(),
       "a header is cut short"},
      {"size not stored", after_main + file_header("f", "", 0x8) + end_header(), "an entry has no recorded size"},
      {"end before the main header", SIGNATURE + end_header(), "the volume has no main header"},
      {"encryption header out of place", after_main + block(4, crypt_fields) + end_header(),
       "an archive encryption header is out of place"},
      {"encryption version 1", SIGNATURE + block(4, vint(1) + vint(0) + std::string(1, '\x0f') + std::string(16, 's')),
       "this RAR archive uses an encryption method this build of Kestrune cannot decode; the latest WinRAR or "
       "unrar can extract it"},
      {"KDF count 25", SIGNATURE + block(4, vint(0) + vint(0) + std::string(1, '\x19') + std::string(16, 's')),
       "this RAR archive uses an encryption method this build of Kestrune cannot decode; the latest WinRAR or "
       "unrar can extract it"},
      {"encryption fields cut", SIGNATURE + block(4, vint(0) + vint(0) + std::string(1, '\x0f') + "salt"),
       "a header is cut short"},
      {"password check cut", SIGNATURE + block(4, vint(0) + vint(1) + std::string(1, '\x0f') + std::string(20, 's')),
       "a header is cut short"},
      {"encrypted headers without a password", SIGNATURE + block(4, crypt_fields),
       "this archive is password protected"},
      {"KDF count 24 without a password",
       SIGNATURE + block(4, vint(0) + vint(0) + std::string(1, '\x18') + std::string(16, 's')),
       "this archive is password protected"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto w = walk_bytes(r.bytes);
    ASSERT_FALSE(w.result);
    EXPECT_EQ(display(w.result.error()), r.error);
    EXPECT_EQ(holds<Cut>(w.result.error()), r.cut);
  }
  EXPECT_TRUE(holds<PasswordNeeded>(walk_bytes(SIGNATURE + block(4, crypt_fields)).result.error()));
  // RAR may leave the end header out: the whole volume then ends after its
  // last file, and only the header is missing.
  auto no_end = walk_bytes(after_main + file_header("f"));
  ASSERT_TRUE(no_end.result) << error_text(no_end);
  EXPECT_EQ(no_end.state.end_missing, std::optional<size_t>(0));
  EXPECT_EQ(no_end.state.entries.size(), 1u);
  EXPECT_FALSE(no_end.state.more_volumes);
  // Nor does RAR 2.0 write one: a volume whose last file goes on in the next
  // volume says by that file's flag that more follow.
  auto continued = walk_bytes(after_main + block(2, file_fields("f"), "", 3, 0x10) + "abc");
  ASSERT_TRUE(continued.result) << error_text(continued);
  EXPECT_TRUE(continued.state.more_volumes);
  EXPECT_FALSE(continued.state.end_missing);
  // An end header may stop after its header flags (0x4, skip if unknown):
  // its missing flags are 0, so the volume is the last and nothing is missing.
  const std::string end_without_flags = [] {
    const std::string h = vint(2) + vint(5) + vint(0x4);
    return le32s(crc32_update(0, bytes_of(h))) + h;
  }();
  auto short_end = walk_bytes(after_main + file_header("f") + end_without_flags);
  ASSERT_TRUE(short_end.result) << error_text(short_end);
  EXPECT_EQ(short_end.state.entries.size(), 1u);
  EXPECT_FALSE(short_end.state.more_volumes);
  EXPECT_FALSE(short_end.state.end_missing);
  // A file whose data runs past the whole volume's end is a file cut short,
  // and the volume ends there.
  auto cut_file = walk_bytes(SIGNATURE + main_header() + block(2, file_fields("f"), "", 100) + "abc");
  ASSERT_TRUE(cut_file.result) << error_text(cut_file);
  ASSERT_EQ(cut_file.state.entries.size(), 1u);
  EXPECT_TRUE(cut_file.state.entries[0].cut_short);
  EXPECT_EQ(cut_file.state.entries[0].packed_size, 100u);
  EXPECT_EQ(cut_file.state.end_missing, std::optional<size_t>(0));
}

TEST(Rar5Forged, ReadableEndCutsQuietlyOnlyBetweenHeaders) {
  const std::string head = SIGNATURE + main_header();
  const std::string good = head + file_header("f") + end_header();
  // R < L with the end of what is held between headers: nothing more to say.
  auto between = walk_bytes(good, 0, head.size());
  EXPECT_TRUE(between.result) << error_text(between);
  EXPECT_EQ(between.state.blocks.size(), 1u);
  auto signature_only = walk_bytes(good, 0, 8);
  EXPECT_TRUE(signature_only.result) << error_text(signature_only);
  // Inside a header it is a cut header.
  auto inside = walk_bytes(good, 0, head.size() + 3);
  ASSERT_FALSE(inside.result);
  EXPECT_EQ(display(inside.result.error()), "a header runs past the end of the volume");
  EXPECT_TRUE(holds<Cut>(inside.result.error()));
  // A data area that ends past R but within L is the set cut after it.
  auto in_data = walk_bytes(good, 0, good.size() - end_header().size() - 1);
  EXPECT_TRUE(in_data.result) << error_text(in_data);
  EXPECT_EQ(in_data.state.entries.size(), 1u);
}

TEST(Rar5Forged, VolumeNumbersAndHeaderEncryptionAcrossVolumes) {
  // A main header that says volume 3 (number 2) walked in position 2.
  auto third = walk_bytes(SIGNATURE + main_header(2, 2) + end_header(), 1);
  ASSERT_FALSE(third.result);
  EXPECT_EQ(display(third.result.error()), "this is volume 3 of its set, found in position 2");
  ASSERT_TRUE(find<rar::Mismatch>(third.result.error()));
  EXPECT_EQ(find<rar::Mismatch>(third.result.error())->volume, 1u);
  auto huge = walk_bytes(SIGNATURE + main_header(2, UINT64_MAX) + end_header(), 0);
  EXPECT_EQ(error_text(huge), "this is volume 18446744073709551616 of its set, found in position 1");

  // The second volume starts with a main header where the first was encrypted.
  TempDir dir;
  write_file(dir / "x.rar", SIGNATURE + main_header(2, 1) + end_header());
  auto s = storage::open(dir / "x.rar", storage::Access::Look);
  ASSERT_TRUE(s);
  auto reader = storage::new_reader(**s);
  rar::RarHeaders state;
  state.encrypted_headers = true;
  uint64_t len = (*s)->length();
  auto r = rar::parse_headers(reader, 1, 0, len, len, std::nullopt, state);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "volume 2 does not have encrypted file names, and the first volume does");
  ASSERT_TRUE(find<rar::Mismatch>(r.error()));
  // The same volume after an unencrypted first one is fine.
  state.encrypted_headers = false;
  EXPECT_TRUE(rar::parse_headers(reader, 1, 0, len, len, std::nullopt, state));
}

TEST(Rar5Forged, FileHeaderFields) {
  // Version 1, exponent 3, fraction 4: 131,072 x 8 + 4 x 2^15.
  uint64_t v1 = 1 | (3u << 10) | (4u << 15);
  auto w = walk_bytes(SIGNATURE + main_header(4) + file_header("f", "", 0, v1) + file_header("d", "", 1, v1) +
                      file_header("x", "", 0, 2 | 0x40 | (3u << 7)) + end_header(1));
  ASSERT_TRUE(w.result) << error_text(w);
  EXPECT_TRUE(w.state.solid);
  EXPECT_TRUE(w.state.more_volumes);
  ASSERT_EQ(w.state.entries.size(), 3u);
  EXPECT_EQ(w.state.entries[0].dictionary, 1179648u);
  EXPECT_TRUE(w.state.entries[0].known_version);
  EXPECT_TRUE(w.state.entries[1].directory);
  EXPECT_EQ(w.state.entries[1].dictionary, 0u);
  EXPECT_FALSE(w.state.entries[2].known_version);
  EXPECT_EQ(w.state.entries[2].dictionary, 0u);
  EXPECT_TRUE(w.state.entries[2].solid);
  EXPECT_FALSE(w.state.entries[2].stored);

  // An invalid UTF-8 name; a later redirection record replaces an earlier one.
  std::string extra = record(5, vint(2) + vint(0) + vint(3) + "one") + record(5, vint(3) + vint(0) + vint(0));
  auto n = walk_bytes(SIGNATURE + main_header() + file_header("a\xff", extra) + end_header());
  ASSERT_TRUE(n.result) << error_text(n);
  EXPECT_EQ(n.state.entries[0].name, "a\xef\xbf\xbd");
  EXPECT_EQ(n.state.entries[0].link_kind, 3u);
  EXPECT_FALSE(n.state.entries[0].link_target);

  // A tenth vint byte gives only its lowest bit, as bit 63.
  std::string ten = std::string(9, '\x80') + "\x01";
  size_t c = 0;
  auto v = rar::next_vint(bytes_of(ten), c);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, uint64_t{1} << 63);
  EXPECT_EQ(c, 10u);
}

TEST(Rar5Forged, ExtraRecordsAreSkippedByTheirSize) {
  // Whatever a record's type and contents, its size says where the next one
  // starts; a time or version record that does not read gives no value.
  const std::string unix_time = record(3, vint(0x3) + le32s(1700000000));
  struct Row {
    const char* what;
    std::string extra;
    std::optional<uint32_t> mtime;
    std::string name;
  };
  const std::vector<Row> rows = {
      {"an unknown 5-byte type, then a time without its flags",
       record(0xFFFFFFFF, std::string(8, '\0')) + record(3, ""), std::nullopt, "f"},
      {"an unknown hash type, then a time too short for its flags", record(2, vint(300)) + record(3, vint(0x3) + "x"),
       std::nullopt, "f"},
      {"a time of no times", record(2, vint(300)) + record(3, vint(0)), std::nullopt, "f"},
      {"a version without its number", record(4, vint(0)), std::nullopt, "f"},
      {"an unknown type, then a time", record(0xFFFFFFFF, std::string(8, '\xff')) + unix_time, 1700000000, "f"},
      {"a version after a time that does not read", record(3, vint(0x2)) + record(4, vint(0) + vint(2)), std::nullopt,
       "f;2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto w = walk_bytes(SIGNATURE + main_header() + file_header("f", r.extra) + end_header());
    ASSERT_TRUE(w.result) << error_text(w);
    ASSERT_EQ(w.state.entries.size(), 1u);
    EXPECT_EQ(w.state.entries[0].mtime, r.mtime);
    EXPECT_EQ(w.state.entries[0].name, r.name);
  }
}

TEST(Rar5Forged, QuickOpenLocatorThatPointsElsewhere) {
  // A locator at the end header (not a service header), and one past the end.
  std::string main_at_end;
  for (uint64_t distance = 10; distance < 60; ++distance) {
    std::string m = main_header(0, 0, record(1, vint(1) + vint(distance)));
    std::string bytes = SIGNATURE + m + end_header();
    if (8 + m.size() != 8 + distance) continue;
    auto w = walk_bytes(bytes);
    EXPECT_TRUE(w.result) << error_text(w);
    main_at_end = bytes;
  }
  ASSERT_FALSE(main_at_end.empty());
  auto past = walk_bytes(SIGNATURE + main_header(0, 0, record(1, vint(1) + vint(5000))) + end_header());
  EXPECT_TRUE(past.result) << error_text(past);
  // One that points into the middle of a header: it cannot be read.
  auto middle = walk_bytes(SIGNATURE + main_header(0, 0, record(1, vint(1) + vint(2))) + end_header());
  EXPECT_EQ(error_text(middle),
            "the quick open record of this RAR archive cannot be read, so it cannot be checked against the headers it "
            "copies. The archive was not modified");
}

TEST(Rar5Services, UnrarErrorTexts) {
  struct Row {
    int code;
    bool password;
    std::string text;
  };
  Row rows[] = {
      {11, false, "not enough memory (UnRAR error 11)"},
      {12, false, "the data is damaged or fails its checksum (UnRAR error 12)"},
      {12, true, "the data is damaged or fails its checksum, or the password is incorrect"},
      {13, false, "the archive is damaged (UnRAR error 13)"},
      {14, false, "the archive uses a format UnRAR does not know (UnRAR error 14)"},
      {15, false, "a volume could not be opened (UnRAR error 15)"},
      {18, false, "a read failed (UnRAR error 18): Input/output error"},
      {23, false, "a file refers to one that is not in the archive (UnRAR error 23)"},
      {25, false, "the dictionary is larger than 4 GB (UnRAR error 25)"},
      {30, true, "an unknown error (UnRAR error 30)"},
  };
  for (const Row& r : rows) EXPECT_EQ(display(rar::unrar_error_text(r.code, r.password)), r.text) << r.code;
  // UnRAR's failed read is the system's, never damage.
  EXPECT_EQ(os_errno(rar::unrar_error_text(18, false)), EIO);
  EXPECT_TRUE(holds<PasswordNeeded>(rar::unrar_error_text(22, false)));
  EXPECT_TRUE(holds<WrongPassword>(rar::unrar_error_text(24, true)));
  auto bad = rar::describe_error(rar::unrar_error_text(12, false).context("testing {}", "f"));
  EXPECT_EQ(bad.text, "testing f: the data is damaged or fails its checksum (UnRAR error 12)");
  EXPECT_TRUE(bad.bad_data);
  EXPECT_FALSE(rar::describe_error(rar::unrar_error_text(12, true)).bad_data);
  EXPECT_EQ(display(rar::decoder_crashed_error(Error("boom"))), "the RAR decoder crashed");
}

TEST(Rar5Services, ForeignVolume) {
  rar::Mismatch m{1, "this is volume 3 of its set, found in position 2"};
  EXPECT_EQ(rar::foreign_volume_message("/a/x.part2.rar", m, true),
            "/a/x.part2.rar belongs to another set (this is volume 3 of its set, found in position 2); put the right "
            "volume in its place and run the same command again");
  std::vector<fs::path> paths = {"/a/x.part1.rar", "/a/x.part2.rar"};
  Error e = rar::foreign_volume_error(paths, Error::of(m).context("walking"), false);
  EXPECT_TRUE(holds<Damaged>(e));
  EXPECT_FALSE(holds<rar::Mismatch>(e));
  EXPECT_EQ(display(e),
            "/a/x.part2.rar belongs to another set (this is volume 3 of its set, found in position 2); put the right "
            "volume in its place. Nothing was modified");
  Error other = rar::foreign_volume_error(paths, Error("a header fails its checksum"), true);
  EXPECT_TRUE(holds<Damaged>(other));
  EXPECT_EQ(display(other), "a header fails its checksum");
}

TEST(Rar5Services, VolumesUnchanged) {
  TempDir dir;
  write_file(dir / "x.rar", SIGNATURE + main_header() + end_header());
  auto s = storage::open(dir / "x.rar", storage::Access::Look);
  ASSERT_TRUE(s);
  auto ids = rar::check_volumes_unchanged(**s);
  ASSERT_TRUE(ids) << display(ids.error());
  ASSERT_EQ(ids->size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "x.rar").c_str(), &st), 0);
  EXPECT_EQ(ids->front(), (storage::DevIno{st.st_dev, st.st_ino}));
  // Another file in the first volume's place.
  fs::rename(dir / "x.rar", dir / "old.rar");
  write_file(dir / "x.rar", "other");
  auto replaced = rar::check_volumes_unchanged(**s);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(display(replaced.error()),
            "a volume of " + (dir / "x.rar").string() +
                " was replaced while it was being read. Nothing was modified. Run the command again once no other "
                "program changes the volumes");
}

}  // namespace

namespace {

// Rewrites the encrypted RAR 5 header at `at` (its IV first), which ends
// where `end` is, after `change` altered its plain bytes; its CRC is made
// right again, so only what the change means is left to find.
void rewrite_encrypted(std::string& bytes, uint64_t at, uint64_t end, const std::array<uint8_t, 32>& key,
                       const std::function<void(std::vector<uint8_t>&)>& change) {
  std::vector<uint8_t> iv(bytes.begin() + at, bytes.begin() + at + 16);
  std::vector<uint8_t> block(bytes.begin() + at + 16, bytes.begin() + end);
  aes::aes256_cbc_decrypt(key, iv, block);
  change(block);
  fix_crc(block);
  aes::aes256_cbc_encrypt(key, iv, block);
  std::copy(block.begin(), block.end(), bytes.begin() + at + 16);
}

TEST(Rar5Encrypted, HeadersReadWithThePassword) {
  NEED_TOOLS("rar", "unrar");
  TempDir dir;
  make_tree(dir.path());
  sh("cd " + q(dir.path()) + " && rar a -idq -ma5 -m0 -ol -hpsecret -r h.rar tree");
  auto w = walk(dir / "h.rar", "secret");
  ASSERT_TRUE(w.result) << error_text(w);
  EXPECT_EQ(w.state.encrypted_headers, true);
  EXPECT_TRUE(w.state.password_proven);
  auto listed = unrar_listing(dir / "h.rar", "-psecret");
  ASSERT_EQ(w.state.entries.size(), listed.size());
  std::string bytes = read_file(dir / "h.rar");
  for (const rar::RarEntry& e : w.state.entries) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(listed.count(e.name));
    EXPECT_EQ(e.directory, listed[e.name].type == "Directory");
    EXPECT_EQ(e.unpacked_size, listed[e.name].size);
    EXPECT_EQ(e.unix_symlink, listed[e.name].type == "Unix symbolic link");
    if (!e.directory && e.unpacked_size > 0) {
      EXPECT_TRUE(e.encrypted);
      ASSERT_TRUE(e.password_check);
      EXPECT_TRUE(*rar::password_matches_check(*e.password_check, "secret"));
    }
    // The data follows the header's padding.
    EXPECT_EQ((e.data_pos - e.header_pos) % 16, 0u);
  }
  ASSERT_FALSE(w.state.blocks.empty());
  EXPECT_EQ(w.state.blocks[0].position, 8u);
  EXPECT_EQ(w.state.blocks[0].bytes[1], 4);  // the archive encryption header, in the clear
  EXPECT_EQ(w.state.rar5_keys.size(), 1u);

  auto none = walk(dir / "h.rar");
  ASSERT_FALSE(none.result);
  EXPECT_TRUE(holds<PasswordNeeded>(none.result.error()));
  auto wrong = walk(dir / "h.rar", "Secret");
  ASSERT_FALSE(wrong.result);
  EXPECT_TRUE(holds<WrongPassword>(wrong.result.error()));
  EXPECT_EQ(display(wrong.result.error()), "incorrect password");
}

TEST(Rar5Encrypted, WithoutACheckValueTheFirstHeaderProvesThePassword) {
  NEED_TOOLS("rar");
  TempDir dir;
  make_tree(dir.path());
  // No quick open record: it would find the damage below before the walk does.
  sh("cd " + q(dir.path()) + " && rar a -idq -ma5 -m0 -qo- -hpsecret -r h.rar tree");
  std::string bytes = read_file(dir / "h.rar");
  auto w = walk_bytes(bytes, 0, std::nullopt, "secret");
  ASSERT_TRUE(w.result) << error_text(w);
  // The encryption header: size, type 4, flags 0, version 0, encryption flags 1 (check present).
  ASSERT_EQ(bytes.substr(12, 5), std::string("\x21\x04\x00\x00\x01", 5));
  const rar::RarEntry* b = entry_named(w.state, "tree/sub/b.bin");
  ASSERT_TRUE(b);

  std::string no_check = bytes;
  no_check[16] = 0;
  fix_crc(no_check, 8);
  std::string bad_checksum = bytes;
  bad_checksum[12 + 1 + 0x21 - 1] ^= 1;  // the check value's own checksum, last byte of the header
  fix_crc(bad_checksum, 8);
  for (const std::string& forged : {no_check, bad_checksum}) {
    auto right = walk_bytes(forged, 0, std::nullopt, "secret");
    EXPECT_TRUE(right.result) << error_text(right);
    // The first encrypted header fails its CRC under the wrong key: the password is wrong.
    auto wrong = walk_bytes(forged, 0, std::nullopt, "Secret");
    ASSERT_FALSE(wrong.result);
    EXPECT_TRUE(holds<WrongPassword>(wrong.result.error())) << display(wrong.result.error());
  }
  // Once a header decrypted right, a later one that fails is damage.
  std::string damaged = no_check;
  damaged[b->data_pos - 1] ^= 1;
  auto later = walk_bytes(damaged, 0, std::nullopt, "secret");
  ASSERT_FALSE(later.result);
  EXPECT_EQ(display(later.result.error()), "a header fails its checksum");
  // The first encrypted header (its IV follows the encryption header) with
  // one CRC byte changed: the check value proved the password already, so it
  // is damage; without a check value nothing proved it, so the password is wrong.
  const size_t main_iv = 12 + 1 + 0x21;
  std::string first_checked = bytes;
  first_checked[main_iv] ^= 1;
  EXPECT_EQ(error_text(walk_bytes(first_checked, 0, std::nullopt, "secret")), "a header fails its checksum");
  std::string first_unchecked = no_check;
  first_unchecked[main_iv] ^= 1;
  EXPECT_EQ(error_text(walk_bytes(first_unchecked, 0, std::nullopt, "secret")), "incorrect password");
}

TEST(Rar5Encrypted, VolumesShareOneKey) {
  NEED_TOOLS("rar");
  TempDir dir;
  std::string data = make_volume_set(dir.path(), "v", "-hpsecret");
  auto w = walk(dir / "v.part1.rar", "secret");
  ASSERT_TRUE(w.result) << error_text(w);
  ASSERT_EQ(w.state.entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(w.state.entries[i].volume, i);
  EXPECT_EQ(w.state.entries[2].crc, crc32_update(0, bytes_of(data)));
  EXPECT_EQ(w.state.rar5_keys.size(), 1u);  // one salt, derived once for the set

  // An unencrypted second volume after an encrypted first.
  make_volume_set(dir.path(), "p", "");
  TempDir mixed;
  fs::copy_file(dir / "v.part1.rar", mixed / "m.part1.rar");
  fs::copy_file(dir / "p.part2.rar", mixed / "m.part2.rar");
  fs::copy_file(dir / "v.part3.rar", mixed / "m.part3.rar");
  auto m = walk(mixed / "m.part1.rar", "secret");
  ASSERT_FALSE(m.result);
  EXPECT_EQ(display(m.result.error()), "volume 2 does not have encrypted file names, and the first volume does");
  ASSERT_TRUE(find<rar::Mismatch>(m.result.error()));
  EXPECT_EQ(find<rar::Mismatch>(m.result.error())->volume, 1u);
}

TEST(Rar5Encrypted, QuickOpenOfEncryptedHeaders) {
  NEED_TOOLS("rar");
  TempDir dir;
  make_tree(dir.path());
  sh("cd " + q(dir.path()) + " && rar a -idq -ma5 -m0 -qo+ -hpsecret -r q.rar tree");
  std::string bytes = read_file(dir / "q.rar");
  auto w = walk_bytes(bytes, 0, std::nullopt, "secret");
  ASSERT_TRUE(w.result) << error_text(w);
  const rar::RarEntry* a = entry_named(w.state, "tree/a.txt");
  ASSERT_TRUE(a);
  // The header changed and encrypted again under the same key: its copy differs.
  auto key = w.state.rar5_keys.begin()->second.key;
  rewrite_encrypted(bytes, a->header_pos, a->data_pos, key, [](std::vector<uint8_t>& plain) {
    auto name = std::search(plain.begin(), plain.end(), std::begin("tree/a.txt"), std::end("tree/a.txt") - 1);
    ASSERT_NE(name, plain.end());
    *name = 'T';
  });
  auto changed = walk_bytes(bytes, 0, std::nullopt, "secret");
  EXPECT_EQ(error_text(changed),
            "the quick open record of this RAR archive does not match the headers it copies, so UnRAR would read "
            "different files than Kestrune. The archive was not modified");
}

TEST(Rar5Services, VolumeNameMap) {
  auto map = rar::volume_name_map({"/a/x.part1.rar", "rel/x.part2.rar", "/b/x.part1.rar"});
  ASSERT_TRUE(map) << display(map.error());
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("x.part1.rar").path, "/b/x.part1.rar");  // the later path of a name wins
  EXPECT_EQ(map->at("x.part2.rar").wide,
            (std::vector<uint32_t>{'r', 'e', 'l', '/', 'x', '.', 'p', 'a', 'r', 't', '2', '.', 'r', 'a', 'r'}));
  auto wide = rar::volume_name_map({"/\xc3\xa9.rar"});
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->at("\xc3\xa9.rar").wide, (std::vector<uint32_t>{'/', 0xE9, '.', 'r', 'a', 'r'}));
  EXPECT_EQ(display(rar::volume_name_map({"/a/\xff.rar"}).error()),
            "UnRAR could not represent the path /a/\xef\xbf\xbd.rar: it is not valid UTF-8");
  EXPECT_EQ(display(rar::volume_name_map({"/"}).error()), "RAR volume has no file name");
  EXPECT_EQ(display(rar::volume_name_map({"a/.."}).error()), "RAR volume has no file name");
  std::string long_path = "/" + std::string(65535, 'a');
  EXPECT_EQ(display(rar::volume_name_map({long_path}).error()), long_path + " is too long for UnRAR");
  EXPECT_TRUE(rar::volume_name_map({long_path.substr(1)}));
}

}  // namespace

namespace {

TEST(Rar5Services, StoredDataReadWhenItsChecksumHolds) {
  NEED_TOOLS("rar");
  TempDir dir;
  make_tree(dir.path());
  sh("cd " + q(dir.path()) + " && rar a -idq -ma5 -m0 t.rar tree/a.txt");
  auto w = walk(dir / "t.rar");
  ASSERT_TRUE(w.result) << error_text(w);
  const rar::RarEntry& e = w.state.entries.at(0);
  auto s = storage::open(dir / "t.rar", storage::Access::Look);
  ASSERT_TRUE(s);
  auto reader = storage::new_reader(**s);
  std::vector<std::pair<uint64_t, uint64_t>> parts = {{e.data_pos, e.packed_size}};
  auto got = rar::read_stored_checked(reader, {parts, e.name, e.crc});
  ASSERT_TRUE(got) << display(got.error());
  ASSERT_TRUE(*got);
  EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), "hello\n");
  auto other_crc = rar::read_stored_checked(reader, {parts, e.name, *e.crc ^ 1});
  ASSERT_TRUE(other_crc);
  EXPECT_FALSE(*other_crc);
  auto no_crc = rar::read_stored_checked(reader, {parts, e.name, std::nullopt});
  ASSERT_TRUE(no_crc);
  EXPECT_FALSE(*no_crc);
  std::vector<std::pair<uint64_t, uint64_t>> past = {{(*s)->length() - 2, 5}};
  auto failed = rar::read_stored_checked(reader, {past, "l\nk", e.crc});
  ASSERT_FALSE(failed);
  EXPECT_EQ(chain(failed.error()).front(), "reading the target of 'l\\nk'");
}

}  // namespace
