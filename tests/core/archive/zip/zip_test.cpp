// The ZIP reader over real archives made by zip, 7zz and Python's zipfile:
// kinds, modes, times and bytes against unzip; methods and encryption;
// ZIP64; split sets; legacy names and Unicode path fields; folders marked by
// attributes; overlapping entries; the end-record checks of opening.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <sstream>

#include "core/archive/io/storage.hpp"
#include "core/archive/zip/write.hpp"
#include "core/archive/zip/zip.hpp"
#include "core/engine/open.hpp"
#include "core/fs/platform.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using namespace testing_support;
using archive::NameEncoding;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new Env);

std::string q(const fs::path& p) { return sh_quote(p.string()); }

void sh(const std::string& cmd) {
  auto r = run(cmd);
  ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
}

Result<zip::Opened> open_one(const fs::path& p, std::optional<std::string> password = std::nullopt,
                             std::optional<NameEncoding> enc = std::nullopt) {
  auto s = TRY(storage::open_volume_list({p}, false));
  return zip::open_zip(s, nullptr, std::move(password), enc);
}

// Every byte the pass hands over for the unit's entry (at most `limit`)
// into `out`, those before a failure too.
Result<void> decode_into(const zip::Opened& z, const archive::Unit& unit, std::string& out, size_t limit = SIZE_MAX) {
  auto pass = TRY(z.reader->start_pass(1));
  return pass->run(unit, [&](const archive::UnitEntry&, stream::ByteReader& r) -> Result<void> {
    std::vector<uint8_t> buf(65536);
    while (out.size() < limit) {
      size_t n = TRY(r.read(buf));
      if (!n) break;
      out.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    return {};
  });
}

Result<std::string> decode(const zip::Opened& z, const archive::Unit& unit, size_t limit = SIZE_MAX) {
  std::string out;
  TRY(decode_into(z, unit, out, limit));
  return out;
}

std::optional<archive::Unit> unit_named(const zip::Opened& z, const std::string& path) {
  for (const auto& u : z.units.units())
    if (u.entries.front().path == path) return u;
  return std::nullopt;
}

std::string perms(const archive::UnitEntry& e) {
  std::string s = e.kind == archive::EntryKind::Folder ? "d" : e.kind == archive::EntryKind::Link ? "l" : "-";
  uint32_t m = e.mode.value_or(0);
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (m & (0400u >> i)) ? rwx[i] : '-';
  return s;
}

std::string stamp(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d.%H%M%S", &tm);
  return buf;
}

// The ZIPs of tests/fixtures/zip_headers/make_zip_headers.py, written into `dir`.
void make_header_fixtures(const fs::path& dir) {
  const char* source = std::getenv("KESTRUNE_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "KESTRUNE_SOURCE_DIR names the source folder";
  sh("python3 " + q(fs::path(source) / "tests/fixtures/zip_headers/make_zip_headers.py") + " " + q(dir));
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string text_bytes(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of a compressible file\n";
  s.resize(n);
  return s;
}

TEST(Zip, TreeMatchesUnzip) {
  NEED_TOOLS("zip", "unzip");
  TempDir dir;
  fs::path t = dir / "tree";
  fs::create_directories(t / "sub" / "deep");
  fs::create_directories(t / "empty");
  write_file(t / "a.txt", "hello\n");
  write_file(t / "sub" / "b.bin", random_bytes(100000, 1));
  write_file(t / "sub" / "deep" / "c.txt", text_bytes(50000));
  fs::create_symlink("a.txt", t / "link");
  chmod((t / "sub" / "b.bin").c_str(), 0640);
  chmod((t / "a.txt").c_str(), 0755);
  sh("cd " + q(t) +
     " && TZ=UTC touch -h -d '2023-05-06 07:08:10' a.txt link sub/b.bin sub/deep/c.txt && TZ=UTC touch -d "
     "'2022-01-02 03:04:06' sub sub/deep empty && TZ=UTC zip -q -y -r ../t.zip .");
  auto info = run("TZ=UTC unzip -Z -T " + q(dir / "t.zip"));
  ASSERT_EQ(info.status, 0) << info.output;
  auto z = open_one(dir / "t.zip");
  ASSERT_TRUE(z) << display(z.error());
  EXPECT_EQ(archive::kind_name(z->kind), "zip");
  EXPECT_FALSE(z->reader->name_encoding());
  EXPECT_FALSE(z->reader->no_release_reason());
  EXPECT_FALSE(z->reader->in_place_refusal());
  std::istringstream lines(info.output);
  std::string line;
  size_t checked = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string perm, ver, os, size, type, method, time, name;
    if (!(f >> perm >> ver >> os >> size >> type >> method >> time >> name) || perm.size() != 10) continue;
    std::string path = name;
    if (!path.empty() && path.back() == '/') path.pop_back();
    const std::optional<archive::Unit> u = unit_named(*z, path);
    ASSERT_TRUE(u) << name;
    const auto& e = u->entries.front();
    EXPECT_EQ(perms(e), perm) << name;
    ASSERT_TRUE(e.mtime) << name;
    EXPECT_EQ(stamp(e.mtime->sec), time) << name;
    if (e.kind != archive::EntryKind::Folder) {
      EXPECT_EQ(std::to_string(e.size), size) << name;
    }
    auto bytes = decode(*z, *u);
    ASSERT_TRUE(bytes) << name << ": " << display(bytes.error());
    auto expected = run("unzip -p " + q(dir / "t.zip") + " " + sh_quote(name));
    if (e.kind != archive::EntryKind::Folder) {
      EXPECT_EQ(*bytes, expected.output) << name;
    }
    if (e.kind == archive::EntryKind::Link) {
      EXPECT_EQ(*bytes, "a.txt");
    }
    ++checked;
  }
  EXPECT_EQ(checked, z->units.size());
  EXPECT_EQ(checked, 7u);  // a.txt link sub/ sub/b.bin sub/deep/ sub/deep/c.txt empty/
  ASSERT_TRUE(unit_named(*z, "empty"));
  EXPECT_EQ(unit_named(*z, "empty")->entries.front().kind, archive::EntryKind::Folder);
  EXPECT_EQ(unit_named(*z, "link")->entries.front().kind, archive::EntryKind::Link);
  // Stored or deflate entries are handed to the engine directly, with their CRC.
  const std::optional<archive::Unit> c = unit_named(*z, "sub/deep/c.txt");
  auto direct = z->reader->direct_data(*c);
  ASSERT_TRUE(direct && *direct);
  auto checked_data = std::get<archive::Checked>(**direct);
  EXPECT_EQ(checked_data.method, archive::DataMethod::Deflate);
  EXPECT_EQ(z->reader->entry_check(*c), archive::EntryCheck::EarlyEndIsDamage);
  archive::Unit beyond;
  beyond.index = 99;
  EXPECT_EQ(z->reader->entry_check(beyond), archive::EntryCheck::NeverDamage);
  EXPECT_FALSE(z->reader->direct_data(beyond));
}

// An entry is one fixed record, its name held once: the unit table takes a
// path that is the stored name as a view of the archive's own bytes, and
// keeps a copy only of a path that differs from its name.
TEST(Zip, EntriesAreFixedRecordsSharingTheirNames) {
  NEED_TOOLS("python3");
  EXPECT_LE(sizeof(zip::Entry), 88u);
  TempDir dir;
  sh("cd " + q(dir.path()) +
     " && python3 -c \"import zipfile; z = zipfile.ZipFile('n.zip', 'w'); z.writestr('docs/plain.txt', 'a'); "
     "z.writestr('./docs/dotted.txt', 'b'); z.close()\"");
  auto s = storage::open_volume_list({dir / "n.zip"}, false);
  ASSERT_TRUE(s) << display(s.error());
  const zip::ReadAt read = zip::storage_read_at(**s);
  auto a = zip::read_archive(read, (*s)->length(), zip::IndexMode::Strict);
  ASSERT_TRUE(a) << display(a.error());
  auto archive = std::make_shared<zip::Archive>(std::move(*a));
  ASSERT_TRUE(zip::read_central_directory(*archive, read));
  auto parts = zip::open_reader(archive::Kind::Zip, *s, nullptr, archive, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt);
  ASSERT_TRUE(parts) << display(parts.error());
  ASSERT_EQ(parts->units.size(), 2u);
  EXPECT_EQ(parts->units.entry(0, 0).path, "docs/plain.txt");
  EXPECT_EQ(parts->units.entry(0, 0).path.data(), archive->entries[0].raw_name().data());
  EXPECT_EQ(parts->units.entry(1, 0).path, "docs/dotted.txt");
  EXPECT_EQ(archive->entries[1].raw_name(), "./docs/dotted.txt");
  // The table holds the names it takes: they outlive the index and the reader.
  archive.reset();
  parts->reader.reset();
  EXPECT_EQ(parts->units.entry(0, 0).path, "docs/plain.txt");
}

TEST(Zip, SevenZipMethodsAndEncryption) {
  NEED_TOOLS("7zz");
  TempDir dir;
  std::string data = text_bytes(150000) + random_bytes(20000, 2) + text_bytes(30000);
  write_file(dir / "data.bin", data);
  struct Method {
    const char* option;
    uint16_t id;
  } methods[] = {{"Copy", zip::METHOD_STORED},
                 {"Deflate", zip::METHOD_DEFLATE},
                 {"Deflate64", zip::METHOD_DEFLATE64},
                 {"BZip2", zip::METHOD_BZIP2},
                 {"LZMA", zip::METHOD_LZMA}};
  const char* encryptions[] = {"", "ZipCrypto", "AES128", "AES256"};
  for (const auto& m : methods) {
    for (const char* enc : encryptions) {
      std::string what = std::string(m.option) + "/" + (*enc ? enc : "plain");
      fs::path zp = dir / (std::string(m.option) + enc + ".zip");
      std::string opts = std::string("-mm=") + m.option + (*enc ? std::string(" -mem=") + enc + " -psecret" : "");
      sh("cd " + q(dir.path()) + " && 7zz a -tzip " + opts + " " + q(zp) + " data.bin >/dev/null");
      auto z = open_one(zp, std::string("secret"));
      ASSERT_TRUE(z) << what << ": " << display(z.error());
      ASSERT_EQ(z->units.size(), 1u);
      const auto& u = z->units.front();
      EXPECT_EQ(u.encrypted, *enc != 0) << what;
      auto bytes = decode(*z, u);
      ASSERT_TRUE(bytes) << what << ": " << display(bytes.error());
      EXPECT_TRUE(*bytes == data) << what;
      bool plain_method = m.id == zip::METHOD_STORED || m.id == zip::METHOD_DEFLATE;
      EXPECT_EQ(z->reader->entry_check(u),
                (!*enc && plain_method) ? archive::EntryCheck::EarlyEndIsDamage : archive::EntryCheck::NeverDamage)
          << what;
      auto direct = z->reader->direct_data(u);
      ASSERT_TRUE(direct);
      EXPECT_EQ(direct->has_value(), !*enc && plain_method) << what;
      if (!*enc) continue;
      auto none = open_one(zp);
      ASSERT_TRUE(none);
      auto needed = decode(*none, none->units.front());
      ASSERT_FALSE(needed) << what;
      EXPECT_TRUE(holds<PasswordNeeded>(needed.error())) << what << ": " << display(needed.error());
      // ZipCrypto's header check lets one wrong password in 256 through; a
      // second wrong password must then be caught.
      bool refused = false;
      for (const char* wrong : {"wrong", "Wrong2"}) {
        auto w = open_one(zp, std::string(wrong));
        ASSERT_TRUE(w);
        auto r = decode(*w, w->units.front());
        ASSERT_FALSE(r) << what;
        if (holds<WrongPassword>(r.error())) {
          refused = true;
          break;
        }
        EXPECT_EQ(std::string(enc), "ZipCrypto") << what << ": " << display(r.error());
      }
      EXPECT_TRUE(refused) << what;
    }
  }
}

TEST(Zip, DamagedDataFailsItsCheck) {
  NEED_TOOLS("7zz");
  TempDir dir;
  std::string data = random_bytes(50000, 3);
  write_file(dir / "data.bin", data);
  struct Case {
    const char* opts;
    bool hmac;
  } cases[] = {{"-mm=Copy", false}, {"-mm=Copy -mem=AES256 -psecret", true}};
  for (const auto& c : cases) {
    fs::path zp = dir / "d.zip";
    fs::remove(zp);
    sh("cd " + q(dir.path()) + " && 7zz a -tzip " + c.opts + " d.zip data.bin >/dev/null");
    std::string bytes = read_file(zp);
    size_t at = bytes.find(data.substr(20000, 64));
    if (c.hmac) at = 25000;  // inside the encrypted data
    ASSERT_NE(at, std::string::npos);
    bytes[at] ^= 0x40;
    write_file(zp, bytes);
    auto z = open_one(zp, std::string("secret"));
    ASSERT_TRUE(z) << display(z.error());
    auto r = decode(*z, z->units.front());
    ASSERT_FALSE(r) << c.opts;
    const auto* d = find<DamagedData>(r.error());
    ASSERT_TRUE(d) << display(r.error());
    EXPECT_EQ(d->fault, Fault::Checksum);
    if (c.hmac) EXPECT_NE(display(r.error()).find("authentication code"), std::string::npos);
    else EXPECT_TRUE(holds<WrongChecksum>(r.error()));
  }
}

TEST(Zip, InfoZipPasswordAndPython) {
  NEED_TOOLS("zip");
  TempDir dir;
  write_file(dir / "f.txt", text_bytes(40000));
  sh("cd " + q(dir.path()) + " && zip -q -P pw e.zip f.txt");
  auto z = open_one(dir / "e.zip", std::string("pw"));
  ASSERT_TRUE(z);
  auto r = decode(*z, z->units.front());
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(*r, text_bytes(40000));
  // zstd, xz and bzip2 entries as Python writes them (those it can).
  sh("cd " + q(dir.path()) +
     " && python3 - <<'EOF'\nimport zipfile\nd=open('f.txt','rb').read()\n"
     "with zipfile.ZipFile('p.zip','w') as z:\n"
     "  z.writestr(zipfile.ZipInfo('bz.txt'), d, zipfile.ZIP_BZIP2)\n"
     "  z.writestr(zipfile.ZipInfo('lz.txt'), d, zipfile.ZIP_LZMA)\n"
     "  z.writestr(zipfile.ZipInfo('st.txt'), d, zipfile.ZIP_STORED)\nEOF");
  auto p = open_one(dir / "p.zip");
  ASSERT_TRUE(p) << display(p.error());
  for (const auto& u : p->units.units()) {
    auto b = decode(*p, u);
    ASSERT_TRUE(b) << u.entries.front().path << ": " << display(b.error());
    EXPECT_EQ(*b, text_bytes(40000)) << u.entries.front().path;
  }
}

TEST(Zip, Zip64LargeEntryFromSparseWrites) {
  NEED_TOOLS("python3");
  TempDir dir;
  // Python's zipfile writes the entry; runs of zeros become holes, so the
  // archive is sparse and quick to make.
  sh("cd " + q(dir.path()) +
     " && python3 - <<'EOF'\nimport zipfile\n"
     "class Sparse:\n"
     "  def __init__(s,f): s.f=f\n"
     "  def write(s,b):\n"
     "    if len(b)>=65536 and b.count(0)==len(b):\n"
     "      s.f.seek(len(b),1); return len(b)\n"
     "    return s.f.write(b)\n"
     "  def __getattr__(s,n): return getattr(s.f,n)\n"
     "f=open('big.zip','wb'); w=Sparse(f)\n"
     "z=zipfile.ZipFile(w,'w',zipfile.ZIP_STORED)\n"
     "zero=bytes(1<<22)\n"
     "with z.open(zipfile.ZipInfo('big.bin'),'w',force_zip64=True) as e:\n"
     "  for i in range(1025): e.write(zero)\n"
     "z.writestr('after.txt', b'after the big one\\n')\n"
     "z.close(); f.truncate(); f.close()\nEOF");
  auto z = open_one(dir / "big.zip");
  ASSERT_TRUE(z) << display(z.error());
  ASSERT_EQ(z->units.size(), 2u);
  const auto& big = z->units[0];
  EXPECT_EQ(big.entries.front().path, "big.bin");
  EXPECT_EQ(big.entries.front().size, 1025ull << 22);
  auto direct = z->reader->direct_data(big);
  ASSERT_TRUE(direct && *direct);
  auto d = std::get<archive::Checked>(**direct);
  EXPECT_EQ(d.len, 1025ull << 22);
  EXPECT_EQ(d.method, archive::DataMethod::Stored);
  auto head = decode(*z, big, 1 << 20);
  ASSERT_TRUE(head) << display(head.error());
  EXPECT_GE(head->size(), 1u << 20);
  EXPECT_EQ(head->find_first_not_of('\0'), std::string::npos);
  const auto& after = z->units[1];
  EXPECT_GT(after.start, 0xffffffffull);
  auto tail = decode(*z, after);
  ASSERT_TRUE(tail) << display(tail.error());
  EXPECT_EQ(*tail, "after the big one\n");
  EXPECT_GT(z->data_end, 1025ull << 22);
}

TEST(Zip, MoreThan65535Entries) {
  NEED_TOOLS("python3");
  TempDir dir;
  sh("cd " + q(dir.path()) +
     " && python3 - <<'EOF'\nimport zipfile\n"
     "with zipfile.ZipFile('many.zip','w') as z:\n"
     "  for i in range(70000): z.writestr('d/%05d.txt' % i, str(i))\nEOF");
  auto z = open_one(dir / "many.zip");
  ASSERT_TRUE(z) << display(z.error());
  ASSERT_EQ(z->units.size(), 70000u);
  for (size_t i : {0u, 65535u, 65536u, 69999u}) {
    const auto& u = z->units[i];
    char name[32];
    std::snprintf(name, sizeof name, "d/%05zu.txt", i);
    EXPECT_EQ(u.entries.front().path, name);
    auto b = decode(*z, u);
    ASSERT_TRUE(b) << display(b.error());
    EXPECT_EQ(*b, std::to_string(i));
  }
}

TEST(Zip, SplitSet) {
  NEED_TOOLS("zip");
  TempDir dir;
  fs::create_directories(dir / "in");
  std::string big = random_bytes(300000, 4);
  write_file(dir / "in" / "big.bin", big);
  write_file(dir / "in" / "small.txt", "small\n");
  sh("cd " + q(dir / "in") + " && zip -q -s 64k -r ../s.zip big.bin small.txt");
  std::vector<fs::path> parts;
  for (int i = 1; fs::exists(dir / ("s.z0" + std::to_string(i))); ++i)
    parts.push_back(dir / ("s.z0" + std::to_string(i)));
  ASSERT_GE(parts.size(), 4u);
  parts.push_back(dir / "s.zip");
  auto s = storage::open(parts.front(), false);
  ASSERT_TRUE(s) << display(s.error());
  ASSERT_EQ((*s)->volumes->size(), parts.size());
  auto z = archive::open_split_zip(*s, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(z) << display(z.error());
  EXPECT_EQ(archive::kind_name(z->kind), "split-zip");
  ASSERT_EQ(z->units.size(), 2u);
  auto b = decode(*z, *unit_named(*z, "big.bin"));
  ASSERT_TRUE(b) << display(b.error());
  EXPECT_TRUE(*b == big);
  auto sm = decode(*z, *unit_named(*z, "small.txt"));
  ASSERT_TRUE(sm);
  EXPECT_EQ(*sm, "small\n");
  // The index lies in the last part, after every entry's data.
  EXPECT_LE(z->data_end, (*s)->length());
  EXPECT_GT(z->data_end, 300000u);

  // The .zip alone is the last part of a split set.
  auto alone = open_one(dir / "s.zip");
  ASSERT_FALSE(alone);
  EXPECT_EQ(
      display(alone.error()),
      text::format("{} is the last part of a split ZIP: its index points into the other parts, such as {}, which "
                   "are not next to it. Put every part in the same folder and open it again. Nothing was modified",
                   dir / "s.zip", dir / "s.z01"));

  // A missing .z02: the parts that remain are the .z01 and the .zip.
  auto two = storage::open_volume_list({parts.front(), parts.back()}, false);
  ASSERT_TRUE(two);
  auto missing = archive::open_split_zip(*two, nullptr, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(display(missing.error()),
            text::format("{} is missing: this split ZIP has {} parts. Put the missing parts next to {} and try again. "
                         "Nothing was modified",
                         dir / "s.z02", parts.size(), dir / "s.z01"));
  EXPECT_TRUE(holds<storage::MissingVolume>(missing.error()));

  // An empty part is named before anything else is read.
  write_file(dir / "s.z02", "");
  auto with_empty = storage::open_volume_list(parts, false);
  ASSERT_TRUE(with_empty);
  auto empty = archive::open_split_zip(*with_empty, nullptr, std::nullopt, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(holds<Damaged>(empty.error()));
  EXPECT_EQ(display(empty.error()), text::format("{} is empty, so this split ZIP is damaged or incomplete. Nothing was "
                                                 "modified",
                                                 dir / "s.z02"));
}

TEST(Zip, CheckPartNumber) {
  storage::VolumeTable parts = {{"/x/a.z01", 0, 10}, {"/x/a.z02", 10, 10}, {"/x/a.zip", 20, 10}};
  EXPECT_TRUE(zip::check_part_number(parts, 2));
  auto more = zip::check_part_number(parts, 4);
  ASSERT_FALSE(more);
  EXPECT_EQ(display(more.error()),
            "/x/a.z03 is missing: this split ZIP has 5 parts. Put the missing parts next to "
            "/x/a.z01 and try again. Nothing was modified");
  auto fewer = zip::check_part_number(parts, 1);
  ASSERT_FALSE(fewer);
  EXPECT_EQ(display(fewer.error()),
            "/x/a.z02 does not belong to this split ZIP, whose index says it has 2 parts. Move "
            "it away and try again. Nothing was modified");
  auto one = zip::check_part_number(parts, 0);
  ASSERT_FALSE(one);
  EXPECT_NE(display(one.error()).find("it has 1 part. Move"), std::string::npos);
}

// Writes a file holding `prefix` followed by end records with the comment.
fs::path end_records_file(const TempDir& dir, const std::string& name, const std::string& prefix,
                          const std::string& comment = "") {
  std::vector<uint8_t> out(prefix.begin(), prefix.end());
  zip::write_end_records(out, false, 0, 0, 0, 0,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(comment.data()), comment.size()));
  write_file(dir / name, std::string(out.begin(), out.end()));
  return dir / name;
}

TEST(Zip, EndRecordsDecideTheKeepReason) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string prefix, comment;
    std::optional<std::string> reason;
  } cases[] = {
      {"an end record alone", "", "", std::nullopt},
      {"an end record after other data", std::string(100, 'x'), "",
       "this ZIP's index names no entries, yet the file holds data before it, so extracting it in place would only "
       "delete it. Nothing was modified"},
  };
  for (const auto& c : cases) {
    auto z = open_one(end_records_file(dir, "e.zip", c.prefix, c.comment));
    ASSERT_TRUE(z) << c.what << ": " << display(z.error());
    EXPECT_TRUE(z->units.empty()) << c.what;
    EXPECT_EQ(z->reader->no_release_reason(), c.reason) << c.what;
    EXPECT_EQ(z->data_end, 0u) << c.what;
  }
}

TEST(Zip, IndexesInCommentsAndEntries) {
  NEED_TOOLS("zip", "python3");
  TempDir dir;
  write_file(dir / "f.txt", "content\n");
  sh("cd " + q(dir.path()) + " && zip -q inner.zip f.txt && zip -q -0 outer.zip inner.zip");
  // A ZIP stored inside an entry carries its own index: that is no doubt.
  auto outer = open_one(dir / "outer.zip");
  ASSERT_TRUE(outer) << display(outer.error());
  EXPECT_FALSE(outer->reader->no_release_reason());
  // A comment holding a second readable index (here a copy of the real
  // directory) makes the real one doubtful; so do nine end records, and a
  // last end record whose 1-byte comment the file cuts: the one before it is
  // read ('file'), yet the cut one leads to another directory ('FILE'), the
  // one read when the comment is there.
  sh("cd " + q(dir.path()) +
     " && python3 - <<'EOF'\nimport zipfile,struct\n"
     "with zipfile.ZipFile('forged.zip','w') as z: z.writestr('real.txt', b'real')\n"
     "d=open('forged.zip','rb').read(); e=d.rfind(b'PK\\x05\\x06')\n"
     "off=struct.unpack('<I',d[e+16:e+20])[0]; cd=d[off:e]\n"
     "fake=cd+struct.pack('<IHHHHIIH',0x06054b50,0,0,1,1,len(cd),e+22,0)\n"
     "open('forged.zip','wb').write(d[:e+20]+struct.pack('<H',len(fake))+fake)\n"
     "with zipfile.ZipFile('nine.zip','w') as z:\n"
     "  z.writestr('real.txt', b'real')\n"
     "  z.comment=(b'PK\\x05\\x06'+bytes(18))*8\n"
     "with zipfile.ZipFile('fake.zip','w') as z:\n"
     "  z.writestr('real.txt', b'real')\n"
     "  z.comment=b'PK\\x05\\x06'+bytes(8)+b'\\x05\\x00\\x00\\x00\\x39\\x30\\x00\\x00\\x00\\x00'\nEOF");
  make_header_fixtures(dir.path());
  for (const auto& [name, data] : {std::pair{"forged.zip", "real"},
                                   {"nine.zip", "real"},
                                   {"two-indexes-cut.zip", "data"},
                                   {"two-indexes.zip", "P"}}) {
    auto z = open_one(dir / name);
    ASSERT_TRUE(z) << name << ": " << display(z.error());
    EXPECT_EQ(z->reader->no_release_reason(), std::string(zip::MORE_THAN_ONE_INDEX)) << name;
    ASSERT_EQ(z->units.size(), 1u) << name;
    EXPECT_EQ(*decode(*z, z->units.front()), data) << name;
  }
  // An end record in the comment whose directory does not read is no index.
  auto fake = open_one(dir / "fake.zip");
  ASSERT_TRUE(fake) << display(fake.error());
  EXPECT_FALSE(fake->reader->no_release_reason());
  ASSERT_EQ(fake->units.size(), 1u);
  EXPECT_EQ(*decode(*fake, fake->units.front()), "real");
}

TEST(Zip, DataBeforeTheFirstEntry) {
  NEED_TOOLS("zip");
  TempDir dir;
  write_file(dir / "f.txt", text_bytes(5000));
  sh("cd " + q(dir.path()) +
     " && zip -q plain.zip f.txt && head -c 4096 /dev/urandom > stub && cat stub plain.zip > "
     "sfx.bin && cp sfx.bin adjusted.zip && zip -q -A adjusted.zip");
  for (const char* name : {"sfx.bin", "adjusted.zip"}) {
    auto z = open_one(dir / name);
    ASSERT_TRUE(z) << name << ": " << display(z.error());
    ASSERT_EQ(z->units.size(), 1u);
    EXPECT_EQ(z->units.front().start, 4096u) << name;
    auto b = decode(*z, z->units.front());
    ASSERT_TRUE(b) << name << ": " << display(b.error());
    EXPECT_EQ(*b, text_bytes(5000));
    EXPECT_FALSE(z->reader->no_release_reason()) << name;
  }
}

TEST(Zip, UnreadableIndexes) {
  NEED_TOOLS("zip");
  TempDir dir;
  write_file(dir / "f.txt", random_bytes(20000, 5));
  sh("cd " + q(dir.path()) +
     " && zip -q a.zip f.txt && head -c 10000 a.zip > cut.zip && head -c 20000 /dev/zero > "
     "zero.zip");
  auto cut = open_one(dir / "cut.zip");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(holds<Damaged>(cut.error()));
  ASSERT_TRUE(find<CutShort>(cut.error()));
  EXPECT_EQ(display(cut.error()),
            "this ZIP archive has no index Kestrune can read: it may be cut short, like a download that stopped early. "
            "`kestrune extract --salvage` recovers the entries that are complete without modifying it");
  auto zero = open_one(dir / "zero.zip");
  ASSERT_FALSE(zero);
  EXPECT_FALSE(holds<Damaged>(zero.error()));
  EXPECT_EQ(chain(zero.error()).front(), "this is not a ZIP archive Kestrune can read");
}

TEST(Zip, NamesAndPaths) {
  NEED_TOOLS("python3");
  TempDir dir;
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> error;  // the refusal, or none
  } cases[] = {
      {"a folder ./", "./", std::nullopt},
      {"a .. part", "a/../../evil.txt",
       "'a/../../evil.txt' would be written outside the destination folder; extraction "
       "refused"},
      {"an absolute name", "/etc/passwd",
       "'/etc/passwd' would be written outside the destination folder; extraction "
       "refused"},
      {"a drive letter", "C:/x.txt", "'C:/x.txt' would be written outside the destination folder; extraction refused"},
      {"a part of 256 bytes", "d/" + std::string(256, 'n'),
       "'d/" + std::string(256, 'n') +
           "' cannot be created at this location: the name is longer than this file system allows. The archive was "
           "not modified"},
      {"a part of 255 bytes", "d/" + std::string(255, 'n'), std::nullopt},
  };
  for (const auto& c : cases) {
    sh("cd " + q(dir.path()) + " && python3 - " + sh_quote(c.name) +
       " <<'EOF'\nimport zipfile,sys\n"
       "with zipfile.ZipFile('n.zip','w') as z: z.writestr(zipfile.ZipInfo(sys.argv[1]), b'')\nEOF");
    auto z = open_one(dir / "n.zip");
    if (!c.error) {
      ASSERT_TRUE(z) << c.what << ": " << display(z.error());
      continue;
    }
    ASSERT_FALSE(z) << c.what;
    EXPECT_EQ(display(z.error()), *c.error) << c.what;
    const auto* refused = find<NameRefused>(z.error());
    ASSERT_TRUE(refused) << c.what;
    EXPECT_FALSE(refused->value) << c.what;  // all names UTF-8: no encoding in use
  }
  sh("cd " + q(dir.path()) +
     " && python3 - <<'EOF'\nimport zipfile\n"
     "with zipfile.ZipFile('n.zip','w') as z: z.writestr(zipfile.ZipInfo('./'), b'')\nEOF");
  auto folder = open_one(dir / "n.zip");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->units.front().entries.front().path, "");
  EXPECT_EQ(folder->units.front().entries.front().kind, archive::EntryKind::Folder);
  // A name seen twice is the reader's in-place refusal, not an open error; the
  // first entry that repeats a name is the one named, whatever the names sort as.
  sh("cd " + q(dir.path()) +
     " && python3 -W ignore - <<'EOF'\nimport zipfile\n"
     "with zipfile.ZipFile('dup.zip','w') as z:\n  z.writestr('y.txt', b'0')\n  z.writestr('x.txt', b'1')\n"
     "  z.writestr('x.txt', b'2')\n  z.writestr('y.txt', b'3')\n  z.writestr('a.txt', b'4')\n"
     "  z.writestr('a.txt', b'5')\nEOF");
  auto dup = open_one(dir / "dup.zip");
  ASSERT_TRUE(dup) << display(dup.error());
  EXPECT_EQ(dup->reader->in_place_refusal(),
            std::string("'x.txt' appears more than once in the archive, so which copy is the file depends on the tool "
                        "that reads it; Kestrune does not extract it"));
}

// Files whose names are raw bytes, zipped by Info-ZIP without any UTF-8 marking.
fs::path legacy_zip(const TempDir& dir, const std::string& name, const std::vector<std::string>& hex_names) {
  fs::path src = dir / (name + ".src");
  fs::create_directories(src);
  for (const auto& h : hex_names) {
    std::string raw;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      raw.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    fs::path p = src / raw;
    fs::create_directories(p.parent_path());
    if (raw.back() == '/') fs::create_directories(p);
    else write_file(p, "data of " + h);
  }
  auto r = run("cd " + q(src) + " && LC_ALL=C zip -q -r " + q(dir / (name + ".zip")) + " .");
  EXPECT_EQ(r.status, 0) << r.output;
  return dir / (name + ".zip");
}

TEST(Zip, LegacyNameEncodings) {
  NEED_TOOLS("zip");
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> names;
    NameEncoding expected;
    std::vector<std::string> paths;
  } cases[] = {
      {"cp932",
       {"8365835883672e747874", "93fa967b8cea83748348838b835f2f", "8e9197bf2f95f18d908f912e646f63"},
       NameEncoding::Cp932,
       {"テスト.txt", "日本語フォルダ", "資料/報告書.doc"}},
      {"cp866",
       {"8fe0a8a2a5e22e747874", "84aeaae3aca5ade2eb2faee2e7f1e22e646f63"},
       NameEncoding::Cp866,
       {"Привет.txt", "Документы/отчёт.doc"}},
  };
  for (const auto& c : cases) {
    auto z = open_one(legacy_zip(dir, c.what, c.names));
    ASSERT_TRUE(z) << c.what << ": " << display(z.error());
    EXPECT_EQ(z->reader->name_encoding(), c.expected) << c.what;
    for (const auto& p : c.paths) EXPECT_TRUE(unit_named(*z, p)) << c.what << ": " << p;
    // The bytes follow the names.
    const std::optional<archive::Unit> u = unit_named(*z, c.paths.front());
    ASSERT_TRUE(u);
    EXPECT_EQ(*decode(*z, *u), "data of " + c.names.front());
  }
  // A chosen encoding wins over the scoring.
  auto chosen = open_one(dir / "cp866.zip", std::nullopt, NameEncoding::Cp1251);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->reader->name_encoding(), NameEncoding::Cp1251);
  EXPECT_FALSE(unit_named(*chosen, "Привет.txt"));
  // Names that are all UTF-8 need no encoding, even when one is asked for.
  fs::create_directories(dir / "utf8");
  write_file(dir / "utf8" / "Привет.txt", "x");
  sh("cd " + q(dir / "utf8") + " && zip -q ../utf8.zip Привет.txt");
  auto utf8 = open_one(dir / "utf8.zip", std::nullopt, NameEncoding::Cp866);
  ASSERT_TRUE(utf8);
  EXPECT_FALSE(utf8->reader->name_encoding());
  EXPECT_TRUE(unit_named(*utf8, "Привет.txt"));
}

// Entries made by hand: the fields Python and zip would not write (a folder
// attribute on a file with data, unmarked bytes, other methods, flags and
// extra fields, sizes that run into what follows).
struct HandEntry {
  std::string name;
  std::string data;  // the decoded bytes
  uint32_t attributes = 0;
  uint8_t system = 0;
  uint16_t method = 0;
  std::string packed;  // the stored bytes when the method is not 0
  uint16_t flags = 0;
  std::string extra;  // in the local header and the central record
  uint64_t more = 0;  // recorded as that many bytes longer than stored
};

void put_le(std::string& o, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) o.push_back(static_cast<char>(v >> (8 * i)));
}

std::string hand_zip(const std::vector<HandEntry>& entries) {
  std::string out, directory;
  for (const HandEntry& e : entries) {
    const std::string& stored = e.method ? e.packed : e.data;
    const uint32_t crc =
        static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
    std::string common;
    put_le(common, e.flags, 2), put_le(common, e.method, 2), put_le(common, 0, 2), put_le(common, 0x5A21, 2);
    put_le(common, crc, 4), put_le(common, stored.size() + e.more, 4), put_le(common, e.data.size(), 4);
    put_le(common, e.name.size(), 2), put_le(common, e.extra.size(), 2);
    const uint64_t offset = out.size();
    put_le(out, zip::SIG_LOCAL, 4), put_le(out, 20, 2);
    out += common + e.name + e.extra + stored;
    put_le(directory, zip::SIG_CENTRAL, 4), put_le(directory, uint64_t{e.system} << 8 | 20, 2);
    put_le(directory, 20, 2);
    directory += common;
    put_le(directory, 0, 2), put_le(directory, 0, 2), put_le(directory, 0, 2), put_le(directory, e.attributes, 4);
    put_le(directory, offset, 4);
    directory += e.name + e.extra;
  }
  const uint64_t cd = out.size();
  out += directory;
  std::vector<uint8_t> end;
  zip::write_end_records(end, false, 0, entries.size(), directory.size(), cd, {});
  out.append(end.begin(), end.end());
  return out;
}

std::string one_entry_zip(const std::string& name, const std::string& data, uint32_t attributes, uint8_t system,
                          uint16_t method = 0, const std::string& packed = "") {
  return hand_zip({{name, data, attributes, system, method, packed}});
}

// One extra field: tag, length, data.
std::string extra_field(uint16_t tag, const std::string& data) {
  std::string out;
  put_le(out, tag, 2), put_le(out, data.size(), 2);
  return out + data;
}

TEST(Zip, FolderMarkedNameUnderTheWrongEncoding) {
  TempDir dir;
  // 表 is 95 5C in Shift_JIS: its second byte is a backslash.
  write_file(dir / "m.zip", one_entry_zip("\x95\x5C", "data", 0x10, 0));
  auto as_cp932 = open_one(dir / "m.zip", std::nullopt, NameEncoding::Cp932);
  ASSERT_FALSE(as_cp932);
  EXPECT_EQ(display(as_cp932.error()),
            "'表' is marked as a folder but holds 4 bytes, and read this way its name does not end like a folder's. "
            "Read the names in another encoding with --name-encoding. The archive was not modified");
  const auto* refused = find<NameRefused>(as_cp932.error());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value, std::string("cp932"));
  // Read the default way, it ends in a backslash and is the folder it is marked as.
  auto as_default = open_one(dir / "m.zip");
  ASSERT_TRUE(as_default) << display(as_default.error());
  EXPECT_EQ(as_default->reader->name_encoding(), NameEncoding::Cp437);
  EXPECT_EQ(as_default->units.front().entries.front().kind, archive::EntryKind::Folder);
  // Unmarked and holding data: a file.
  write_file(dir / "f.zip", one_entry_zip("\x95\x5C", "data", 0x20, 0));
  auto file = open_one(dir / "f.zip");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->units.front().entries.front().kind, archive::EntryKind::File);
  write_file(dir / "r.zip", one_entry_zip("r.txt", "data", 0x01, 0));
  auto ro = open_one(dir / "r.zip");
  ASSERT_TRUE(ro);
  // The DOS time as local time (TZ is UTC here): 0x5A21 is 2025-01-01, time 0.
  ASSERT_TRUE(ro->units.front().entries.front().mtime);
  EXPECT_EQ(stamp(ro->units.front().entries.front().mtime->sec), "20250101.000000");
  // Unix attributes with setuid: the bit is dropped.
  write_file(dir / "u.zip", one_entry_zip("u.sh", "#!", (0104755u << 16), 3));
  auto u = open_one(dir / "u.zip");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->units.front().entries.front().mode, 0100755u);
}

// What an entry is made as, by its host and attributes: a Unix host's mode
// decides a folder by its type (the DOS folder bit beside it does not), the
// DOS rule stands for the other hosts, and an entry without a Unix mode gets
// none, so that it is made 0666 or 0777 less the umask; DOS read-only takes
// the write bits from that.
TEST(Zip, KindAndModeByHostAndAttributes) {
  const uint32_t mask = platform::process_umask();
  const uint32_t read_only_file = 0100000 | (0444 & ~mask), read_only_folder = 040000 | (0555 & ~mask);
  struct Case {
    std::string name, data;
    uint32_t attributes;
    uint8_t system;
    archive::EntryKind kind;
    std::optional<uint32_t> mode;
  };
  using K = archive::EntryKind;
  const Case cases[] = {
      {"empty", "", 0xFF, 3, K::File, std::nullopt},
      {"full.txt", "data", 0xFF, 3, K::File, std::nullopt},
      {"x", "", (0100644u << 16) | 0x10, 3, K::File, 0100644u},
      {"d", "", (040755u << 16) | 0x10, 3, K::Folder, 040755u},
      {"u.sh", "#!", 0104755u << 16, 3, K::File, 0100755u},
      {"dos-folder", "", 0x10, 0, K::Folder, std::nullopt},
      {"ntfs-folder", "", 0x10, 10, K::Folder, std::nullopt},
      {"named/", "", 0x10, 0, K::Folder, std::nullopt},
      {"f.txt", "data", 0x20, 0, K::File, std::nullopt},
      {"r.txt", "data", 0x01, 0, K::File, read_only_file},
      {"r/", "", 0x11, 0, K::Folder, read_only_folder},
      {"hpfs.txt", "data", 0x21, 6, K::File, read_only_file},
      {"ntfs.txt", "data", 0x21, 10, K::File, read_only_file},
      {"ntfs11.txt", "data", 0x21, 11, K::File, read_only_file},
      {"ntfs11/", "", 0x11, 11, K::Folder, read_only_folder},
      {"vfat.txt", "data", 0x21, 14, K::File, read_only_file},
      {"ntfs-writable.txt", "data", 0x20, 11, K::File, std::nullopt},
      {"ntfs-unix.txt", "data", (0100640u << 16) | 0x21, 11, K::File, 0100640u},
      {"amiga.txt", "data", 0x21, 1, K::File, std::nullopt},
      // The file type without permission bits: a Unix host's mode 0000
      // stands, another host's gives the default mode.
      {"unix-0000.txt", "data", 0100000u << 16, 3, K::File, 0100000u},
      {"mac.txt", "data", 0100000u << 16, 7, K::File, std::nullopt},
      {"mac-folder", "", 040000u << 16, 7, K::Folder, std::nullopt},
      {"mac-mode.txt", "data", 0100640u << 16, 7, K::File, 0100640u},
      {"ntfs-type.txt", "data", (0100000u << 16) | 0x21, 11, K::File, read_only_file},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "a.zip", one_entry_zip(c.name, c.data, c.attributes, c.system));
    auto opened = open_one(dir / "a.zip");
    ASSERT_TRUE(opened) << display(opened.error());
    // The table makes each unit afresh: keep it while its entry is looked at.
    const archive::Unit unit = opened->units.front();
    const auto& e = unit.entries.front();
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.mode, c.mode);
  }
}

// A local header that disagrees with its central record makes its entry
// damaged, by the field that differs, whether the header was compared as
// the archive was opened or only as the entry is decoded (a resumed run
// reads the index from its saved tail): the data is decoded by the central
// record to its end, then the entry fails. Such an entry offers no direct
// range, so no road takes it by its central CRC alone. A name or a time
// that differ do not count, nor a descriptor's sizes where the data decodes
// to the central ones.
TEST(Zip, LocalHeaderDisagreeingWithItsCentralRecord) {
  NEED_TOOLS("python3");
  TempDir dir;
  make_header_fixtures(dir.path());
  const std::string hello = [] {
    std::string s;
    for (int i = 0; i < 10; ++i) s += "hello, world\n";
    return s;
  }();
  struct Case {
    const char* name;
    std::optional<std::string> text;
    Fault fault;
    std::optional<std::string> data = std::nullopt;  // none: `hello`
    bool by_range = true;                            // false: only its decoding tells it whole
  };
  const Case cases[] = {
      {"crc", "its local header records another CRC-32 than the central directory", Fault::Checksum},
      {"csize", "its local header records another compressed size than the central directory", Fault::Decode},
      {"usize", "its local header records another uncompressed size than the central directory", Fault::Decode},
      {"method", "its local header names another compression method than the central directory", Fault::Decode},
      {"encryption", "its local header and the central directory disagree on whether it is encrypted", Fault::Decode},
      {"descriptor", "its data descriptor records another CRC-32 than the central directory", Fault::Checksum},
      {"zip64-csize", "its local header records another compressed size than the central directory", Fault::Decode},
      {"masked-crc", "its local header records another CRC-32 than the central directory", Fault::Checksum},
      {"zip64", std::nullopt, Fault::Decode},
      // Its ZIP64 field holds the one saturated size and declares room for
      // two, the NTFS field that follows giving the second.
      {"zip64-declared", std::nullopt, Fault::Decode, "fifteen bytes!\n"},
      // The data is whole by the local header's CRC, not by the central one.
      {"crc-data", "its local header records another CRC-32 than the central directory", Fault::Checksum,
       "the right password, take 4: @B|H\n"},
      // The descriptor's CRC is the central one, its sizes are not: the data
      // is decoded by the central record, 50 of its 59 bytes.
      {"descriptor-size",
       "its data descriptor records another uncompressed size (59 bytes) than the central directory (50 bytes)",
       Fault::Decode, "fifty-nine bytes, of which the index counts only f"},
      // The descriptor records 5 and 3 bytes, the central record 4 and 2, to
      // which the deflate data decodes with its CRC: the data decides. Data
      // that goes on past the central size, its CRC there the central one
      // all the same, is damaged.
      {"descriptor-sizes", std::nullopt, Fault::Decode, "hi", false},
      {"descriptor-more",
       "its data descriptor records another uncompressed size (6 bytes) than the central directory (2 bytes)",
       Fault::Decode, "hi"},
      {"descriptor-stored-more",
       "its data descriptor records another uncompressed size (59 bytes) than the central directory (50 bytes)",
       Fault::Decode, "fifty-nine bytes, of which the index counts only f"},
      {"streamed", std::nullopt, Fault::Decode},
      {"streamed-bare", std::nullopt, Fault::Decode},
      {"name", std::nullopt, Fault::Decode},
      {"time", std::nullopt, Fault::Decode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& data = c.data ? *c.data : hello;
    const fs::path path = dir / (std::string("local-") + c.name + ".zip");
    auto z = open_one(path);
    ASSERT_TRUE(z) << display(z.error());
    auto a = unit_named(*z, "a.txt");
    ASSERT_TRUE(a);
    auto direct = z->reader->direct_data(*a);
    ASSERT_TRUE(direct) << display(direct.error());
    EXPECT_EQ(direct->has_value(), !c.text && c.by_range);
    auto good = decode(*z, *unit_named(*z, "good.txt"));
    ASSERT_TRUE(good) << display(good.error());
    EXPECT_EQ(*good, "a good entry\n");

    // Opened, then decoded: every byte comes before the failure.
    std::string got;
    const Result<void> ran = decode_into(*z, *a, got);
    EXPECT_EQ(got, data);

    // The index alone, as a resumed run has it: the header is read and
    // compared as the entry is opened.
    auto bytes = std::make_shared<const std::vector<uint8_t>>([&] {
      const std::string b = read_file(path);
      return std::vector<uint8_t>(b.begin(), b.end());
    }());
    const zip::ReadAt read = zip::saved_read_at(bytes, 0);
    auto index = zip::read_archive(read, bytes->size(), zip::IndexMode::Strict);
    ASSERT_TRUE(index) << display(index.error());
    const auto entry = std::ranges::find(index->entries, std::string_view("a.txt"), &zip::Entry::raw_name);
    ASSERT_NE(entry, index->entries.end());
    ASSERT_FALSE(entry->data_start());
    auto late = zip::open_entry(*entry, read, std::nullopt, index->directory_start);
    ASSERT_TRUE(late) << display(late.error());
    std::vector<uint8_t> buf(65536);
    Result<size_t> n = size_t{0};
    size_t total = 0;
    while ((n = (*late)->read(buf)) && *n) total += *n;
    EXPECT_EQ(total, data.size());

    for (const Result<void>& outcome : {ran, n.has_value() ? Result<void>() : Result<void>(fail(n.error()))}) {
      if (!c.text) {
        EXPECT_TRUE(outcome) << display(outcome.error());
        continue;
      }
      ASSERT_FALSE(outcome);
      const DamagedData* d = find<DamagedData>(outcome.error());
      ASSERT_NE(d, nullptr) << display(outcome.error());
      EXPECT_EQ(d->fault, c.fault);
      EXPECT_EQ(display(outcome.error()), *c.text);
    }
  }
}

// A ZipCrypto check byte made from the local header's CRC where the central
// record holds another, alone or with other sizes: with the right password
// the entry decodes by the central record as far as it goes and then fails
// as damaged by the fields that differ, never as a wrong password; a
// password whose check byte fits neither record is wrong, at once.
TEST(Zip, ZipCryptoCheckByteOfALocalHeaderThatDisagrees) {
  NEED_TOOLS("python3");
  TempDir dir;
  make_header_fixtures(dir.path());
  const std::string crc_text = "its local header records another CRC-32 than the central directory";
  const std::string crc_csize_text =
      "its local header records another CRC-32 and compressed size than the central directory";
  const std::string sizes_text =
      "its local header records another CRC-32, compressed size and uncompressed size than the central directory";
  struct Case {
    const char* archive;
    const char* password;
    const std::string* text;  // none: a wrong password
    size_t decoded;           // bytes, whose CRC-32 is the local header's
  };
  const Case cases[] = {
      {"local-crypto-crc.zip", "pw", &crc_text, 33},
      {"local-crypto-crc.zip", "wrong", nullptr, 0},
      {"local-crypto-crc-csize.zip", "pw", &crc_csize_text, 33},
      {"local-crypto-crc-csize.zip", "wrong", nullptr, 0},
      // The central sizes run past the data into the first directory: the
      // deflate stream ends with its 832 bytes, short of 1,281.
      {"crypto-sizes.zip", "pw", &sizes_text, 832},
      {"crypto-sizes.zip", "wrong", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " " + c.password);
    auto z = open_one(dir / c.archive, c.password);
    ASSERT_TRUE(z) << display(z.error());
    auto a = unit_named(*z, "a.txt");
    ASSERT_TRUE(a);
    std::string got;
    const Result<void> ran = decode_into(*z, *a, got);
    EXPECT_EQ(got.size(), c.decoded);
    if (c.decoded) {
      EXPECT_EQ(::crc32(0, reinterpret_cast<const Bytef*>(got.data()), static_cast<uInt>(got.size())), 0x75e5f4d9u);
    }
    ASSERT_FALSE(ran);
    if (!c.text) {
      EXPECT_TRUE(holds<WrongPassword>(ran.error())) << display(ran.error());
      EXPECT_FALSE(holds<RecordsDisagree>(ran.error())) << display(ran.error());
      continue;
    }
    EXPECT_FALSE(holds<WrongPassword>(ran.error())) << display(ran.error());
    const DamagedData* d = find<DamagedData>(ran.error());
    ASSERT_NE(d, nullptr) << display(ran.error());
    EXPECT_EQ(d->fault, Fault::Checksum);
    EXPECT_TRUE(holds<RecordsDisagree>(ran.error()));
    EXPECT_EQ(display(ran.error()), *c.text);
  }
}

// An index that PKWARE strong encryption encrypts or signs is refused as
// unsupported, by what says so, not taken for one cut short; an empty ZIP
// is not such an index.
TEST(Zip, IndexHiddenByStrongEncryption) {
  NEED_TOOLS("python3");
  TempDir dir;
  make_header_fixtures(dir.path());
  const std::string encrypted =
      "this ZIP archive's index is encrypted with PKWARE strong encryption, which Kestrune does not decrypt. "
      "Nothing was modified";
  const std::string signed_index =
      "this ZIP archive's index is signed with PKWARE strong encryption, which Kestrune does not read. Nothing was "
      "modified";
  const std::pair<const char*, const std::string*> cases[] = {{"encrypted", &encrypted},
                                                              {"encrypted-local", &encrypted},
                                                              {"encrypted-empty", &encrypted},
                                                              {"encrypted-zip64", &encrypted},
                                                              {"signed", &signed_index}};
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("x")}) {
      auto z = open_one(dir / (std::string("index-") + name + ".zip"), password);
      ASSERT_FALSE(z);
      EXPECT_TRUE(holds<Unsupported>(z.error()));
      EXPECT_FALSE(find<CutShort>(z.error()));
      EXPECT_EQ(display(z.error()), *text);
    }
  }
  std::string empty;
  put_le(empty, zip::SIG_END, 4);
  empty += std::string(18, '\0');
  write_file(dir / "empty.zip", empty);
  auto z = open_one(dir / "empty.zip");
  ASSERT_TRUE(z) << display(z.error());
  EXPECT_EQ(z->units.size(), 0u);
}

TEST(Zip, ZstdXzAndUnsupportedMethods) {
  NEED_TOOLS("zstd", "xz");
  TempDir dir;
  std::string data = text_bytes(100000);
  write_file(dir / "d", data);
  sh("cd " + q(dir.path()) + " && zstd -q -c d > d.zst && xz -c d > d.xz");
  struct Case {
    uint16_t method;
    const char* packed;
  } cases[] = {{zip::METHOD_ZSTD, "d.zst"}, {zip::METHOD_XZ, "d.xz"}};
  for (const auto& c : cases) {
    write_file(dir / "m.zip", one_entry_zip("d.txt", data, 0, 0, c.method, read_file(dir / c.packed)));
    auto z = open_one(dir / "m.zip");
    ASSERT_TRUE(z) << display(z.error());
    EXPECT_EQ(z->reader->entry_check(z->units.front()), archive::EntryCheck::NeverDamage);
    auto b = decode(*z, z->units.front());
    ASSERT_TRUE(b) << c.method << ": " << display(b.error());
    EXPECT_TRUE(*b == data) << c.method;
  }
  write_file(dir / "m.zip", one_entry_zip("d.txt", data, 0, 0, 98, "not really PPMd"));
  auto z = open_one(dir / "m.zip");
  ASSERT_TRUE(z);
  auto b = decode(*z, z->units.front());
  ASSERT_FALSE(b);
  EXPECT_TRUE(holds<Unsupported>(b.error()));
  EXPECT_EQ(display(b.error()), "'d.txt' is compressed with PPMd (method 98), which this build does not decode");
}

// WinZip AES data as its framing lays it out: salt, verifier, data, code.
std::string aes_framed(size_t salt, const std::string& data) {
  return std::string(salt, 's') + "vv" + data + std::string(10, 'm');
}

std::string aes_field(uint8_t strength, uint16_t method) {
  std::string data;
  put_le(data, 2, 2);
  data += "AE";
  data.push_back(static_cast<char>(strength));
  put_le(data, method, 2);
  return extra_field(0x9901, data);
}

TEST(Zip, WhatNoPasswordDecodesIsRefusedBeforeOneIsAsked) {
  TempDir dir;
  std::string strong_header;  // format 2, AES-128 (0x660E), 128 bits, flags 1 (a password)
  put_le(strong_header, 2, 2), put_le(strong_header, 0x660E, 2), put_le(strong_header, 128, 2);
  put_le(strong_header, 1, 2);
  struct Case {
    const char* what;
    HandEntry entry;
    std::string error;
  } cases[] = {
      {"AES over PPMd",
       {"b.txt", "hello", 0, 0, zip::METHOD_AES, aes_framed(16, "not really PPMd"), 1, aes_field(3, 98)},
       "'b.txt' is compressed with PPMd (method 98), which this build does not decode"},
      {"PKWARE strong encryption",
       {"b.txt", "hello", 0, 0, zip::METHOD_DEFLATE, std::string(40, 'x'), 0x41, extra_field(0x0017, strong_header)},
       "'b.txt' uses PKWARE strong encryption, which Kestrune does not decrypt"},
      {"an unknown AES strength",
       {"b.txt", "hello", 0, 0, zip::METHOD_AES, aes_framed(16, "hello"), 1, aes_field(4, 0)},
       "'b.txt' uses an unknown AES strength (4)"},
      {"Shrink",
       {"b.txt", "hello", 0, 0, 1, "shrunk"},
       "'b.txt' is compressed with Shrink (method 1), which this build does not decode"},
      {"Reduce",
       {"b.txt", "hello", 0, 0, 4, "reduced"},
       "'b.txt' is compressed with Reduce (method 4), which this build does not decode"},
      {"Implode",
       {"b.txt", "hello", 0, 0, 6, "imploded"},
       "'b.txt' is compressed with Implode (method 6), which this build does not decode"},
      {"PKWARE DCL Implode",
       {"b.txt", "hello", 0, 0, 10, "imploded"},
       "'b.txt' is compressed with PKWARE Imploding (method 10), which this build does not decode"},
      {"an unknown method",
       {"b.txt", "hello", 0, 0, 77, "packed"},
       "'b.txt' is compressed with an unknown method (method 77), which this build does not decode"},
  };
  for (const auto& c : cases) {
    write_file(dir / "u.zip", hand_zip({{"a.txt", "plain"}, c.entry}));
    for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("x")}) {
      auto z = open_one(dir / "u.zip", password);
      ASSERT_TRUE(z) << c.what << ": " << display(z.error());
      ASSERT_EQ(z->units.size(), 2u) << c.what;
      // The same words refuse the extraction before anything is written.
      EXPECT_EQ(z->reader->in_place_refusal(), c.error) << c.what;
      EXPECT_EQ(z->units[1].encrypted, c.entry.flags != 0) << c.what;
      auto b = decode(*z, z->units[1]);
      ASSERT_FALSE(b) << c.what;
      EXPECT_TRUE(holds<Unsupported>(b.error())) << c.what << (password ? " with" : " without") << " a password";
      EXPECT_EQ(display(b.error()), c.error) << c.what;
      EXPECT_EQ(*decode(*z, z->units[0]), "plain") << c.what;
    }
  }
}

// An AES field on an entry that is not AES-encrypted: its CRC is still
// checked, and the field does not replace the entry's own method.
TEST(Zip, AnAesFieldOutsideEncryptionChangesNothing) {
  TempDir dir;
  const std::string text = "hello, hello, hello, hello";
  const std::string deflated = zlib_deflated(text);
  std::string damaged = text;
  damaged[4] = 'p';
  struct Case {
    const char* what;
    HandEntry entry;
    bool damage;  // a byte of its stored data changed after its CRC was taken
  } cases[] = {
      {"stored, AE-2 field", {"b.txt", text, 0, 0, 0, "", 0, aes_field(3, 0)}, true},
      {"AES method, not marked encrypted", {"b.txt", text, 0, 0, zip::METHOD_AES, damaged, 0, aes_field(3, 0)}, false},
      {"deflated, AE-2 field naming stored",
       {"b.txt", text, 0, 0, zip::METHOD_DEFLATE, deflated, 0, aes_field(3, 0)},
       false},
  };
  for (const auto& c : cases) {
    std::string bytes = hand_zip({{"a.txt", "plain"}, c.entry});
    if (c.damage) {
      const size_t at = bytes.find(text);
      ASSERT_NE(at, std::string::npos) << c.what;
      bytes[at + 4] = 'p';
    }
    write_file(dir / "u.zip", bytes);
    auto z = open_one(dir / "u.zip");
    ASSERT_TRUE(z) << c.what << ": " << display(z.error());
    auto b = decode(*z, z->units[1]);
    if (c.entry.method == zip::METHOD_DEFLATE) {
      ASSERT_TRUE(b) << c.what << ": " << display(b.error());
      EXPECT_EQ(*b, text) << c.what;
      continue;
    }
    ASSERT_FALSE(b) << c.what << " gave " << *b;
    EXPECT_TRUE(holds<WrongChecksum>(b.error())) << c.what << ": " << display(b.error());
  }
}

TEST(Zip, OverlappingEntriesAreRefused) {
  TempDir dir;
  struct Case {
    const char* what;
    uint64_t first_more, second_more;  // bytes recorded past what is stored
  } cases[] = {
      {"the first entry's data runs over the second's local header", 40, 0},
      {"the last entry's data runs into the central directory", 0, 10},
  };
  for (const auto& c : cases) {
    write_file(dir / "o.zip", hand_zip({{"a.txt", "first entry's data", 0, 0, 0, "", 0, "", c.first_more},
                                        {"b.txt", "second entry's data", 0, 0, 0, "", 0, "", c.second_more}}));
    auto z = open_one(dir / "o.zip");
    ASSERT_FALSE(z) << c.what;
    EXPECT_EQ(display(z.error()), "entries in this archive overlap, which in-place extraction cannot handle safely")
        << c.what;
  }
  // Side by side, the same entries are read.
  write_file(dir / "o.zip", hand_zip({{"a.txt", "first entry's data"}, {"b.txt", "second entry's data"}}));
  auto z = open_one(dir / "o.zip");
  ASSERT_TRUE(z) << display(z.error());
  EXPECT_EQ(*decode(*z, z->units[1]), "second entry's data");
}

TEST(Zip, UnicodePathFieldReplacesTheName) {
  TempDir dir;
  const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2.txt";  // Привет.txt in windows-1251
  auto crc_of = [](const std::string& s) {
    return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
  };
  auto field = [](uint8_t version, uint32_t crc, const std::string& name) {
    std::string data(1, static_cast<char>(version));
    put_le(data, crc, 4);
    return extra_field(0x7075, data + name);
  };
  struct Case {
    const char* what;
    std::string stored;
    std::string extra;
    bool replaced;
  } cases[] = {
      {"legacy bytes", cp1251, field(1, crc_of(cp1251), "Привет.txt"), true},
      {"bytes a code page could not hold", "???.txt", field(1, crc_of("???.txt"), "日本語.txt"), true},
      {"the CRC-32 of another name", cp1251, field(1, crc_of("old.txt"), "Привет.txt"), false},
      {"another version", cp1251, field(2, crc_of(cp1251), "Привет.txt"), false},
      {"no name in the field", cp1251, field(1, crc_of(cp1251), ""), false},
      {"a name that is not UTF-8", cp1251, field(1, crc_of(cp1251), "\xFF.txt"), false},
  };
  for (const auto& c : cases) {
    HandEntry e{c.stored, "data"};
    write_file(dir / "plain.zip", hand_zip({e}));
    e.extra = c.extra;
    write_file(dir / "u.zip", hand_zip({e}));
    auto plain = open_one(dir / "plain.zip");
    auto z = open_one(dir / "u.zip");
    ASSERT_TRUE(plain && z) << c.what;
    const std::string path = z->units.front().entries.front().path;
    if (c.replaced) {
      EXPECT_TRUE(path == "Привет.txt" || path == "日本語.txt") << c.what << ": " << path;
      EXPECT_FALSE(z->reader->name_encoding()) << c.what << ": no name is read in a code page";
    } else {
      EXPECT_EQ(path, plain->units.front().entries.front().path) << c.what;
    }
    EXPECT_EQ(*decode(*z, z->units.front()), "data") << c.what;
  }
  // Two names a code page cannot tell apart stay apart, and one field that
  // does not vouch for its name leaves the rest alone.
  write_file(dir / "two.zip", hand_zip({{"??.txt", "1", 0, 0, 0, "", 0, field(1, crc_of("??.txt"), "日本.txt")},
                                        {"??.txt", "2", 0, 0, 0, "", 0, field(1, crc_of("??.txt"), "中国.txt")},
                                        {"x.txt", "3", 0, 0, 0, "", 0, field(1, 0, "y.txt")}}));
  auto two = open_one(dir / "two.zip");
  ASSERT_TRUE(two) << display(two.error());
  EXPECT_FALSE(two->reader->in_place_refusal());
  std::vector<std::string> paths;
  for (const auto& u : two->units.units()) paths.push_back(u.entries.front().path);
  EXPECT_EQ(paths, (std::vector<std::string>{"日本.txt", "中国.txt", "x.txt"}));
}

TEST(Zip, FolderMarkedByItsAttributesAlone) {
  TempDir dir;
  struct Case {
    const char* what;
    HandEntry entry;
    archive::EntryKind kind;
  } cases[] = {
      {"the DOS folder attribute", {"def", "", 0x10, 0}, archive::EntryKind::Folder},
      {"a Unix folder mode", {"def", "", 040755u << 16, 3}, archive::EntryKind::Folder},
      {"marked but holding data", {"def", "data", 0x10, 0}, archive::EntryKind::File},
      {"unmarked and empty", {"def", "", 0x20, 0}, archive::EntryKind::File},
  };
  for (const auto& c : cases) {
    write_file(dir / "f.zip", hand_zip({c.entry, {"def/foo", "foo"}}));
    auto z = open_one(dir / "f.zip");
    ASSERT_TRUE(z) << c.what << ": " << display(z.error());
    EXPECT_EQ(z->units.front().entries.front().path, "def") << c.what;
    EXPECT_EQ(z->units.front().entries.front().kind, c.kind) << c.what;
    // A folder with a file in it extracts; a file with one in it cannot.
    auto s = engine::open_for_extraction(dir / "f.zip", false, std::nullopt, std::nullopt, nullptr);
    EXPECT_EQ(s.has_value(), c.kind == archive::EntryKind::Folder) << c.what << (s ? "" : ": " + display(s.error()));
  }
}

// A split set of two parts held in memory: the first starts with the
// spanning marker and holds one stored entry, the second its index.
struct MemorySet {
  std::string part0, part1;
  storage::VolumeTable parts() const {
    return {{"/m/s.z01", 0, part0.size()}, {"/m/s.zip", part0.size(), part1.size()}};
  }
  zip::ReadAt reader() const {
    std::string all = part0 + part1;
    return [all](uint64_t off, std::span<uint8_t> out) -> Result<void> {
      if (off > all.size() || all.size() - off < out.size())
        return fail(Error::io(IoKind::UnexpectedEof, "failed to fill whole buffer"));
      std::memcpy(out.data(), all.data() + off, out.size());
      return {};
    };
  }
};

MemorySet memory_set(const std::string& comment_prefix = "", bool forged = false) {
  std::string one = one_entry_zip("a.txt", "hello", 0, 3);
  size_t cd = one.find("PK\x01\x02");
  std::string record = one.substr(cd, one.size() - 22 - cd);
  record[42] = 4;  // the local header follows the 4-byte marker
  MemorySet m;
  m.part0 = "PK\x07\x08" + one.substr(0, cd);
  auto put = [](std::string& o, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) o.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto end = [&](uint64_t cd_offset, size_t comment) {
    std::string e;
    put(e, zip::SIG_END, 4), put(e, 1, 2), put(e, 1, 2), put(e, 1, 2), put(e, 1, 2), put(e, record.size(), 4);
    put(e, cd_offset, 4), put(e, comment, 2);
    return e;
  };
  std::string comment = comment_prefix;
  if (forged) comment += record + end(record.size() + 22, 0);  // a copy of the index in the comment
  m.part1 = record + end(0, comment.size()) + comment;
  return m;
}

TEST(Zip, SplitIndexChecks) {
  auto plain = memory_set();
  auto index = zip::read_end_records(plain.reader(), 0, plain.parts());
  ASSERT_TRUE(index) << display(index.error());
  ASSERT_EQ(index->entries.size(), 1u);
  EXPECT_EQ(index->entries[0].header_offset, 4u);
  EXPECT_EQ(index->directory_offset, plain.part0.size());
  EXPECT_TRUE(zip::check_split_entries(plain.reader(), *index));
  // A local header that differs from its record names the entry.
  auto other = plain;
  other.part0[4 + 30] = 'b';
  auto differs = zip::check_split_entries(other.reader(), *index);
  ASSERT_FALSE(differs);
  EXPECT_EQ(display(differs.error()),
            "'a.txt' is not where the index of this split ZIP says, or differs from it, so a part is damaged, in the "
            "wrong place or from another copy of the archive. Nothing was modified");

  std::string fake_end = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += fake_end;
  struct Case {
    const char* what;
    MemorySet set;
    std::string text;
  } cases[] = {
      {"a readable copy of the index in the comment", memory_set("", true),
       "the last part ends in more than one readable index, so the real one cannot be told from a forged one"},
      {"nine end record signatures", memory_set(nine),
       "the last part ends in more than 8 end records, so the real one cannot be told from a forged one"},
  };
  for (const auto& c : cases) {
    auto r = zip::read_end_records(c.set.reader(), 0, c.set.parts());
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(holds<Damaged>(r.error())) << c.what;
    EXPECT_EQ(display(r.error()), "the index of this split ZIP is damaged: " + c.text + ". Nothing was modified")
        << c.what;
  }
  // A saved index that does not hold a range.
  auto bytes = std::make_shared<const std::vector<uint8_t>>(10, 0);
  std::array<uint8_t, 4> out{};
  auto outside = zip::saved_read_at(bytes, 100)(90, out);
  ASSERT_FALSE(outside);
  EXPECT_EQ(display(outside.error()),
            "the index of this split ZIP is damaged: the saved index does not hold it. Nothing was modified");
}

TEST(Zip, EndRecordWriting) {
  std::vector<uint8_t> a;
  zip::write_end_records(a, false, 0, 0xffff, 100, 200, {});
  EXPECT_EQ(a.size(), 56u + 20 + 22);
  EXPECT_EQ(a[56 + 20 + 10], 0xff);
  EXPECT_EQ(a[56 + 20 + 11], 0xff);
  std::vector<uint8_t> b;
  zip::write_end_records(b, false, 0, 0xfffe, 100, 200, {});
  EXPECT_EQ(b.size(), 22u);
  EXPECT_EQ(zip::find_end_records(b), std::vector<size_t>{0});
  std::vector<uint8_t> c;
  zip::write_end_records(c, true, 0, 1, 100, 200, {});
  EXPECT_EQ(c.size(), 98u);
  // A comment that runs past the end of the bytes makes no candidate.
  std::vector<uint8_t> d(b);
  d[20] = 5;
  EXPECT_TRUE(zip::find_end_records(d).empty());
  d.insert(d.end(), {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(zip::find_end_records(d), std::vector<size_t>{0});
}

TEST(Zip, SavedIndexKeepsTheEntriesStillThere) {
  NEED_TOOLS("python3");
  TempDir dir;
  sh("cd " + q(dir.path()) +
     " && python3 - <<'EOF'\nimport zipfile\n"
     "with zipfile.ZipFile('s.zip','w') as z:\n"
     "  for n in ['a','b','c']: z.writestr(n, n*1000)\n"
     "  z.comment=b'kept comment'\nEOF");
  std::string bytes = read_file(dir / "s.zip");
  std::span<const uint8_t> saved(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto ends = zip::find_end_records(saved);
  ASSERT_EQ(ends.size(), 1u);
  auto z = open_one(dir / "s.zip");
  ASSERT_TRUE(z);
  uint64_t live = z->units[2].start;  // 'c' and everything after it are cut
  auto rebuilt = zip::load_saved_index(saved, 0, ends[0], live);
  ASSERT_TRUE(rebuilt) << display(rebuilt.error());
  auto rends = zip::find_end_records(*rebuilt);
  ASSERT_EQ(rends.size(), 1u);
  auto rec = zip::parse_end_record(*rebuilt, rends[0]);
  EXPECT_EQ(rec.total_entries, 2);
  EXPECT_EQ(rec.directory_offset, live);
  EXPECT_EQ(rec.directory_size, rends[0]);
  EXPECT_EQ(std::string(rebuilt->end() - 12, rebuilt->end()), "kept comment");
  // Bytes that are not an index.
  std::vector<uint8_t> junk(40, 0);
  auto bad = zip::load_saved_index(junk, 0, 10, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(display(bad.error()), "the saved ZIP index is damaged. Run extract to complete the extraction");
}

}  // namespace
