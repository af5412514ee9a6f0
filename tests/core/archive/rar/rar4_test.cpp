// The RAR 4 block walk: the fixtures of tests/fixtures/rar4 (written by
// make_rar4.py and listed and tested by unrar, here too) walked and compared
// with what unrar lists, then volumes built block by block and forged ones
// that must fail cleanly, and the Unicode name form on its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "core/archive/archive_errors.hpp"
#include "core/archive/codec/aes.hpp"
#include "core/archive/rar/rar4.hpp"
#include "core/base/crc32.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using namespace testing_support;

// DOS times are local; the expected values are those of unrar under TZ=UTC.
const bool in_utc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

fs::path fixture(const std::string& name) {
  const char* source = std::getenv("KESTRUNE_SOURCE_DIR");
  EXPECT_NE(source, nullptr) << "KESTRUNE_SOURCE_DIR names the source folder";
  return fs::path(source ? source : ".") / "tests/fixtures/rar4" / name;
}

std::string bytes_text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// ---- Blocks built here ----

std::string le16(uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

const std::string SIGNATURE("Rar!\x1a\x07\x00", 7);

// A block whose HEAD_SIZE is `size` (by default its real length) and whose
// CRC is right unless `bad_crc`.
std::string block(uint8_t type, uint16_t flags, const std::string& body, std::optional<uint16_t> size = std::nullopt,
                  bool bad_crc = false) {
  std::string rest = std::string(1, static_cast<char>(type)) + le16(flags) +
                     le16(size ? *size : static_cast<uint32_t>(7 + body.size())) + body;
  uint32_t crc = crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()));
  if (bad_crc) crc ^= 1;
  return le16(crc & 0xFFFF) + rest;
}
std::string main_header(uint16_t flags = 0) { return block(0x73, flags, std::string(6, '\0')); }
std::string end_block(uint16_t flags = 0) { return block(0x7B, 0x4000 | flags, ""); }

struct FileFields {
  std::string name = "f.txt";
  std::string data = "data";
  uint16_t flags = 0;
  std::optional<uint64_t> packed, unpacked;  // the data's length by default
  std::optional<uint16_t> name_size;
  uint8_t host = 3;
  uint32_t attr = 0100644;
  bool large = false;
};
std::string file_header(const FileFields& f) {
  const uint64_t packed = f.packed ? *f.packed : f.data.size();
  const uint64_t unpacked = f.unpacked ? *f.unpacked : f.data.size();
  const uint32_t crc = crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(f.data.data()), f.data.size()));
  std::string body = le32(static_cast<uint32_t>(packed)) + le32(static_cast<uint32_t>(unpacked)) +
                     std::string(1, static_cast<char>(f.host)) + le32(crc) + le32(0x52AE7C4D) + "\x1d\x30" +
                     le16(f.name_size ? *f.name_size : static_cast<uint32_t>(f.name.size())) + le32(f.attr);
  if (f.large) body += le32(static_cast<uint32_t>(packed >> 32)) + le32(static_cast<uint32_t>(unpacked >> 32));
  body += f.name;
  return block(0x74, static_cast<uint16_t>(0x8000 | f.flags | (f.large ? 0x0100 : 0)), body);
}
std::string stored(const FileFields& f) { return file_header(f) + f.data; }

// ---- Walking volumes ----

struct Volume {
  std::string bytes;
  std::optional<uint64_t> readable;  // R, when less than the whole volume is held
};

// Walks the volumes in order as files of a set; stops at the first error.
Result<rar::RarHeaders> walk(const std::vector<Volume>& volumes, const std::optional<std::string>& password = {}) {
  TempDir dir;
  std::vector<fs::path> paths;
  for (size_t i = 0; i < volumes.size(); ++i) {
    paths.push_back(dir / ("v" + std::to_string(i) + ".rar"));
    write_file(paths.back(), volumes[i].bytes);
  }
  auto s = TRY(storage::open_volume_list(paths, storage::Access::Look));
  auto reader = storage::new_reader(*s);
  rar::RarHeaders state;
  uint64_t start = 0;
  for (size_t i = 0; i < volumes.size(); ++i) {
    const uint64_t length = volumes[i].bytes.size();
    TRY(rar::parse_headers(reader, i, start, length, volumes[i].readable.value_or(length), password, state));
    start += length;
  }
  return state;
}

Result<rar::RarHeaders> walk_files(const std::vector<std::string>& names,
                                   const std::optional<std::string>& password = {}) {
  std::vector<Volume> volumes;
  for (const auto& n : names) volumes.push_back({read_file(fixture(n)), std::nullopt});
  return walk(volumes, password);
}

// The bytes an entry's positions point at in the set.
std::string data_of(const rar::RarEntry& e, const std::string& set) {
  if (e.data_pos > set.size() || e.packed_size > set.size() - e.data_pos) return "(past the end)";
  return set.substr(e.data_pos, e.packed_size);
}

enum class Kind { File, Folder, Link };
Kind kind_of(const rar::RarEntry& e) { return e.directory ? Kind::Folder : e.unix_symlink ? Kind::Link : Kind::File; }

struct Listed {
  const char* name;
  Kind kind;
  uint64_t size;
  uint64_t packed;
  uint32_t crc;
  uint32_t mtime;
  uint32_t attributes;
  bool unix_host = true;
};

// What unrar lists (and make_rar4.py checks): name, type, size, packed size,
// CRC-32, mtime and attributes.
void expect_listed(const rar::RarHeaders& h, const std::vector<Listed>& want, const std::string& set) {
  ASSERT_EQ(h.entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const rar::RarEntry& e = h.entries[i];
    const Listed& w = want[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(e.name, w.name);
    EXPECT_EQ(kind_of(e), w.kind);
    EXPECT_EQ(e.unpacked_size, w.size);
    EXPECT_EQ(e.packed_size, w.packed);
    EXPECT_EQ(e.crc, w.crc);
    EXPECT_EQ(e.mtime, w.mtime);
    EXPECT_EQ(e.attributes, w.attributes);
    EXPECT_EQ(e.unix_host, w.unix_host);
    EXPECT_FALSE(e.rar5);
    EXPECT_TRUE(e.stored);
    EXPECT_TRUE(e.known_version);
    EXPECT_EQ(e.dictionary, 0u);
    EXPECT_EQ(e.link_kind, 0u);
    EXPECT_FALSE(e.link_target);
    EXPECT_FALSE(e.password_check);
    // The header ends where the data starts, and the data there is the file's.
    EXPECT_EQ(e.data_pos - e.header_pos, e.header.size());
    EXPECT_EQ(set.substr(e.header_pos, e.header.size()), bytes_text(e.header));
    if (!e.split_after && !e.split_before) {
      const std::string data = data_of(e, set);
      EXPECT_EQ(crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())), w.crc);
    }
  }
}

// ---- The fixtures ----

// The committed fixtures are what the script writes, and the script fails
// unless unrar lists each as written and tests it clean; unrar tests the
// committed files here too.
TEST(Rar4, FixturesAreWhatTheScriptWritesAndUnrarTests) {
  NEED_TOOLS("python3", "unrar");
  if (run("python3 -c 'import cryptography'").status != 0) {
    if (in_ci()) GTEST_FAIL() << "python3-cryptography is missing";
    GTEST_SKIP() << "python3-cryptography is missing";
  }
  TempDir out;
  auto made = run("python3 " + sh_quote(fixture("make_rar4.py").string()) + " " + sh_quote(out.path().string()));
  ASSERT_EQ(made.status, 0) << made.output;
  for (const char* name : {"plain.rar", "solid.rar", "vol.part1.rar", "vol.part2.rar", "enc.rar"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(read_file(out / name) == read_file(fixture(name)));
    if (std::string_view(name) == "vol.part2.rar") continue;  // tested from the first volume
    auto r = run("unrar t -pkestrune " + sh_quote(fixture(name).string()));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("All OK"), std::string::npos) << r.output;
  }
}

constexpr uint32_t T1 = 1615734566;  // 2021-03-14 15:09:26
constexpr uint32_t T2 = 1577836798;  // 2019-12-31 23:59:58
constexpr uint32_t T3 = 946684800;   // 2000-01-01 00:00:00

TEST(Rar4, PlainArchiveListsAsUnrarDoes) {
  auto h = walk_files({"plain.rar"});
  ASSERT_TRUE(h) << display(h.error());
  expect_listed(*h,
                {
                    {"hello.txt", Kind::File, 13, 13, 0xD8E27271, T1 + 1, 0100644},
                    {"dir", Kind::Folder, 0, 0, 0, T2, 040755},
                    {"dir\\nested.bin", Kind::File, 768, 768, 0xB0C0DF2A, T2, 0100600},
                    {"Grüße ✓ ☃.txt", Kind::File, 8, 8, 0x7FB6D67F, T3, 0100644},
                    {"Привет.txt", Kind::File, 9, 9, 0xA0C54FC6, T3, 0100644},
                    {"link", Kind::Link, 9, 9, 0x1260CEBB, T1, 0120777},
                    {"empty", Kind::File, 0, 0, 0, T1, 0100644},
                    {"win.txt", Kind::File, 14, 14, 0x0C1B099A, T1, 0x20, false},
                    {"big.bin", Kind::File, 768, 768, 0xB0C0DF2A, T3, 0100644},
                },
                read_file(fixture("plain.rar")));
  EXPECT_TRUE(h->rar4);
  EXPECT_FALSE(h->solid);
  EXPECT_FALSE(h->more_volumes);
  EXPECT_EQ(h->encrypted_headers, false);
  EXPECT_FALSE(h->password_proven);
  // The main header, the comment's service block and the end block, each
  // where it lies.
  ASSERT_EQ(h->blocks.size(), 3u);
  const std::string set = read_file(fixture("plain.rar"));
  const uint8_t types[] = {0x73, 0x7A, 0x7B};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(h->blocks[i].bytes.at(2), types[i]);
    EXPECT_EQ(set.substr(h->blocks[i].position, h->blocks[i].bytes.size()), bytes_text(h->blocks[i].bytes));
  }
  EXPECT_EQ(h->blocks[0].position, 7u);
  EXPECT_EQ(h->blocks[2].position + 7, set.size());
}

TEST(Rar4, ExtendedTimesAreExactToAHundredNanoseconds) {
  auto h = walk_files({"plain.rar"});
  ASSERT_TRUE(h) << display(h.error());
  // unrar: mtime 15:09:27,123456700; ctime 23:59:58,000004200; atime 00:00:00.
  EXPECT_EQ(h->entries.at(0).mtime_nsec, 123456700u);
  rar::Rar4Times t = rar::rar4_times(h->entries.at(0).header);
  EXPECT_EQ(t.mtime, (Time{T1 + 1, 123456700}));
  EXPECT_EQ(t.ctime, (Time{T2, 4200}));
  EXPECT_EQ(t.atime, (Time{T3, 0}));
  // Without the record: the DOS time alone.
  t = rar::rar4_times(h->entries.at(1).header);
  EXPECT_EQ(t.mtime, (Time{T2, 0}));
  EXPECT_FALSE(t.ctime);
  EXPECT_FALSE(t.atime);
  // A record cut off by the header's end keeps what it held in full: the
  // modification time's three bytes are the last ones here.
  std::vector<uint8_t> cut = h->entries.at(0).header;
  const size_t record = cut.size() - (2 + 3 + 7 + 7);
  cut.resize(record + 2 + 3 + 4);
  t = rar::rar4_times(cut);
  EXPECT_EQ(t.mtime, (Time{T1 + 1, 123456700}));
  EXPECT_FALSE(t.ctime);
}

TEST(Rar4, SolidArchive) {
  auto h = walk_files({"solid.rar"});
  ASSERT_TRUE(h) << display(h.error());
  EXPECT_TRUE(h->solid);
  expect_listed(
      *h, {{"a.txt", Kind::File, 6, 6, 0xC74AB32A, T1, 0100644}, {"b.txt", Kind::File, 7, 7, 0x060FC07E, T1, 0100644}},
      read_file(fixture("solid.rar")));
  EXPECT_FALSE(h->entries[0].solid);
  EXPECT_TRUE(h->entries[1].solid);
}

TEST(Rar4, VolumePairWithAFileAcrossBoth) {
  auto first = walk_files({"vol.part1.rar"});
  ASSERT_TRUE(first) << display(first.error());
  EXPECT_TRUE(first->more_volumes);

  auto h = walk_files({"vol.part1.rar", "vol.part2.rar"});
  ASSERT_TRUE(h) << display(h.error());
  EXPECT_FALSE(h->more_volumes);
  const std::string set = read_file(fixture("vol.part1.rar")) + read_file(fixture("vol.part2.rar"));
  // unrar lists the first part's Pack-CRC32 and the last part's whole-file CRC.
  expect_listed(*h,
                {
                    {"one.txt", Kind::File, 20, 20, 0xA16400F5, T1, 0100644},
                    {"big.bin", Kind::File, 3000, 1800, 0xEFBBE12A, T2, 0100644},
                    {"big.bin", Kind::File, 3000, 1200, 0x57081DF1, T2, 0100644},
                    {"two.txt", Kind::File, 21, 21, 0xF419C6EE, T3, 0100644},
                },
                set);
  const auto& e = h->entries;
  EXPECT_EQ((std::vector<size_t>{e[0].volume, e[1].volume, e[2].volume, e[3].volume}),
            (std::vector<size_t>{0, 0, 1, 1}));
  EXPECT_TRUE(e[1].split_after && !e[1].split_before);
  EXPECT_TRUE(e[2].split_before && !e[2].split_after);
  // Positions are in the set: the two parts joined are the file.
  const std::string whole = data_of(e[1], set) + data_of(e[2], set);
  EXPECT_EQ(crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(whole.data()), whole.size())), 0x57081DF1u);
  const std::string part = data_of(e[1], set);
  EXPECT_EQ(crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size())), 0xEFBBE12Au);
  EXPECT_GE(e[2].header_pos, read_file(fixture("vol.part1.rar")).size());
}

TEST(Rar4, EncryptedHeadersWithoutAPasswordNeedOne) {
  auto h = walk_files({"enc.rar"});
  ASSERT_FALSE(h);
  EXPECT_TRUE(holds<PasswordNeeded>(h.error())) << debug(h.error());
}

// enc.rar: the main header in the clear, then every block behind its salt,
// the file's data encrypted with a salt of its own.
TEST(Rar4, EncryptedHeadersDecryptWithThePassword) {
  auto h = walk_files({"enc.rar"}, "kestrune");
  ASSERT_TRUE(h) << display(h.error());
  EXPECT_EQ(h->encrypted_headers, true);
  EXPECT_TRUE(h->password_proven);
  const std::string set = read_file(fixture("enc.rar"));
  ASSERT_EQ(h->entries.size(), 1u);
  const rar::RarEntry& e = h->entries[0];
  EXPECT_EQ(e.name, "secret.txt");
  EXPECT_TRUE(e.encrypted);
  EXPECT_EQ(e.unpacked_size, 27u);
  EXPECT_EQ(e.packed_size, 32u);
  EXPECT_EQ(e.crc, 0x60BE73D0u);
  EXPECT_EQ(e.mtime, T1);
  // The header lies behind its 8-byte salt, padded to 16 bytes; the data
  // follows the padding.
  EXPECT_EQ(e.header.size(), 50u);
  EXPECT_EQ(e.header_pos, 7u + 13u);
  EXPECT_EQ(e.data_pos, e.header_pos + 8 + 64);
  // The data there is the file: decrypted with the salt the header ends
  // with, its first 27 bytes have the header's CRC.
  std::vector<uint8_t> data(set.begin() + static_cast<long>(e.data_pos),
                            set.begin() + static_cast<long>(e.data_pos + e.packed_size));
  rar::crypt::Rar4Salt salt;
  std::copy(e.header.end() - 8, e.header.end(), salt.begin());
  const auto key = rar::crypt::derive_key_rar4(rar::password_utf16("kestrune"), salt);
  aes::aes128_cbc_decrypt(key.key, key.iv, data);
  EXPECT_EQ(crc32_update(0, std::span(data).first(27)), 0x60BE73D0u);
  EXPECT_EQ(std::string(data.begin(), data.begin() + 27), "encrypted headers and data\n");
  // The main header, the comment and the end block, decrypted, at their salts.
  ASSERT_EQ(h->blocks.size(), 3u);
  EXPECT_EQ(h->blocks[0].position, 7u);
  EXPECT_EQ(h->blocks[1].bytes.at(2), 0x7A);
  EXPECT_EQ(h->blocks[1].position, e.data_pos + 32);
  EXPECT_EQ(std::vector<uint8_t>(h->blocks[2].bytes.begin() + 2, h->blocks[2].bytes.end()),
            (std::vector<uint8_t>{0x7B, 0x00, 0x40, 0x07, 0x00}));
  EXPECT_EQ(h->blocks[2].position + 8 + 16, set.size());
  // One derivation per salt, kept for the set.
  EXPECT_EQ(h->rar4_keys.size(), 3u);
}

TEST(Rar4, EncryptedHeadersAndAWrongPassword) {
  auto h = walk_files({"enc.rar"}, "wrong");
  ASSERT_FALSE(h);
  EXPECT_TRUE(holds<WrongPassword>(h.error())) << debug(h.error());
}

// Flipping a byte of the last 16 encrypted bytes of a block's header leaves
// its size readable and breaks its CRC: before any block has proven the
// password that is a wrong password, after one it is damage.
TEST(Rar4, AnEncryptedBlockThatFailsItsCrc) {
  auto good = walk_files({"enc.rar"}, "kestrune");
  ASSERT_TRUE(good) << display(good.error());
  const std::string set = read_file(fixture("enc.rar"));
  const uint64_t file_at = good->entries.at(0).header_pos, comment_at = good->blocks.at(1).position;
  struct Row {
    const char* what;
    uint64_t at;  // a byte to flip
    bool wrong_password;
  };
  const Row rows[] = {
      {"the first encrypted block", file_at + 8 + 63, true},
      {"the second encrypted block", comment_at + 8 + 47, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string bad = set;
    bad[r.at] = static_cast<char>(bad[r.at] ^ 0x20);
    auto h = walk({{bad, std::nullopt}}, "kestrune");
    ASSERT_FALSE(h);
    if (r.wrong_password) {
      EXPECT_TRUE(holds<WrongPassword>(h.error())) << debug(h.error());
    } else {
      EXPECT_EQ(display(h.error()), "a header fails its checksum");
    }
  }
}

// A volume whose headers are encrypted where the first's are not, or the
// other way round, belongs to another set.
TEST(Rar4, HeaderEncryptionDifferingFromTheFirstVolumeIsAMismatch) {
  struct Row {
    std::vector<std::string> files;
    const char* text;
  };
  const Row rows[] = {
      {{"vol.part1.rar", "enc.rar"}, "volume 2 has encrypted file names, and the first volume does not"},
      {{"enc.rar", "vol.part2.rar"}, "volume 2 does not have encrypted file names, and the first volume does"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto h = walk_files(r.files, "kestrune");
    ASSERT_FALSE(h);
    const rar::Mismatch* m = find<rar::Mismatch>(h.error());
    ASSERT_NE(m, nullptr) << debug(h.error());
    EXPECT_EQ(m->volume, 1u);
    EXPECT_EQ(display(h.error()), r.text);
  }
}

// ---- Cut volumes ----

// Every prefix of a volume that claims to be whole fails as cut, or as no
// RAR volume at all when even the signature is missing; held as the readable
// part of the whole volume, it ends quietly or, inside a header, as cut.
TEST(Rar4, EveryPrefixFailsCleanly) {
  TempDir dir;
  const std::string whole = read_file(fixture("plain.rar"));
  write_file(dir / "plain.rar", whole);
  auto s = storage::open(dir / "plain.rar", storage::Access::Look);
  ASSERT_TRUE(s) << display(s.error());
  auto reader = storage::new_reader(**s);
  size_t quiet = 0, without_end = 0, inside_data = 0;
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    rar::RarHeaders state;
    // The walk reads nothing past the length it is given.
    // A whole volume that ends between blocks, after its main header, lacks
    // only its end of archive block.
    auto h = rar::parse_headers(reader, 0, 0, n, n, std::nullopt, state);
    if (n < 7) {
      ASSERT_FALSE(h);
      EXPECT_EQ(display(h.error()), "not a RAR volume (no signature at its start)");
    } else if (h) {
      // Or it ends inside a file's data: that file is cut short.
      EXPECT_EQ(state.end_missing, std::optional<size_t>(0));
      if (!state.entries.empty() && state.entries.back().cut_short) ++inside_data;
      else ++without_end;
    } else {
      EXPECT_TRUE(holds<Cut>(h.error())) << display(h.error());
    }
    rar::RarHeaders held_state;
    auto held = rar::parse_headers(reader, 0, 0, whole.size(), n, std::nullopt, held_state);
    if (n < 7) {
      ASSERT_FALSE(held);
      continue;
    }
    if (held) {
      ++quiet;
    } else {
      EXPECT_EQ(display(held.error()), "a header runs past the end of the volume");
      EXPECT_TRUE(holds<Cut>(held.error()));
    }
  }
  EXPECT_GT(quiet, 9u);         // at least at each block's end and inside each file's data
  EXPECT_EQ(without_end, 11u);  // after the main header and after each of its ten blocks
  EXPECT_GT(inside_data, 9u);
}

// ---- Forged volumes ----

struct Forged {
  const char* what;
  std::string bytes;
  std::optional<uint64_t> readable;
  const char* error;  // null: the walk succeeds
  bool cut = false;   // the error is a Cut
};

TEST(Rar4, ForgedHeadersFailCleanly) {
  const std::string f = stored({});
  const Forged rows[] = {
      {"the signature alone", SIGNATURE, std::nullopt, "the volume has no end of archive header", true},
      {"the signature alone, the rest cut off", SIGNATURE + main_header() + end_block(), 7, nullptr},
      {"a signature of another version", std::string("Rar!\x1a\x07\x02", 7) + main_header() + end_block(), std::nullopt,
       "not a RAR volume (no signature at its start)"},
      {"not an archive", std::string(64, 'x'), std::nullopt, "not a RAR volume (no signature at its start)"},
      {"a header size of 6", SIGNATURE + block(0x73, 0, std::string(6, '\0'), 6) + end_block(), std::nullopt,
       "a header has an impossible size"},
      {"a header size of 0", SIGNATURE + main_header() + block(0x74, 0x8000, std::string(40, '\0'), 0), std::nullopt,
       "a header has an impossible size"},
      {"a wrong CRC", SIGNATURE + main_header() + block(0x74, 0x8000, file_header({}).substr(7), std::nullopt, true),
       std::nullopt, "a header fails its checksum"},
      {"a file header of 31 bytes",
       SIGNATURE + main_header() + block(0x74, 0x8000, std::string(24, '\0')) + end_block(), std::nullopt,
       "a header is cut short"},
      {"a file header of 10 bytes", SIGNATURE + main_header() + block(0x74, 0x8000, std::string(3, '\0')) + end_block(),
       std::nullopt, "a header is cut short"},
      {"a 64-bit file header of 35 bytes",
       SIGNATURE + main_header() + block(0x74, 0x8100, std::string(28, '\0')) + end_block(), std::nullopt,
       "a header is cut short"},
      {"a 64-bit file header of 39 bytes",
       SIGNATURE + main_header() + block(0x74, 0x8100, std::string(32, '\0')) + end_block(), std::nullopt,
       "a header is cut short"},
      {"a service block of 10 bytes",
       SIGNATURE + main_header() + block(0x7A, 0x8000, std::string(3, '\0')) + end_block(), std::nullopt,
       "a header is cut short"},
      {"an old block with a data length but 10 bytes",
       SIGNATURE + main_header() + block(0x75, 0x8000, std::string(3, '\0')) + end_block(), std::nullopt,
       "a header is cut short"},
      {"a name of 65535 bytes", SIGNATURE + main_header() + stored({.name_size = 0xFFFF}) + end_block(), std::nullopt,
       "a header is cut short"},
      {"a name one byte past the header", SIGNATURE + main_header() + stored({.name_size = 6}) + end_block(),
       std::nullopt, "a header is cut short"},
      // A file whose data runs past the whole volume's end is a file cut short.
      {"a packed size past the volume", SIGNATURE + main_header() + stored({.packed = 0xFFFFFFFF}) + end_block(),
       std::nullopt, nullptr},
      {"a high packed size past the volume",
       SIGNATURE + main_header() + stored({.packed = (uint64_t{1} << 32) | 4, .large = true}) + end_block(),
       std::nullopt, nullptr},
      {"a high packed size that overflows",
       SIGNATURE + main_header() + stored({.packed = ~uint64_t{0}, .large = true}) + end_block(), std::nullopt,
       "a header's data runs past the end of the volume", true},
      {"data past what is held but within the volume",
       SIGNATURE + main_header() + stored({.data = std::string(100, 'd')}) + end_block(), 60, nullptr},
      {"a second main header", SIGNATURE + main_header() + main_header() + end_block(), std::nullopt,
       "the volume has a second main header"},
      {"an end block before the main header", SIGNATURE + end_block(), std::nullopt, "the volume has no main header"},
      {"an old block skipped by its data length",
       SIGNATURE + main_header() + block(0x75, 0x8000, le32(5)) + "12345" + f + end_block(), std::nullopt, nullptr},
      {"bytes after the end block are not read", SIGNATURE + main_header() + end_block() + std::string(9, '\xff'),
       std::nullopt, nullptr},
  };
  for (const Forged& row : rows) {
    SCOPED_TRACE(row.what);
    auto h = walk({{row.bytes, row.readable}});
    if (!row.error) {
      EXPECT_TRUE(h) << display(h.error());
      continue;
    }
    ASSERT_FALSE(h);
    EXPECT_EQ(display(h.error()), row.error);
    EXPECT_EQ(holds<Cut>(h.error()), row.cut);
  }
}

TEST(Rar4, SixtyFourBitSizesTakeTheirHighHalves) {
  const std::string v = SIGNATURE + main_header() +
                        stored({.name = "big", .unpacked = (uint64_t{7} << 32) | 4, .large = true}) + end_block();
  auto h = walk({{v, std::nullopt}});
  ASSERT_TRUE(h) << display(h.error());
  ASSERT_EQ(h->entries.size(), 1u);
  EXPECT_EQ(h->entries[0].name, "big");  // from offset 40
  EXPECT_EQ(h->entries[0].unpacked_size, (uint64_t{7} << 32) | 4);
  EXPECT_EQ(h->entries[0].packed_size, 4u);
  EXPECT_EQ(data_of(h->entries[0], v), "data");
}

TEST(Rar4, FileFlags) {
  struct Row {
    uint16_t flags;
    uint32_t attr;
    uint8_t host;
    bool directory, split_before, split_after, encrypted, solid, symlink;
  };
  const Row rows[] = {
      {0x00E0, 040755, 3, true, false, false, false, false, false},
      {0x00C0, 0100644, 3, false, false, false, false, false, false},  // a dictionary size, not a folder
      {0x0001, 0100644, 3, false, true, false, false, false, false},
      {0x0002, 0100644, 3, false, false, true, false, false, false},
      {0x0004, 0100644, 3, false, false, false, true, false, false},
      {0x0010, 0100644, 3, false, false, false, false, true, false},
      {0x0000, 0120777, 3, false, false, false, false, false, true},
      {0x0000, 0120777, 2, false, false, false, false, false, false},  // the same bits from Windows
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.flags);
    auto h =
        walk({{SIGNATURE + main_header() + stored({.flags = r.flags, .host = r.host, .attr = r.attr}) + end_block(),
               std::nullopt}});
    ASSERT_TRUE(h) << display(h.error());
    const rar::RarEntry& e = h->entries.at(0);
    EXPECT_EQ(e.directory, r.directory);
    EXPECT_EQ(e.split_before, r.split_before);
    EXPECT_EQ(e.split_after, r.split_after);
    EXPECT_EQ(e.encrypted, r.encrypted);
    EXPECT_EQ(e.solid, r.solid);
    EXPECT_EQ(e.unix_symlink, r.symlink);
  }
}

// ---- Names ----

TEST(Rar4, UnicodeNames) {
  struct Row {
    const char* what;
    std::string field;
    bool unicode;
    std::string name;
  };
  const std::string s = "\xc3\xa9t\xc3\xa9";  // "été" in UTF-8
  const Row rows[] = {
      {"plain UTF-8", s, false, "été"},
      {"invalid UTF-8", "a\xff", false, "a\xef\xbf\xbd"},
      {"no zero byte", s, true, "été"},
      {"a zero as the last byte", std::string("ab\0", 3), true, "ab"},
      {"only the high byte after the zero", std::string("ab\0\x01", 4), true, "ab"},
      {"a flags byte and nothing else", std::string("ab\0\x01\x00", 5), true, "ab"},
      {"units below 0x100", std::string("?\0\x00\x00\xe9\x74", 6), true, "ét"},
      {"units with the high byte", std::string("??\0\x04\x50\x1f\x40", 7), true, "Пр"},
      {"whole units, a surrogate pair", std::string("?\0\x00\xa0\x3d\xd8\x00\xde", 8), true, "\xf0\x9f\x98\x80"},
      {"an unpaired surrogate", std::string("?\0\x00\x80\x3d\xd8", 6), true, "\xef\xbf\xbd"},
      {"a whole unit cut short", std::string("?\0\x00\x80\x41", 5), true, "?"},
      {"a run from the ASCII part", std::string("abcd\0\x00\xc0\x02", 8), true, "abcd"},
      // (0xCF + 0x50) AND 0xFF is 0x1F, with the high byte 0x04: "П".
      {"a run with a correction", std::string("\xcf\xf0\0\x04\xc0\x80\x50", 7), true, "Пр"},
      {"a correction byte missing", std::string("ab\0\x04\xc0\x80", 6), true, "ab"},
      {"a run stops at the field's length", std::string("ab\0\x00\xc0\x7f", 6), true,
       std::string("ab\0\0\xc3\x80\x7f", 7)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(rar::rar4_name(std::span(reinterpret_cast<const uint8_t*>(r.field.data()), r.field.size()), r.unicode),
              r.name);
  }
}

TEST(Rar4, OnlyANameWithoutUnicodeFormThatIsNoUtf8IsInACodePage) {
  struct Row {
    std::string name;
    uint16_t flags;
    std::optional<std::string> legacy;
  };
  const Row rows[] = {
      {"caf\xe9.txt", 0, "caf\xe9.txt"},
      {"caf\xc3\xa9.txt", 0, std::nullopt},  // UTF-8, as RAR 3 on Unix wrote it
      {"plain.txt", 0, std::nullopt},
      {std::string("caf?\0\x00\x00\xe9", 8), 0x0200, std::nullopt},  // the Unicode form
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto h =
        walk({{SIGNATURE + main_header() + stored({.name = r.name, .flags = r.flags}) + end_block(), std::nullopt}});
    ASSERT_TRUE(h) << display(h.error());
    EXPECT_EQ(h->entries.at(0).legacy_name, r.legacy);
  }
}

TEST(Rar4, AVolumeWithoutEndBlockWhoseLastFileGoesOnIsFollowed) {
  // RAR 2.0 writes no end of archive block; its last file's flag says that
  // the next volume holds the rest.
  const std::string first = SIGNATURE + main_header(0x0001) + stored({.name = "a", .flags = 0x0002});
  const std::string second = SIGNATURE + main_header(0x0001) + stored({.name = "a", .flags = 0x0001});
  auto one = walk({{first, std::nullopt}});
  ASSERT_TRUE(one) << display(one.error());
  EXPECT_TRUE(one->more_volumes);
  EXPECT_FALSE(one->end_missing);
  // The last volume, whose last file ends in it, is one without its end.
  auto both = walk({{first, std::nullopt}, {second, std::nullopt}});
  ASSERT_TRUE(both) << display(both.error());
  EXPECT_EQ(both->entries.size(), 2u);
  EXPECT_FALSE(both->more_volumes);
  EXPECT_EQ(both->end_missing, std::optional<size_t>(1));
}

}  // namespace
