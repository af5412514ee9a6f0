// The 7z signature header and header parser: archives made by 7zz (plain and
// packed headers, solid and one block per file, Copy so that the files' bytes
// can be found where the header says they lie, BCJ2's four pack streams),
// then forged headers that must fail cleanly with the fault they carry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "core/archive/io/storage.hpp"
#include "core/archive/open.hpp"
#include "core/archive/sevenz/header.hpp"
#include "core/archive/sevenz/sevenz.hpp"
#include "core/base/crc32.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using namespace testing_support;
using sevenz::HeaderFault;

std::string q(const fs::path& p) { return sh_quote(p.string()); }

void sh(const std::string& cmd) {
  auto r = run(cmd);
  ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint32_t crc_of(const std::string& s) { return crc32_update(0, bytes_of(s)); }

// An archive as the reader would see it: its bytes, the signature header and
// the parsed next header.
struct Read {
  std::string bytes;
  sevenz::SignatureHeader sig;
  std::string next;  // the next header's bytes
  Result<std::variant<sevenz::Header, sevenz::EncodedHeader>> parsed;
};

Read read_archive(const fs::path& p) {
  Read r;
  r.bytes = read_file(p);
  auto sig = sevenz::parse_signature(bytes_of(r.bytes), r.bytes.size());
  EXPECT_TRUE(sig) << display(sig.error());
  if (!sig) return r;
  r.sig = *sig;
  r.next = r.bytes.substr(32 + sig->next_offset, sig->next_size);
  EXPECT_EQ(crc_of(r.next), sig->next_crc);
  r.parsed = sevenz::parse_header(bytes_of(r.next), {.archive_length = r.bytes.size()});
  return r;
}

const sevenz::Header& header_of(const Read& r) {
  static const sevenz::Header none;
  if (!r.parsed) {
    ADD_FAILURE() << display(r.parsed.error());
    return none;
  }
  const auto* h = std::get_if<sevenz::Header>(&*r.parsed);
  if (!h) ADD_FAILURE() << "an encoded header where a plain one was asked for";
  return h ? *h : none;
}

// 100-ns units since 1601, as 7z stores a file's time.
uint64_t windows_time(const struct timespec& t) {
  return (static_cast<uint64_t>(t.tv_sec) + 11'644'473'600ull) * 10'000'000ull + static_cast<uint64_t>(t.tv_nsec) / 100;
}

// The tree the real archives hold: text, a file of 300 KB, nested folders,
// a non-ASCII name, an empty file, an empty folder, a symbolic link.
struct Tree {
  TempDir dir;
  fs::path root() const { return dir / "t"; }
  Tree() {
    fs::create_directories(root() / "nested/deeper");
    fs::create_directories(root() / "vacant");
    write_file(root() / "a.txt", "hello\n");
    std::string big;
    for (uint32_t i = 0; i < 300'000; ++i) big += static_cast<char>((i * 7919u) >> 5);
    write_file(root() / "nested/big.bin", big);
    write_file(root() / "nested/deeper/Grüße-名前.txt", "non-ASCII name\n");
    write_file(root() / "empty", "");
    fs::create_symlink("a.txt", root() / "link");
    sh("touch -h -d '2021-03-04 05:06:07.1234567' " + q(root() / "a.txt") + " " + q(root() / "link") + " " +
       q(root() / "nested/big.bin"));
  }
  // Makes t.7z with the options given, the entries named relative to the tree.
  fs::path make(const std::string& options) const {
    const fs::path out = dir / "t.7z";
    fs::remove(out);
    sh("cd " + q(root()) + " && 7zz a -snl " + options + " " + q(out) + " . >/dev/null");
    return out;
  }
};

// Each file of the tree against its entry: kind, size, CRC, attributes, mtime.
void expect_matches_tree(const sevenz::Header& h, const Tree& t) {
  std::set<std::string> names;
  for (const sevenz::File& f : h.files) {
    SCOPED_TRACE(f.name);
    names.insert(std::string(f.name));
    const fs::path p = t.root() / f.name;
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    ASSERT_TRUE(f.attributes());
    EXPECT_TRUE(*f.attributes() & 0x8000) << "the Unix mode is stored";
    EXPECT_EQ(*f.attributes() >> 16, st.st_mode);
    EXPECT_EQ(f.is_dir, S_ISDIR(st.st_mode));
    ASSERT_TRUE(f.mtime());
    EXPECT_EQ(*f.mtime(), windows_time(st.st_mtim));
    const std::string data = S_ISLNK(st.st_mode)   ? fs::read_symlink(p).string()
                             : S_ISREG(st.st_mode) ? read_file(p)
                                                   : std::string();
    EXPECT_EQ(f.has_stream, !data.empty());
    EXPECT_EQ(f.size, data.size());
    if (f.has_stream) {
      ASSERT_TRUE(f.crc());
      EXPECT_EQ(*f.crc(), crc_of(data));
      ASSERT_TRUE(f.folder());
    } else {
      EXPECT_FALSE(f.folder());
    }
  }
  std::set<std::string> want;
  for (const auto& e : fs::recursive_directory_iterator(t.root())) want.insert(e.path().lexically_relative(t.root()));
  EXPECT_EQ(names, want);
}

// Copy blocks hold the files as they are: every file's bytes lie in the
// archive where its block and its pack stream put them, each block's files
// following one another in the order folder_files gives.
void expect_copy_layout(const Read& r, const sevenz::Header& h, const Tree& t) {
  const sevenz::Streams& s = h.streams;
  ASSERT_EQ(h.folder_files.size(), s.folders.size());
  for (size_t b = 0; b < s.folders.size(); ++b) {
    const sevenz::Folder& f = s.folders[b];
    SCOPED_TRACE(b);
    ASSERT_EQ(f.packed.size(), 1u);
    uint64_t start = 32 + s.pack_pos;
    for (uint64_t i = 0; i < f.first_pack_stream; ++i) start += s.pack_sizes[i];
    EXPECT_EQ(s.pack_sizes[f.first_pack_stream], f.unpack_size());
    uint64_t at = 0;
    for (uint64_t i : h.folder_files[b]) {
      const sevenz::File& file = h.files[i];
      SCOPED_TRACE(file.name);
      EXPECT_EQ(file.folder(), b);
      const fs::path p = t.root() / file.name;
      const std::string data = fs::is_symlink(p) ? fs::read_symlink(p).string() : read_file(p);
      EXPECT_EQ(r.bytes.substr(start + at, file.size), data);
      at += file.size;
    }
    EXPECT_EQ(at, f.unpack_size());
    EXPECT_EQ(f.substreams, h.folder_files[b].size());
  }
}

// The archive 7zz makes of the tree with these options; a plain header's
// files are checked against the tree's.
Read made(const Tree& t, const std::string& options) {
  Read r = read_archive(t.make(options));
  if (r.parsed && std::holds_alternative<sevenz::Header>(*r.parsed)) expect_matches_tree(header_of(r), t);
  return r;
}

TEST(SevenzHeader, CopyBlocksHoldEachFileWhereTheHeaderSays) {
  NEED_TOOLS("7zz");
  Tree t;
  Read r = made(t, "-mhc=off -m0=Copy -ms=off");
  const sevenz::Header& h = header_of(r);
  ASSERT_EQ(h.streams.folders.size(), 4u);  // a.txt, big.bin, the non-ASCII one, link
  for (size_t b = 0; b < 4; ++b) {
    EXPECT_EQ(h.streams.folders[b].first_pack_stream, b);
    EXPECT_EQ(h.streams.folders[b].coders[0].id, std::vector<uint8_t>{0x00});
    EXPECT_EQ(h.folder_files[b].size(), 1u);
  }
  expect_copy_layout(r, h, t);
}

TEST(SevenzHeader, SolidBlockHoldsEveryFileInTurn) {
  NEED_TOOLS("7zz");
  Tree t;
  Read r = made(t, "-mhc=off");
  const sevenz::Header& h = header_of(r);
  ASSERT_EQ(h.streams.folders.size(), 1u);
  ASSERT_EQ(h.folder_files.size(), 1u);
  EXPECT_EQ(h.folder_files[0].size(), 4u);
  EXPECT_EQ(h.streams.folders[0].substreams, 4u);
  uint64_t at = 0;
  for (uint64_t i : h.folder_files[0]) {
    EXPECT_EQ(h.files[i].folder(), 0u);
    at += h.files[i].size;
  }
  EXPECT_EQ(h.streams.folders[0].unpack_size(), at);
}

TEST(SevenzHeader, Bcj2BlockBindsFourPackStreams) {
  NEED_TOOLS("7zz");
  Tree t;
  Read r = made(t, "-mhc=off -mf=BCJ2");
  const sevenz::Header& h = header_of(r);
  ASSERT_EQ(h.streams.folders.size(), 1u);
  const sevenz::Folder& f = h.streams.folders[0];
  EXPECT_EQ(h.streams.pack_sizes.size(), 4u);
  ASSERT_EQ(f.packed.size(), 4u);
  uint64_t inputs = 0, outputs = 0;
  for (const auto& c : f.coders) {
    inputs += c.inputs;
    outputs += c.outputs;
  }
  EXPECT_EQ(f.binds.size(), outputs - 1);
  EXPECT_EQ(f.packed.size(), inputs - f.binds.size());
  // The block's data is what BCJ2 puts out, the coder of four inputs.
  const auto bcj2 = std::ranges::find(f.coders, std::vector<uint8_t>{0x03, 0x03, 0x01, 0x1B}, &sevenz::Coder::id);
  ASSERT_NE(bcj2, f.coders.end());
  EXPECT_EQ(bcj2->inputs, 4u);
  uint64_t bcj2_out = 0;
  for (auto c = f.coders.begin(); c != bcj2; ++c) bcj2_out += c->outputs;
  EXPECT_EQ(f.main_output(), bcj2_out);
  uint64_t sum = 0;
  for (const auto& file : h.files) sum += file.size;
  EXPECT_EQ(f.unpack_size(), sum);
  // Every input is either bound or fed by a pack stream, never both.
  std::set<uint64_t> fed;
  for (const auto& b : f.binds) fed.insert(b.in);
  for (uint64_t p : f.packed) EXPECT_TRUE(fed.insert(p).second);
  EXPECT_EQ(fed.size(), inputs);
}

TEST(SevenzHeader, DefaultArchiveHasAnEncodedHeader) {
  NEED_TOOLS("7zz");
  Tree t;
  Read r = read_archive(t.make(""));
  ASSERT_TRUE(r.parsed) << display(r.parsed.error());
  const auto* e = std::get_if<sevenz::EncodedHeader>(&*r.parsed);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->streams.folders.size(), 1u);
  const sevenz::Folder& f = e->streams.folders[0];
  ASSERT_EQ(f.coders.size(), 1u);
  EXPECT_EQ(f.coders[0].id, (std::vector<uint8_t>{0x03, 0x01, 0x01}));  // LZMA
  EXPECT_TRUE(f.crc);
  EXPECT_GT(f.unpack_size(), 0u);
  // Its packed bytes lie between the files' data and the header.
  ASSERT_EQ(e->streams.pack_sizes.size(), 1u);
  EXPECT_LE(32 + e->streams.pack_pos + e->streams.pack_sizes[0], 32 + r.sig.next_offset);
}

// ---- The signature header. ----

std::string signature_header(uint8_t major, uint64_t offset, uint64_t size, uint32_t next_crc) {
  std::string s(reinterpret_cast<const char*>(sevenz::SIGNATURE.data()), 6);
  s += static_cast<char>(major);
  s += '\4';
  std::string rest;
  for (uint64_t v : {offset, size})
    for (int i = 0; i < 8; ++i) rest += static_cast<char>(v >> (8 * i));
  for (int i = 0; i < 4; ++i) rest += static_cast<char>(next_crc >> (8 * i));
  const uint32_t crc = crc_of(rest);
  for (int i = 0; i < 4; ++i) s += static_cast<char>(crc >> (8 * i));
  return s + rest;
}

TEST(SevenzHeader, SignatureHeader) {
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t archive_length;
    std::optional<HeaderFault> fault;
  };
  const std::string good = signature_header(0, 100, 20, 0x12345678);
  std::string bad_crc = good;
  bad_crc[20] ^= 1;
  std::string bad_magic = good;
  bad_magic[3] = 'x';
  const Case cases[] = {
      {"a header that fits", good, 152, std::nullopt},
      {"the next header one byte past the end", good, 151, HeaderFault::CutOff},
      {"an offset that overflows", signature_header(0, ~uint64_t{0} - 10, 20, 0), ~uint64_t{0}, HeaderFault::CutOff},
      {"a size that overflows", signature_header(0, 10, ~uint64_t{0} - 30, 0), ~uint64_t{0}, HeaderFault::CutOff},
      {"a changed byte under the start CRC", bad_crc, 152, HeaderFault::HeaderChecksum},
      {"another signature", bad_magic, 152, HeaderFault::NotSevenZ},
      {"fewer bytes than a signature", good.substr(0, 5), 152, HeaderFault::NotSevenZ},
      {"a signature header cut short", good.substr(0, 31), 152, HeaderFault::CutOff},
      {"version 1", signature_header(1, 0, 0, 0), 152, HeaderFault::Version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = sevenz::parse_signature(bytes_of(c.bytes), c.archive_length);
    if (!c.fault) {
      ASSERT_TRUE(r) << display(r.error());
      EXPECT_EQ(r->next_offset, 100u);
      EXPECT_EQ(r->next_size, 20u);
      EXPECT_EQ(r->next_crc, 0x12345678u);
      EXPECT_FALSE(r->blank);
      continue;
    }
    ASSERT_FALSE(r);
    const auto* e = sevenz::header_error(r.error());
    ASSERT_TRUE(e) << display(r.error());
    EXPECT_EQ(e->fault, *c.fault) << display(r.error());
  }
  auto v = sevenz::parse_signature(bytes_of(signature_header(1, 0, 0, 0)), 152);
  ASSERT_FALSE(v);
  const auto* e = sevenz::header_error(v.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, 1u);
  EXPECT_EQ(e->second, 4u);
}

TEST(SevenzHeader, BlankSignatureHeaderIsAnEmptyArchive) {
  auto r = sevenz::parse_signature(bytes_of(signature_header(0, 0, 0, 0)), 32);
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_TRUE(r->blank);
  auto crc_only = sevenz::parse_signature(bytes_of(signature_header(0, 0, 0, 1)), 32);
  ASSERT_TRUE(crc_only) << display(crc_only.error());
  EXPECT_FALSE(crc_only->blank);
}

// ---- Forged headers. ----

// 7z's variable-length number: the count of leading one bits of the first
// byte is the count of bytes that follow, lowest first.
void put_number(std::vector<uint8_t>& out, uint64_t v) {
  int n = 0;
  while (n < 8 && v >= (uint64_t{1} << (7 * (n + 1)))) ++n;
  const uint8_t lead = static_cast<uint8_t>(0xFF00 >> n);
  out.push_back(n == 8 ? 0xFF : static_cast<uint8_t>(lead | (v >> (8 * n))));
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_bits(std::vector<uint8_t>& out, const std::vector<bool>& bits) {
  std::vector<uint8_t> b((bits.size() + 7) / 8);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  out.insert(out.end(), b.begin(), b.end());
}

// A plain header of one block and four files (two with data, an empty folder
// and a deletion record), each field open to a forgery.
struct Forge {
  uint64_t pack_pos = uint64_t{1} << 40;
  std::optional<uint64_t> pack_count;  // else pack_sizes.size()
  std::vector<uint64_t> pack_sizes{70'000};
  std::vector<uint8_t> folder{1, 0x01, 0x00};  // one coder: Copy
  uint8_t folder_external = 0;
  std::vector<uint64_t> unpack_sizes{70'000};
  std::optional<uint32_t> folder_crc = 0xCAFEF00D;
  uint64_t substreams = 2;
  std::vector<uint64_t> sub_sizes{300};
  std::vector<uint32_t> sub_crcs{0x11111111, 0x22222222};
  std::optional<uint64_t> file_count;  // else names.size()
  std::vector<std::u16string> names{u"a", u"b\xD800", u"dir", u"gone"};
  uint8_t names_external = 0;
  std::vector<bool> empty_stream{false, false, true, true};
  std::vector<bool> anti{false, true};
  std::vector<uint8_t> extra_property{0x19, 3, 0, 0, 0};  // padding

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> o;
    auto num = [&](uint64_t v) { put_number(o, v); };
    auto crc = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    num(0x01);  // header
    num(0x04);  // main streams
    num(0x06), num(pack_pos), num(pack_count.value_or(pack_sizes.size())), num(0x09);
    for (uint64_t s : pack_sizes) num(s);
    num(0x00);
    num(0x07), num(0x0B), num(1), o.push_back(folder_external);
    o.insert(o.end(), folder.begin(), folder.end());
    num(0x0C);
    for (uint64_t s : unpack_sizes) num(s);
    if (folder_crc) num(0x0A), o.push_back(1), crc(*folder_crc);
    num(0x00);
    num(0x08), num(0x0D), num(substreams), num(0x09);
    for (uint64_t s : sub_sizes) num(s);
    num(0x0A), o.push_back(1);
    for (uint32_t c : sub_crcs) crc(c);
    num(0x00);
    num(0x00);
    num(0x05), num(file_count.value_or(names.size()));
    std::vector<uint8_t> p;
    put_bits(p, empty_stream);
    num(0x0E), num(p.size()), o.insert(o.end(), p.begin(), p.end());
    p.clear();
    put_bits(p, anti);
    num(0x10), num(p.size()), o.insert(o.end(), p.begin(), p.end());
    o.insert(o.end(), extra_property.begin(), extra_property.end());
    p.assign(1, names_external);
    for (const std::u16string& n : names)
      for (char16_t u : n + u'\0') p.push_back(static_cast<uint8_t>(u)), p.push_back(static_cast<uint8_t>(u >> 8));
    num(0x11), num(p.size()), o.insert(o.end(), p.begin(), p.end());
    num(0x00);
    num(0x00);
    return o;
  }
};

const sevenz::Limits FORGE_LIMITS{.archive_length = uint64_t{1} << 41};

// A forgery of two Copy coders joined by the bind pair given.
std::function<void(Forge&, sevenz::Limits&)> two_copies(uint8_t in, uint8_t out) {
  return [=](Forge& f, sevenz::Limits&) {
    f.folder = {2, 0x01, 0x00, 0x01, 0x00, in, out};
    f.unpack_sizes = {70'000, 70'000};
  };
}

TEST(SevenzHeader, ForgedHeaderAsBuilt) {
  const auto bytes = Forge{}.bytes();
  auto r = sevenz::parse_header(bytes, FORGE_LIMITS);
  ASSERT_TRUE(r) << display(r.error());
  const auto& h = std::get<sevenz::Header>(*r);
  EXPECT_EQ(h.streams.pack_pos, uint64_t{1} << 40);
  ASSERT_EQ(h.files.size(), 4u);
  EXPECT_EQ(h.files[0].name, "a");
  // The unpaired surrogate is kept as its three bytes, as 7-Zip writes it.
  EXPECT_EQ(h.files[1].name, "b\xED\xA0\x80");
  EXPECT_EQ(h.files[0].size, 300u);
  EXPECT_EQ(h.files[1].size, 69'700u);
  EXPECT_EQ(h.files[0].folder(), 0u);
  EXPECT_EQ(h.files[1].folder(), 0u);
  EXPECT_FALSE(h.files[2].folder());
  EXPECT_EQ(h.files[0].crc(), 0x11111111u);
  EXPECT_EQ(h.files[1].crc(), 0x22222222u);
  EXPECT_TRUE(h.files[2].is_dir);
  EXPECT_FALSE(h.files[2].is_anti);
  EXPECT_TRUE(h.files[3].is_anti);
  EXPECT_EQ(h.folder_files, (std::vector<std::vector<uint32_t>>{{0, 1}}));
  EXPECT_EQ(h.streams.folders[0].crc, 0xCAFEF00Du);
  // One substream and a block CRC: the block's CRC is the file's, and no
  // CRC of its own is stored.
  Forge one;
  one.substreams = 1;
  one.sub_sizes.clear();
  one.sub_crcs.clear();
  one.names = {u"only"};
  one.empty_stream = {false};
  one.anti.clear();
  auto o = sevenz::parse_header(one.bytes(), FORGE_LIMITS);
  ASSERT_TRUE(o) << display(o.error());
  const auto& oh = std::get<sevenz::Header>(*o);
  ASSERT_EQ(oh.files.size(), 1u);
  EXPECT_EQ(oh.files[0].crc(), 0xCAFEF00Du);
  EXPECT_EQ(oh.files[0].size, 70'000u);
  // Coder 0 takes coder 1's output; the pack stream feeds coder 1.
  Forge chain;
  sevenz::Limits limits = FORGE_LIMITS;
  two_copies(0, 1)(chain, limits);
  auto c = sevenz::parse_header(chain.bytes(), limits);
  ASSERT_TRUE(c) << display(c.error());
  const sevenz::Folder& f = std::get<sevenz::Header>(*c).streams.folders[0];
  EXPECT_EQ(f.main_output(), 0u);
  EXPECT_EQ(f.packed, std::vector<uint64_t>{1});
}

// A name read from UTF-16 and written again as UTF-16 (a header rebuilt
// around what is left) is the same units, unpaired surrogates included; two
// names that differ only there stay apart.
TEST(SevenzHeader, NamesWithUnpairedSurrogatesReadBackAsTheSameUnits) {
  const std::vector<std::u16string> names = {
      u"plain",         u"b\xD800", u"\xDC01x",
      u"p\xD800\xD800", u"p\xD801", u"\xD83D\xDE00 pair",
      u"\xDBFF",        u"\xDFFF",  u"\u0424\u043e\u0442\u043e",
  };
  std::set<std::string> read;
  for (const std::u16string& n : names) {
    std::string units;
    for (const char16_t u : n) units += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    const std::string name = text::utf16_to_utf8(units, false, text::Unpaired::Keep);
    read.insert(name);
    const std::vector<uint8_t> again = sevenz::utf16le(name);
    EXPECT_EQ(std::string(again.begin(), again.end()), units) << name;
  }
  EXPECT_EQ(read.size(), names.size());
  // Text that is no name kept so is U+FFFD as before.
  EXPECT_EQ(sevenz::utf16le("\xED\xA0"), (std::vector<uint8_t>{0xFD, 0xFF, 0xFD, 0xFF}));
}

// 7-Zip reads a coder id of up to 8 bytes as a big-endian number: an empty id
// is 0 (Copy) and leading zero bytes change nothing. Longer ids stay as stored.
TEST(SevenzHeader, CoderIdsAreReadAsNumbers) {
  struct Case {
    std::vector<uint8_t> coder;  // flags (the id's size) and id bytes
    std::vector<uint8_t> id;
  } cases[] = {
      {{0x00}, {0x00}},
      {{0x01, 0x00}, {0x00}},
      {{0x03, 0x00, 0x00, 0x00}, {0x00}},
      {{0x02, 0x00, 0x21}, {0x21}},
      {{0x05, 0x00, 0x04, 0xF7, 0x11, 0x02}, {0x04, 0xF7, 0x11, 0x02}},
      {{0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0x21}, {0, 0, 0, 0, 0, 0, 0, 0, 0x21}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.coder));
    Forge f;
    f.folder = {1};
    f.folder.insert(f.folder.end(), c.coder.begin(), c.coder.end());
    auto r = sevenz::parse_header(f.bytes(), FORGE_LIMITS);
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_EQ(std::get<sevenz::Header>(*r).streams.folders[0].coders[0].id, c.id);
  }
}

// Copy coders, `n` of them chained (each input bound to the next coder's output).
std::vector<uint8_t> copy_chain(int n) {
  std::vector<uint8_t> f;
  put_number(f, n);
  for (int i = 0; i < n; ++i) f.push_back(0x01), f.push_back(0x00);
  for (int i = 0; i + 1 < n; ++i) put_number(f, i), put_number(f, i + 1);
  return f;
}

TEST(SevenzHeader, ForgedHeadersFailCleanly) {
  struct Case {
    const char* what;
    std::function<void(Forge&, sevenz::Limits&)> forge;
    HeaderFault fault;
    uint64_t first = 0, second = 0;
  };
  const Case cases[] = {
      {"a file count no header could hold", [](Forge& f, auto&) { f.file_count = uint64_t{1} << 40; },
       HeaderFault::Damaged},
      {"more files than allowed", [](Forge&, auto& l) { l.max_entries = 3; }, HeaderFault::TooManyEntries, 4, 3},
      {"more bytes than allowed", [](Forge&, auto& l) { l.max_bytes = 69'999; }, HeaderFault::TooManyBytes, 70'000,
       69'999},
      {"a pack stream count no header could hold", [](Forge& f, auto&) { f.pack_count = uint64_t{1} << 50; },
       HeaderFault::Damaged},
      {"a substream count no header could hold", [](Forge& f, auto&) { f.substreams = uint64_t{1} << 40; },
       HeaderFault::Damaged},
      {"packed data past the archive's end",
       [](Forge&, auto& l) { l.archive_length = 32 + (uint64_t{1} << 40) + 69'999; }, HeaderFault::Inconsistent},
      {"a pack position that overflows",
       [](Forge& f, auto& l) { f.pack_pos = ~uint64_t{0} - 40, l.archive_length = ~uint64_t{0}; },
       HeaderFault::Inconsistent},
      {"pack sizes that overflow",
       [](Forge& f, auto& l) {
         f.pack_sizes = {~uint64_t{0} - 10, 20};
         f.folder = {1, 0x11, 0x00, 2, 1, 0, 1};
         l.archive_length = ~uint64_t{0};
       },
       HeaderFault::Inconsistent},
      {"more files with data than streams",
       [](Forge& f, auto&) {
         f.substreams = 1;
         f.sub_sizes.clear();
         f.sub_crcs.clear();
       },
       HeaderFault::Inconsistent},
      {"files larger than their block", [](Forge& f, auto&) { f.sub_sizes = {70'001}; }, HeaderFault::Inconsistent},
      {"a bind pair past the inputs", two_copies(5, 0), HeaderFault::Inconsistent},
      {"a bind pair past the outputs", two_copies(0, 2), HeaderFault::Inconsistent},
      {"a coder that feeds itself, outside the tree", two_copies(0, 0), HeaderFault::Inconsistent},
      {"coders bound in a cycle",
       [](Forge& f, auto&) {
         // Coder 0 takes two inputs, coder 1 gives two outputs, one of them to itself.
         f.folder = {2, 0x11, 0x00, 2, 1, 0x11, 0x00, 1, 2, 0, 1, 2, 2};
         f.unpack_sizes = {70'000, 70'000, 70'000};
       },
       HeaderFault::Inconsistent},
      {"a pack stream into a bound input",
       [](Forge& f, auto&) {
         f.pack_sizes = {35'000, 35'000};
         f.folder = {2, 0x11, 0x00, 2, 1, 0x01, 0x00, 0, 1, 0, 2};
         f.unpack_sizes = {70'000, 70'000};
       },
       HeaderFault::Inconsistent},
      {"more coders than a block may have",
       [](Forge& f, auto&) {
         f.folder = copy_chain(65);
         f.unpack_sizes.assign(65, 70'000);
       },
       HeaderFault::Damaged},
      {"a coder of more inputs than allowed",
       [](Forge& f, auto&) {
         f.pack_sizes.assign(65, 1000);
         f.folder = {1, 0x11, 0x00, 65, 1};
         for (uint8_t i = 0; i < 65; ++i) f.folder.push_back(i);
       },
       HeaderFault::Damaged},
      {"the alternative-methods flag",
       [](Forge& f, auto&) {
         f.folder = {1, 0x81, 0x00};
       },
       HeaderFault::Damaged},
      {"blocks stored elsewhere", [](Forge& f, auto&) { f.folder_external = 1; }, HeaderFault::ExternalHeader},
      {"names stored elsewhere", [](Forge& f, auto&) { f.names_external = 1; }, HeaderFault::ExternalHeader},
      {"a name missing", [](Forge& f, auto&) { f.file_count = 4, f.names.pop_back(); }, HeaderFault::Damaged},
      {"a name too many", [](Forge& f, auto&) { f.names.back() = std::u16string(u"x\0y", 3); }, HeaderFault::Damaged},
      {"a property longer than the header",
       [](Forge& f, auto&) {
         f.extra_property = {0x19, 0x7F};
       },
       HeaderFault::Damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Forge f;
    sevenz::Limits limits = FORGE_LIMITS;
    c.forge(f, limits);
    auto r = sevenz::parse_header(f.bytes(), limits);
    ASSERT_FALSE(r);
    const auto* e = sevenz::header_error(r.error());
    ASSERT_TRUE(e) << display(r.error());
    EXPECT_EQ(e->fault, c.fault) << display(r.error());
    if (c.first || c.second) {
      EXPECT_EQ(e->first, c.first);
      EXPECT_EQ(e->second, c.second);
    }
  }
}

// Every prefix of a header lacks its end and must fail as a HeaderError; so
// may a header with any one byte changed, unless it still reads.
void expect_clean_failures(const std::vector<uint8_t>& header, const sevenz::Limits& limits) {
  for (size_t n = 0; n < header.size(); ++n) {
    auto r = sevenz::parse_header(std::span(header).first(n), limits);
    ASSERT_FALSE(r) << "cut at " << n;
    ASSERT_TRUE(sevenz::header_error(r.error())) << "cut at " << n << ": " << display(r.error());
  }
  for (size_t i = 0; i < header.size(); ++i) {
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}, uint8_t(header[i] ^ 1)}) {
      auto changed = header;
      changed[i] = v;
      auto r = sevenz::parse_header(changed, limits);
      if (!r) {
        ASSERT_TRUE(sevenz::header_error(r.error())) << "byte " << i << ": " << display(r.error());
      }
    }
  }
}

TEST(SevenzHeader, DamagedHeadersFailCleanly) {
  expect_clean_failures(Forge{}.bytes(), FORGE_LIMITS);
  NEED_TOOLS("7zz");
  Tree t;
  for (const char* options : {"-mhc=off -m0=Copy", "-mhc=off -mf=BCJ2", ""}) {
    SCOPED_TRACE(options);
    Read r = read_archive(t.make(options));
    expect_clean_failures(std::vector<uint8_t>(r.next.begin(), r.next.end()), {.archive_length = r.bytes.size()});
  }
}

}  // namespace

namespace {

// A pack stream that no block takes parses; the opening refuses the archive
// in words of its own, before anything could be cut.
TEST(SevenzHeader, APackStreamNoBlockTakesIsLeftToTheOpening) {
  Forge f;
  f.pack_pos = 0;
  f.pack_sizes = {70'000, 5};
  f.anti = {false, false};
  const std::vector<uint8_t> header = f.bytes();
  auto r = sevenz::parse_header(header, FORGE_LIMITS);
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(std::get<sevenz::Header>(*r).streams.pack_sizes.size(), 2u);

  auto le = [](std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i));
  };
  std::string start;
  le(start, 70'005, 8);
  le(start, header.size(), 8);
  le(start, crc32_update(0, header), 4);
  std::string archive = std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8);
  le(archive, crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(start.data()), start.size())), 4);
  archive += start + std::string(70'005, 'p') + std::string(header.begin(), header.end());
  testing_support::TempDir dir;
  testing_support::write_file(dir / "left.7z", archive);
  auto s = storage::open(dir / "left.7z", false);
  ASSERT_TRUE(s) << display(s.error());
  auto opened = archive::open(*s, archive::OpenRequest{}, std::nullopt, std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(display(opened.error()),
            "this 7z archive holds packed data that no block uses, which cannot be extracted in place safely. Nothing "
            "was modified");
}

}  // namespace

namespace {

// The archive's first `keep` blocks and every file without data under a
// header the writer made: the packed data as it lies, a new signature header
// and the new header after it.
std::string rewritten(const Read& r, const sevenz::Header& h, size_t keep) {
  sevenz::HeaderWriter writer(h);
  for (size_t b = 0; b < keep; ++b) {
    auto pushed = writer.push_raw_block(b);
    EXPECT_TRUE(pushed) << display(pushed.error());
  }
  for (size_t i = 0; i < h.files.size(); ++i)
    if (!h.files[i].has_stream) {
      auto pushed = writer.push_empty(i);
      EXPECT_TRUE(pushed) << display(pushed.error());
    }
  const std::vector<uint8_t> next = writer.encode();
  const auto sig = sevenz::signature_header(writer.packed_size(), next);
  return std::string(sig.begin(), sig.end()) + r.bytes.substr(32, writer.packed_size()) +
         std::string(next.begin(), next.end());
}

// The files with data in the first `keep` blocks and the files without
// data, in the header's order.
std::vector<const sevenz::File*> files_of(const sevenz::Header& h, size_t keep) {
  std::vector<const sevenz::File*> out;
  for (const sevenz::File& f : h.files)
    if (!f.has_stream || (f.folder() && *f.folder() < keep)) out.push_back(&f);
  return out;
}

// Where a file's data starts in its block: after the block's files before it.
uint64_t offset_in_block(const sevenz::Header& h, size_t file) {
  const auto block = h.files[file].folder();
  uint64_t at = 0;
  if (block)
    for (uint64_t i : h.folder_files[*block]) {
      if (i == file) break;
      at += h.files[i].size;
    }
  return at;
}

}  // namespace

// Blocks taken as they stand, all of them or the first ones: the header
// written reads back through our parser with the same blocks, sizes, CRCs,
// names, attributes and times, and 7zz tests the archive and lists the same.
TEST(SevenzHeaderWriter, RewrittenHeadersReadBackAndPassSevenZip) {
  NEED_TOOLS("7zz");
  struct Row {
    std::string options;
    size_t keep;  // blocks kept; 0 for all
  };
  const std::vector<Row> rows{
      {"-mhc=off -ms=off", 0},                  // one LZMA2 block per file
      {"-mhc=off -ms=off", 2},                  // the first two of them
      {"-mhc=off", 0},                          // one solid block of four files
      {"-mhc=off -mf=BCJ2", 0},                 // four pack streams, bound coders
      {"-ms=off -m0=Copy", 1},                  // a packed header read, a plain one written
      {"-mhc=off -ms=off -mtc=on -mta=on", 2},  // creation and access times
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options + " keep " + std::to_string(row.keep));
    Tree t;
    Read r = read_archive(t.make(row.options));
    ASSERT_TRUE(r.parsed);
    // A packed header is decoded as the reader decodes it.
    auto storage = storage::open(t.dir / "t.7z", storage::Access::Look);
    ASSERT_TRUE(storage) << display(storage.error());
    auto decoded = sevenz::read_saved_header(**storage, nullptr);
    ASSERT_TRUE(decoded) << display(decoded.error());
    const sevenz::Header& h = *decoded;
    EXPECT_EQ(std::holds_alternative<sevenz::EncodedHeader>(*r.parsed),
              row.options.find("-mhc=off") == std::string::npos);
    const size_t keep = row.keep ? row.keep : h.streams.folders.size();
    const std::string out = rewritten(r, h, keep);
    write_file(t.dir / "r.7z", out);
    Read back = read_archive(t.dir / "r.7z");
    const sevenz::Header& got = header_of(back);
    ASSERT_EQ(got.streams.folders.size(), keep);
    EXPECT_EQ(got.streams.pack_pos, 0u);
    for (size_t b = 0; b < keep; ++b) {
      sevenz::Folder want = h.streams.folders[b];
      EXPECT_EQ(got.streams.folders[b], want) << "block " << b;
    }
    const auto want_files = files_of(h, keep);
    ASSERT_EQ(got.files.size(), want_files.size());
    std::string listing;
    for (size_t i = 0; i < want_files.size(); ++i) {
      const sevenz::File& w = *want_files[i];
      const sevenz::File& g = got.files[i];
      SCOPED_TRACE(w.name);
      EXPECT_EQ(g.name, w.name);
      EXPECT_EQ(g.size, w.size);
      EXPECT_EQ(g.crc(), w.crc());
      EXPECT_EQ(g.attributes(), w.attributes());
      EXPECT_EQ(g.mtime(), w.mtime());
      const auto time_of = [](const std::vector<std::optional<uint64_t>>& times, size_t k) {
        return k < times.size() ? times[k] : std::nullopt;
      };
      const size_t wi = static_cast<size_t>(&w - h.files.data());
      if (row.options.find("-mtc=on") != std::string::npos) {
        EXPECT_TRUE(time_of(h.ctimes, wi) && time_of(h.atimes, wi));
      }
      EXPECT_EQ(time_of(got.ctimes, i), time_of(h.ctimes, wi));
      EXPECT_EQ(time_of(got.atimes, i), time_of(h.atimes, wi));
      EXPECT_EQ(g.has_stream, w.has_stream);
      EXPECT_EQ(g.is_dir, w.is_dir);
      EXPECT_EQ(g.folder(), w.folder());
      EXPECT_EQ(offset_in_block(got, i), offset_in_block(h, wi));
      listing += std::string(w.name) + "\t" + std::to_string(w.size) + "\n";
    }
    const auto tested = run("7zz t " + q(t.dir / "r.7z"));
    EXPECT_EQ(tested.status, 0) << tested.output;
    const auto listed = run("7zz l -ba -slt " + q(t.dir / "r.7z") +
                            " | awk '/^Path = /{p=substr($0,8)} /^Size = /{print p \"\\t\" substr($0,8)}'");
    EXPECT_EQ(listed.output, listing);
  }
}

// A read header that does not hold together is refused block by block, with
// what is wrong and nothing written.
TEST(SevenzHeaderWriter, InconsistentBlocksAreRefused) {
  auto base = [] {
    sevenz::Header h;
    sevenz::Folder f;
    f.coders.push_back({{0x00}, 1, 1, {}});
    f.packed = {0};
    f.unpack_sizes = {10};
    f.substreams = 2;
    h.streams.pack_sizes = {10};
    h.streams.folders = {f};
    h.files.resize(2);
    const std::pair<std::string_view, uint64_t> files[] = {{"a", 4}, {"b", 6}};
    for (size_t i = 0; i < 2; ++i) {
      h.files[i].name = files[i].first;
      h.files[i].size = files[i].second;
      h.files[i].set_crc(static_cast<uint32_t>(i + 1));
      h.files[i].set_folder(0);
    }
    h.folder_files = {{0, 1}};
    return h;
  };
  struct Row {
    std::string name;
    std::function<void(sevenz::Header&)> forge;
    uint64_t block;
    std::string message;
  };
  const std::vector<Row> rows{
      {"no such block", [](sevenz::Header&) {}, 1, "push_raw_block: no block 1"},
      {"an entry without a CRC", [](sevenz::Header& h) { h.files[1].set_crc(std::nullopt); }, 0,
       "push_raw_block: block 0 has an entry without a CRC"},
      {"no pack stream", [](sevenz::Header& h) { h.streams.pack_sizes.clear(); }, 0,
       "push_raw_block: block 0 is missing from the stream map"},
      {"no file list", [](sevenz::Header& h) { h.folder_files.clear(); }, 0,
       "push_raw_block: block 0 is missing from the stream map"},
      {"entries and sub-streams differ", [](sevenz::Header& h) { h.streams.folders[0].substreams = 3; }, 0,
       "push_raw_block: block 0 has 2 entries for 3 sub-streams"},
      {"sizes short of the block", [](sevenz::Header& h) { h.files[1].size = 5; }, 0,
       "push_raw_block: block 0 is truncated"},
      {"a coder output without a size", [](sevenz::Header& h) { h.streams.folders[0].unpack_sizes.clear(); }, 0,
       "push_raw_block: block 0 is truncated"},
      {"packed past any file", [](sevenz::Header& h) { h.streams.pack_sizes[0] = UINT64_MAX - 8; }, 0,
       "push_raw_block: block 0 lies past the end of any file"},
  };
  {
    const sevenz::Header h = base();
    sevenz::HeaderWriter writer(h);
    ASSERT_TRUE(writer.push_raw_block(0));
    EXPECT_EQ(writer.packed_size(), 10u);
  }
  for (const Row& row : rows) {
    sevenz::Header h = base();
    row.forge(h);
    sevenz::HeaderWriter writer(h);
    auto pushed = writer.push_raw_block(row.block);
    ASSERT_FALSE(pushed) << row.name;
    EXPECT_EQ(display(pushed.error()), row.message) << row.name;
    EXPECT_EQ(writer.packed_size(), 0u) << row.name;
  }
}
