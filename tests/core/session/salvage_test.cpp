// The salvage of a ZIP read from the front: archives made by zip (plain,
// with forced data descriptors, encrypted) and by Python's zipfile (streamed,
// sizes unknown in the local headers), cut at several points, against the
// layout Python reads from the whole archive; names that would leave the
// output folder or pass through a link; the bounded search for a stored
// entry's descriptor; the report's lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <ctime>
#include <sstream>

#include "core/archive/zip/crypto.hpp"
#include "core/session/salvage.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using namespace testing_support;
using salvage::LossKind;
using salvage::LostEntry;
using salvage::NameRefusal;

std::string q(const fs::path& p) { return sh_quote(p.string()); }

void sh(const std::string& cmd) {
  auto r = run(cmd);
  ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
}

salvage::Source memory_source(std::string bytes) {
  auto held = std::make_shared<std::string>(std::move(bytes));
  salvage::Source s;
  s.length = held->size();
  s.read = [held](uint64_t offset, std::span<uint8_t> out) -> Result<void> {
    if (offset > held->size() || held->size() - offset < out.size()) return fail("read past the end");
    std::memcpy(out.data(), held->data() + offset, out.size());
    return {};
  };
  return s;
}

Result<salvage::SalvageOutcome> salvage_bytes_from(const salvage::Source& source, const fs::path& dest,
                                                   const std::optional<std::string>& password = std::nullopt) {
  auto start = TRY(salvage::find_start(source));
  if (!start) return fail("no header");
  return salvage::walk(source, *start, dest, 0, password);
}

Result<salvage::SalvageOutcome> salvage_bytes(const std::string& bytes, const fs::path& dest) {
  return salvage_bytes_from(memory_source(bytes), dest);
}

// A non-seekable stream for zipfile, so that it writes data descriptors and
// leaves sizes and CRCs out of the local headers.
constexpr const char* PY_STREAM = R"(
import io, sys, zipfile
class Stream(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def seekable(self): return False
    def write(self, b): return self.f.write(b)
def streamed(path):
    return zipfile.ZipFile(Stream(open(path, 'wb')), 'w')
)";

// Every entry of the whole archive as Python reads it: header offset, where
// the next entry (or the index) begins, where its data begins, whether it is
// encrypted, its name; the readable contents go into `want`.
constexpr const char* PY_LAYOUT = R"(
import os, struct, sys, zipfile
path, want = sys.argv[1], sys.argv[2]
pwd = sys.argv[3].encode() if len(sys.argv) > 3 else None
z = zipfile.ZipFile(path)
raw = open(path, 'rb').read()
infos = sorted(z.infolist(), key=lambda i: i.header_offset)
ends = [i.header_offset for i in infos[1:]] + [z.start_dir]
for i, end in zip(infos, ends):
    o = i.header_offset
    nlen, xlen = struct.unpack('<HH', raw[o + 26:o + 30])
    enc = i.flag_bits & 1
    print(o, end, o + 30 + nlen + xlen, o + 30 + nlen, enc, i.filename)
    if (pwd or not enc) and '..' not in i.filename and not i.filename.endswith('/'):
        out = os.path.join(want, i.filename)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        open(out, 'wb').write(z.read(i, pwd=pwd))
)";

struct Layout {
  uint64_t offset, end, data_start, name_end;
  bool encrypted;
  std::string name;
};

std::vector<Layout> layout(const fs::path& zip, const fs::path& want, const std::optional<std::string>& password) {
  fs::create_directories(want);
  write_file(want.parent_path() / "layout.py", PY_LAYOUT);
  auto r = run("python3 " + q(want.parent_path() / "layout.py") + " " + q(zip) + " " + q(want) +
               (password ? " " + sh_quote(*password) : ""));
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<Layout> out;
  std::istringstream in(r.output);
  Layout l;
  while (in >> l.offset >> l.end >> l.data_start >> l.name_end >> l.encrypted) {
    in.get();
    std::getline(in, l.name);
    out.push_back(l);
  }
  return out;
}

// The kinds of archive of the table, each made in `dir` as t.zip.
void make_archive(const std::string& kind, const fs::path& dir) {
  const fs::path src = dir / "src";
  fs::create_directories(src / "sub");
  sh("head -c 70000 /dev/urandom > " + q(src / "random.bin") + " && seq 1 30000 > " + q(src / "sub/numbers.txt") +
     " && seq 1 200 > " + q(src / "small.txt") + " && head -c 40000 /dev/urandom > " + q(src / "tail.bin"));
  const std::string files = "random.bin sub/numbers.txt small.txt tail.bin";
  const std::string cd = "cd " + q(src) + " && ";
  if (kind == "zip") {
    sh(cd + "zip -q -r ../t.zip random.bin sub small.txt tail.bin");
  } else if (kind == "zip -fd") {
    sh(cd + "zip -q -fd ../t.zip " + files);
  } else if (kind == "python streamed") {
    write_file(dir / "make.py", std::string(PY_STREAM) + R"(
import os
with streamed(sys.argv[1]) as z:
    z.writestr('stored.bin', os.urandom(30000) + b'PK\x07\x08' + os.urandom(30000), zipfile.ZIP_STORED)
    z.writestr('deflated.txt', b'line of text\n' * 9000, zipfile.ZIP_DEFLATED)
    z.writestr('empty', b'', zipfile.ZIP_STORED)
    z.writestr('last.bin', os.urandom(50000), zipfile.ZIP_STORED)
)");
    sh("python3 " + q(dir / "make.py") + " " + q(dir / "t.zip"));
  } else if (kind == "encrypted") {
    // Plain entries around one encrypted with its sizes in the header, behind
    // an encrypted entry streamed through a pipe, whose compressed size is
    // left out: the ZIP sees that entry as data in front of it.
    sh(cd +
       "zip -q ../rest.zip small.txt && zip -q -P secret ../rest.zip random.bin && zip -q ../rest.zip tail.bin && "
       "zip -q -P secret - sub/numbers.txt | cat > ../streamed.zip");
    const std::string streamed = read_file(dir / "streamed.zip");
    write_file(dir / "t.zip", streamed.substr(0, streamed.find("PK\x01\x02")) + read_file(dir / "rest.zip"));
  } else if (kind == "dotdot") {
    write_file(dir / "make.py", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('first.txt', b'first\n' * 2000, zipfile.ZIP_DEFLATED)
    z.writestr('../x', b'outside\n' * 2000, zipfile.ZIP_STORED)
    z.writestr('after.txt', b'after\n' * 2000, zipfile.ZIP_DEFLATED)
    z.writestr('more.bin', bytes(range(256)) * 200, zipfile.ZIP_STORED)
)");
    sh("python3 " + q(dir / "make.py") + " " + q(dir / "t.zip"));
  } else {
    FAIL() << kind;
  }
}

struct WalkCase {
  std::string kind;
  int percent;  // of the archive kept
  std::optional<std::string> password = std::nullopt;
};

class Walk : public ::testing::TestWithParam<WalkCase> {};

// Every entry wholly before the cut is salvaged byte for byte (or lost for
// what it is), the one the cut goes through is lost as cut off, nothing after
// it is named, and a second run finds every file already there.
TEST_P(Walk, CompleteEntriesComeBackAndTheCutOneIsLost) {
  NEED_TOOLS("zip", "python3");
  const WalkCase& c = GetParam();
  TempDir t;
  make_archive(c.kind, t.path());
  if (HasFatalFailure()) return;
  const std::string whole = read_file(t / "t.zip");
  auto entries = layout(t / "t.zip", t / "want", c.password);
  ASSERT_GE(entries.size(), 3u);
  // Bytes in front of what the index names hold one streamed entry of their own.
  if (entries.front().offset > 0) {
    auto u16 = [&](size_t at) { return static_cast<uint8_t>(whole[at]) | static_cast<uint8_t>(whole[at + 1]) << 8; };
    const uint64_t name_end = 30 + u16(26);
    entries.insert(entries.begin(), Layout{0, entries.front().offset, name_end + u16(28), name_end, (u16(6) & 1) != 0,
                                           whole.substr(30, u16(26))});
    // The index does not name it, so its bytes are the file it was made of.
    const std::string& name = entries.front().name;
    if (c.password) {
      fs::create_directories((t / "want" / name).parent_path());
      fs::copy_file(t / "src" / name, t / "want" / name);
    }
  }
  const uint64_t cut = whole.size() * static_cast<uint64_t>(c.percent) / 100;
  const fs::path dest = t / "out" / "s";
  fs::create_directories(dest);

  auto salvaged = [&] { return salvage_bytes_from(memory_source(whole.substr(0, cut)), dest, c.password); };
  auto got = salvaged();
  ASSERT_TRUE(got) << display(got.error());

  std::vector<LostEntry> want_lost;
  std::vector<std::string> want_files;
  for (const Layout& e : entries) {
    if (e.offset >= cut) break;
    LostEntry l;
    l.offset = e.offset;
    l.name = e.name;
    const bool outside = e.name.find("..") != std::string::npos;
    if (cut < e.data_start) {
      l.reason = salvage::Fault::EndsInside;
      if (cut < e.name_end) l.name = std::string(salvage::NO_NAME_YET);
    } else if (e.encrypted && !c.password) {
      l.reason = salvage::Fault::Encrypted;
    } else if (outside) {
      l.reason = LossKind::NameRefused;
      l.refusal = NameRefusal::Outside;
    } else if (e.end > cut) {
      l.reason = salvage::Fault::EndsInside;
    } else {
      if (!e.name.ends_with('/')) want_files.push_back(e.name);
      continue;
    }
    want_lost.push_back(l);
  }
  std::string told;
  for (const LostEntry& l : got->lost) told += salvage::loss_reason(l) + "\n";
  EXPECT_EQ(got->lost, want_lost) << c.kind << " cut at " << cut << ":\n" << told;
  EXPECT_EQ(got->files, want_files.size());
  for (const std::string& name : want_files)
    EXPECT_TRUE(read_file(dest / name) == read_file(t / "want" / name)) << name << " differs";
  EXPECT_EQ(got->reached_index, c.percent == 100);
  EXPECT_EQ(got->data_end, cut);
  // Nothing beside the destination, and nothing in it but the salvaged files.
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "out"), fs::directory_iterator()), 1);
  size_t files = 0;
  for (auto& p : fs::recursive_directory_iterator(dest))
    if (p.is_regular_file()) ++files;
  EXPECT_EQ(files, want_files.size());

  auto again = salvaged();
  ASSERT_TRUE(again) << display(again.error());
  EXPECT_EQ(again->files, 0u);
  EXPECT_EQ(again->already_there, want_files.size());
  EXPECT_EQ(again->lost, want_lost);
}

INSTANTIATE_TEST_SUITE_P(Cuts, Walk,
                         ::testing::Values(WalkCase{"zip", 100}, WalkCase{"zip", 60}, WalkCase{"zip", 50},
                                           WalkCase{"zip", 30}, WalkCase{"zip -fd", 100}, WalkCase{"zip -fd", 50},
                                           WalkCase{"zip -fd", 75}, WalkCase{"python streamed", 100},
                                           WalkCase{"python streamed", 50}, WalkCase{"python streamed", 90},
                                           WalkCase{"encrypted", 100}, WalkCase{"encrypted", 50},
                                           WalkCase{"encrypted", 100, "secret"}, WalkCase{"encrypted", 20, "secret"},
                                           WalkCase{"encrypted", 50, "secret"}, WalkCase{"encrypted", 80, "secret"},
                                           WalkCase{"dotdot", 100}, WalkCase{"dotdot", 60}),
                         [](const auto& info) {
                           std::string n = info.param.kind + "_" + std::to_string(info.param.percent) +
                                           (info.param.password ? "_password" : "");
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// ---- Archives built byte by byte ----

void put16(std::string& o, uint32_t v) {
  o += static_cast<char>(v & 0xff);
  o += static_cast<char>(v >> 8 & 0xff);
}
void put32(std::string& o, uint32_t v) {
  put16(o, v & 0xffff);
  put16(o, v >> 16);
}

uint32_t crc_of(std::string_view data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

struct Piece {
  std::string name;
  std::string data;
  bool descriptor = false;  // sizes and CRC left out of the header, a signed descriptor after the data
  uint16_t method = 0;
  uint16_t flags = 0;
  std::optional<uint32_t> crc;         // as stored, when not the data's
  std::optional<std::string> decoded;  // what compressed data decodes to: its CRC-32 and size are stored
};

std::string local_entry(const Piece& p) {
  std::string o;
  const uint32_t crc = p.crc.value_or(crc_of(p.decoded.value_or(p.data)));
  const auto size = static_cast<uint32_t>(p.decoded.value_or(p.data).size());
  put32(o, zip::SIG_LOCAL);
  put16(o, 20);
  put16(o, p.flags | (p.descriptor ? zip::FLAG_DESCRIPTOR : 0));
  put16(o, p.method);
  put16(o, 0);
  put16(o, 0x21);  // 1980-01-01
  put32(o, p.descriptor ? 0 : crc);
  put32(o, p.descriptor ? 0 : static_cast<uint32_t>(p.data.size()));
  put32(o, p.descriptor ? 0 : size);
  put16(o, static_cast<uint32_t>(p.name.size()));
  put16(o, 0);
  o += p.name;
  o += p.data;
  if (p.descriptor) {
    put32(o, zip::SIG_DESCRIPTOR);
    put32(o, crc);
    put32(o, static_cast<uint32_t>(p.data.size()));
    put32(o, size);
  }
  return o;
}

std::string stored(std::string name, std::string data) { return local_entry(Piece{std::move(name), std::move(data)}); }

LostEntry lost(std::string name, salvage::LossReason kind, uint64_t offset) {
  LostEntry l;
  l.name = std::move(name);
  l.reason = kind;
  l.offset = offset;
  return l;
}

LostEntry refused(std::string name, NameRefusal r, uint64_t offset) {
  LostEntry l = lost(std::move(name), LossKind::NameRefused, offset);
  l.refusal = r;
  return l;
}

// Names refused as an extraction refuses them, a link on the way or at the
// path, and a long name: each lost with its reason, nothing written outside
// the destination or through the link, and the entry after them salvaged.
TEST(Names, RefusedNamesWriteNothingAndTheWalkGoesOn) {
  TempDir t;
  const fs::path dest = t / "s", outside = t / "outside";
  fs::create_directories(dest);
  fs::create_directories(outside);
  fs::create_symlink(outside, dest / "linked");
  fs::create_symlink(outside / "target", dest / "taken");
  struct Row {
    std::string name;
    NameRefusal refusal;
  };
  const std::vector<Row> rows = {
      {"../x", NameRefusal::Outside},
      {"a/../../x", NameRefusal::Outside},
      {"/tmp/absolute-x", NameRefusal::Outside},
      {"\\server\\x", NameRefusal::Outside},
      {"C:/x", NameRefusal::Outside},
      {"linked/through", NameRefusal::LinkOnTheWay},
      {"linked/deeper/through", NameRefusal::LinkOnTheWay},
      {"taken", NameRefusal::LinkOnTheWay},
      {std::string(256, 'n'), NameRefusal::ComponentTooLong},
      {"d/" + std::string(255, 'p') + "/" + std::string(255, 'p') + "/" + std::string(255, 'p') + "/" +
           std::string(255, 'p') + "/" + std::string(255, 'p') + "/" + std::string(255, 'p') + "/" +
           std::string(255, 'p') + "/" + std::string(255, 'p') + "/" + std::string(255, 'p') + "/" +
           std::string(255, 'p') + "/" + std::string(255, 'p') + "/" + std::string(255, 'p') + "/" +
           std::string(255, 'p') + "/" + std::string(255, 'p') + "/" + std::string(255, 'p') + "/" +
           std::string(255, 'p'),
       NameRefusal::PathTooLong},
  };
  std::string bytes;
  std::vector<LostEntry> want;
  for (const Row& r : rows) {
    want.push_back(refused(r.name, r.refusal, bytes.size()));
    bytes += stored(r.name, "data of " + r.name);
  }
  bytes += stored("kept.txt", "kept");
  auto got = salvage_bytes(bytes, dest);
  ASSERT_TRUE(got) << display(got.error());
  EXPECT_EQ(got->lost, want);
  EXPECT_EQ(got->files, 1u);
  EXPECT_EQ(read_file(dest / "kept.txt"), "kept");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(t / "x"));
  EXPECT_FALSE(fs::exists("/tmp/absolute-x"));
  EXPECT_FALSE(fs::exists(dest / "d"));
}

// Damaged data loses its entry alone: the working file goes, and so do the
// folders made for it; a working file left behind is named and kept.
TEST(Entries, DamageLosesOnlyItsEntry) {
  TempDir t;
  const fs::path dest = t / "s";
  fs::create_directories(dest / "left");
  write_file(dest / "left/over.txt.kestrune-part", "half");
  write_file(dest / "same.txt", "same");
  write_file(dest / "other.txt", "not the entry's bytes");
  std::string bytes;
  std::vector<LostEntry> want;
  auto add = [&](const Piece& p, std::optional<salvage::LossReason> loss) {
    if (loss) want.push_back(lost(p.name, *loss, bytes.size()));
    bytes += local_entry(p);
  };
  add(Piece{"bad/crc/stored.txt", "stored", false, 0, 0, 0x1234}, salvage::Fault::CrcMismatch);
  add(Piece{"bad/deflate.txt", std::string("\xff\xff\xff\xff", 4), false, 8}, salvage::Fault::DoesNotDecode);
  add(Piece{"bad/streamed.txt", std::string("\xff\xff\xff\xff", 4), true, 8}, salvage::Fault::DoesNotDecode);
  add(Piece{"bzip2.txt", "BZh9", false, 12}, salvage::Fault::DoesNotDecode);
  add(Piece{"ppmd.txt", "\x06\x00\x00\x00", false, 98}, salvage::Fault::UnsupportedMethod);
  want.back().method = 98;
  add(Piece{"secret.txt", "xxxxxxxxxxxx", false, 0, zip::FLAG_ENCRYPTED}, salvage::Fault::Encrypted);
  add(Piece{"left/over.txt", "whole"}, LossKind::LeftoverPart);
  want.back().detail = (dest / "left/over.txt.kestrune-part").string();
  add(Piece{"same.txt", "same"}, std::nullopt);
  add(Piece{"other.txt", "the entry"}, LossKind::PathTaken);
  add(Piece{"folder/", ""}, std::nullopt);
  add(Piece{"good.txt", "good", true}, std::nullopt);
  auto got = salvage_bytes(bytes, dest);
  ASSERT_TRUE(got) << display(got.error());
  EXPECT_EQ(got->lost, want);
  EXPECT_FALSE(fs::exists(dest / "bad"));
  EXPECT_EQ(read_file(dest / "left/over.txt.kestrune-part"), "half");
  EXPECT_FALSE(fs::exists(dest / "left/over.txt"));
  EXPECT_EQ(read_file(dest / "other.txt"), "not the entry's bytes");
  EXPECT_TRUE(fs::is_directory(dest / "folder"));
  EXPECT_EQ(read_file(dest / "good.txt"), "good");
  EXPECT_EQ(got->files, 1u);
  EXPECT_EQ(got->already_there, 1u);
  EXPECT_EQ(got->folders, 1u);

  fs::remove(dest / "left/over.txt.kestrune-part");
  auto again = salvage_bytes(bytes, dest);
  ASSERT_TRUE(again) << display(again.error());
  EXPECT_EQ(read_file(dest / "left/over.txt"), "whole");
  EXPECT_EQ(again->already_there, 2u);
}

// Of entries of one name, read from the front, the later is the file: it
// replaces the copy this run wrote, never a file that was there before; a
// file that is the later copy makes the earlier one no loss.
TEST(Entries, TheLaterEntryOfANameIsTheFile) {
  TempDir t;
  const fs::path dest = t / "s";
  fs::create_directories(dest);
  write_file(dest / "theirs.txt", "the user's");
  write_file(dest / "again.txt", "new");
  std::string bytes;
  std::vector<LostEntry> want;
  auto add = [&](const std::string& name, const std::string& data, bool taken) {
    const uint64_t at = bytes.size();
    if (taken) want.push_back(lost(name, LossKind::PathTaken, at));
    bytes += stored(name, data);
    return at;
  };
  add("notes.txt", "old", false);
  add("theirs.txt", "old", true);
  add("again.txt", "old", false);
  const uint64_t later = add("notes.txt", "new", false);
  add("theirs.txt", "new", true);
  add("again.txt", "new", false);
  auto got = salvage_bytes(bytes, dest);
  ASSERT_TRUE(got) << display(got.error());
  EXPECT_EQ(got->lost, want);
  EXPECT_EQ(read_file(dest / "notes.txt"), "new");
  EXPECT_EQ(read_file(dest / "theirs.txt"), "the user's");
  EXPECT_EQ(read_file(dest / "again.txt"), "new");
  EXPECT_EQ(got->files, 1u);
  EXPECT_EQ(got->bytes, 3u);
  EXPECT_EQ(got->already_there, 1u);
  ASSERT_EQ(got->salvaged.size(), 1u);
  EXPECT_EQ(got->salvaged[0].header_offset, later) << "the index pass would set the earlier copy's mode";
}

// Garbage between entries is skipped once and named; the report holds the
// lines the command prints, under its header.
TEST(Report, DamagedBytesAndTheMissingIndex) {
  TempDir t;
  std::string bytes = stored("a.txt", std::string(100 - 30 - 5, 'a'));
  ASSERT_EQ(bytes.size(), 100u);
  bytes += std::string(17, 'g');
  bytes += stored("b.txt", "b");
  const std::string full = bytes + stored("c.txt", "ccc");
  auto got = salvage_bytes(full.substr(0, full.size() - 1), t.path());
  ASSERT_TRUE(got) << display(got.error());
  ASSERT_EQ(got->lost.size(), 2u);
  EXPECT_EQ(salvage::loss_reason(got->lost[0]),
            "(damaged bytes) (at byte 100): 17 bytes that are not an entry header were skipped");
  EXPECT_EQ(salvage::loss_reason(got->lost[1]), "c.txt (at byte 153): the archive ends inside it");
  EXPECT_EQ(read_file(t / "b.txt"), "b");
  EXPECT_EQ(salvage::write_report("cut.zip", *got),
            "Entries of cut.zip that Kestrune could not salvage (--salvage).\n"
            "The archive was only read, and is unchanged.\n"
            "The archive ends at byte 190 without its index (central directory), so entries stored after that point "
            "are not in the file and cannot be named here.\n"
            "\n"
            "(damaged bytes) (at byte 100): 17 bytes that are not an entry header were skipped\n"
            "c.txt (at byte 153): the archive ends inside it\n");
  LostEntry m = lost("x", salvage::Fault::UnsupportedMethod, 7);
  m.method = 98;
  EXPECT_EQ(salvage::loss_reason(m), "x (at byte 7): compression method 98 is not one Kestrune decodes");
}

// Too little room for the next file stops the salvage before it is created.
TEST(Entries, TooLittleSpaceStopsBeforeTheFile) {
  TempDir t;
  auto source = memory_source(stored("a.txt", "a") + stored("b.txt", "b"));
  auto got = salvage::walk(source, 0, t.path(), uint64_t{1} << 62);
  ASSERT_FALSE(got);
  const std::string text = display(got.error());
  EXPECT_TRUE(text.find("and writing 'a.txt' would leave less than the 4611686.0 TB to keep free. 0 files were "
                        "salvaged before it; the archive was not modified") != std::string::npos)
      << text;
  EXPECT_TRUE(fs::is_empty(t.path()));
}

// ---- The search for the descriptor of a stored entry of unknown size ----

// An archive of `length` bytes held nowhere: `head` at its start, zeros after
// it, `tail` at its end; every read's size is kept.
struct Virtual {
  std::string head, tail;
  uint64_t length = 0;
  std::shared_ptr<uint64_t> largest = std::make_shared<uint64_t>(0);
  std::shared_ptr<uint64_t> total = std::make_shared<uint64_t>(0);
  salvage::Source source() const {
    salvage::Source s;
    s.length = length;
    s.read = [v = *this](uint64_t offset, std::span<uint8_t> out) -> Result<void> {
      *v.largest = std::max<uint64_t>(*v.largest, out.size());
      *v.total += out.size();
      if (offset > v.length || v.length - offset < out.size()) return fail("read past the end");
      std::memset(out.data(), 0, out.size());
      const uint64_t end = offset + out.size();
      if (offset < v.head.size())
        std::memcpy(out.data(), v.head.data() + offset, std::min<uint64_t>(v.head.size(), end) - offset);
      const uint64_t tail_at = v.length - v.tail.size();
      if (end > tail_at) {
        const uint64_t from = std::max(offset, tail_at);
        std::memcpy(out.data() + (from - offset), v.tail.data() + (from - tail_at), end - from);
      }
      return {};
    };
    return s;
  }
};

// The data of an entry without sizes is searched a window at a time: no read
// is larger than one window, whatever is left of the archive.
TEST(Descriptor, SearchReadsOneWindowAtATime) {
  TempDir t;
  Virtual v;
  v.head = local_entry(Piece{"big.bin", "", true});
  v.head.resize(v.head.size() - 16);  // no descriptor where the data would end
  v.length = 64 * salvage::BLOCK;
  auto got = salvage_bytes_from(v.source(), t.path());
  ASSERT_TRUE(got) << display(got.error());
  EXPECT_EQ(got->lost, std::vector<LostEntry>{lost("big.bin", salvage::Fault::EndsInside, 0)});
  EXPECT_LE(*v.largest, salvage::DESCRIPTOR_WINDOW);
  EXPECT_LE(*v.total, 3 * v.length);
  EXPECT_TRUE(fs::is_empty(t.path()));
}

// Decoys are passed over: a descriptor signature whose CRC or sizes are not
// those of the bytes before it is data; the first that agrees ends the entry,
// also when it straddles two windows.
TEST(Descriptor, OnlyAMatchingDescriptorEndsTheData) {
  TempDir t;
  std::string data(salvage::BLOCK - 2 - 16, 'd');
  std::string decoy;
  put32(decoy, zip::SIG_DESCRIPTOR);
  put32(decoy, 0x12345678);
  put32(decoy, 4);
  put32(decoy, 4);
  data.insert(100, decoy);
  std::string bytes = local_entry(Piece{"a.bin", data, true});
  // The real descriptor's signature starts 2 bytes before the first window's end.
  bytes += stored("b.txt", "b");
  auto got = salvage_bytes(bytes, t.path());
  ASSERT_TRUE(got) << display(got.error());
  EXPECT_TRUE(got->lost.empty());
  EXPECT_EQ(read_file(t / "a.bin"), data);
  EXPECT_EQ(read_file(t / "b.txt"), "b");
}

// No descriptor within 4 GiB of data: the entry is lost and the walk
// searches on from its data, without reading past the bound for it.
TEST(Descriptor, SearchStopsAtItsBound) {
  TempDir t;
  Virtual v;
  salvage::EntryHeader h;
  h.name = "../never-written";
  h.flags = zip::FLAG_DESCRIPTOR;
  h.data_start = 64;
  v.head = std::string(64, '\0');
  // A descriptor that would match the zeros before it, past the bound.
  const uint64_t count = salvage::DESCRIPTOR_SEARCH_LIMIT + 2 * salvage::BLOCK;
  uint32_t crc = 0;
  {
    std::vector<uint8_t> zeros(static_cast<size_t>(salvage::BLOCK));
    for (uint64_t done = 0; done < count; done += salvage::BLOCK) crc = crc32_update(crc, zeros);
  }
  put32(v.tail, zip::SIG_DESCRIPTOR);
  put32(v.tail, crc);
  put32(v.tail, static_cast<uint32_t>(count));
  put32(v.tail, static_cast<uint32_t>(count >> 32));
  put32(v.tail, static_cast<uint32_t>(count));
  put32(v.tail, static_cast<uint32_t>(count >> 32));
  v.length = 64 + count + v.tail.size();
  salvage::WalkState state;
  state.destination = t.path();
  salvage::SalvageOutcome outcome;
  auto next = salvage::write_entry(v.source(), h, state, outcome);
  ASSERT_TRUE(next) << display(next.error());
  EXPECT_EQ(next->kind, salvage::Next::Kind::Search);
  EXPECT_EQ(next->offset, 64u);
  EXPECT_LE(*v.total, salvage::DESCRIPTOR_SEARCH_LIMIT + 4 * salvage::DESCRIPTOR_WINDOW);
  EXPECT_TRUE(fs::is_empty(t.path()));
}

// ---- Other methods, and encryption ----

// `data` through an outside compressor (reading standard input).
std::string compressed_by(const fs::path& dir, const std::string& tool, const std::string& data) {
  write_file(dir / "plain", data);
  sh(tool + " < " + q(dir / "plain") + " > " + q(dir / "packed"));
  return read_file(dir / "packed");
}

// LZMA as ZIP stores it (version, property size, properties, raw LZMA1 with
// its end marker), from Python's lzma.
std::string zip_lzma(const fs::path& dir, const std::string& data) {
  write_file(dir / "lzma.py", R"(
import lzma, struct, sys
f = {'id': lzma.FILTER_LZMA1}
props = lzma._encode_filter_properties(f)
raw = lzma.compress(open(sys.argv[1], 'rb').read(), format=lzma.FORMAT_RAW, filters=[f])
open(sys.argv[2], 'wb').write(struct.pack('<BBH', 9, 20, len(props)) + props + raw)
)");
  write_file(dir / "plain", data);
  sh("python3 " + q(dir / "lzma.py") + " " + q(dir / "plain") + " " + q(dir / "packed"));
  return read_file(dir / "packed");
}

struct StreamedCase {
  std::string what;
  uint16_t method;
  uint16_t flags;
  salvage::Fault cut;  // how it is lost when cut inside its data
};

class Streamed : public ::testing::TestWithParam<StreamedCase> {};

// An entry whose header leaves its sizes to a data descriptor, followed by
// two stored ones: its stream is decoded to find its end (or, when it does
// not mark its end, the descriptor that counts its data gives it), so it
// comes back and so do the entries after it. Cut inside its data, it is lost
// as cut off, or, without a descriptor to end it, as of no known end.
TEST_P(Streamed, TheStreamTellsWhereTheEntryEnds) {
  const StreamedCase& c = GetParam();
  TempDir t;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
  std::string packed;
  if (c.method == zip::METHOD_LZMA) {
    NEED_TOOLS("python3");
    packed = zip_lzma(t.path(), text);
  } else {
    const std::string tool = c.method == zip::METHOD_BZIP2 ? "bzip2 -c"
                             : c.method == zip::METHOD_XZ  ? "xz -c"
                                                           : "zstd -q -c";
    NEED_TOOLS(tool.substr(0, tool.find(' ')).c_str());
    packed = compressed_by(t.path(), tool, text);
  }
  Piece p{"packed.txt", packed, true, c.method, c.flags};
  p.decoded = text;
  const std::string first = local_entry(p);
  const std::string bytes = first + stored("after.txt", "after") + stored("last.txt", "last");
  const fs::path dest = t / "s";
  fs::create_directories(dest);
  auto got = salvage_bytes(bytes, dest);
  ASSERT_TRUE(got) << display(got.error());
  EXPECT_TRUE(got->lost.empty()) << salvage::loss_reason(got->lost.front());
  EXPECT_EQ(read_file(dest / "packed.txt"), text);
  EXPECT_EQ(read_file(dest / "after.txt"), "after");
  EXPECT_EQ(read_file(dest / "last.txt"), "last");

  const fs::path cut_dest = t / "cut";
  fs::create_directories(cut_dest);
  auto cut = salvage_bytes(first.substr(0, first.size() / 2), cut_dest);
  ASSERT_TRUE(cut) << display(cut.error());
  EXPECT_EQ(cut->lost, std::vector<LostEntry>{lost("packed.txt", c.cut, 0)});
  EXPECT_TRUE(fs::is_empty(cut_dest));
}

INSTANTIATE_TEST_SUITE_P(Methods, Streamed,
                         ::testing::Values(StreamedCase{"bzip2", zip::METHOD_BZIP2, 0, salvage::Fault::EndsInside},
                                           StreamedCase{"xz", zip::METHOD_XZ, 0, salvage::Fault::EndsInside},
                                           StreamedCase{"zstd", zip::METHOD_ZSTD, 0, salvage::Fault::EndsInside},
                                           StreamedCase{"lzma", zip::METHOD_LZMA, zip::FLAG_LZMA_END_MARKER,
                                                        salvage::Fault::EndsInside},
                                           StreamedCase{"lzma_unmarked", zip::METHOD_LZMA, 0, salvage::Fault::NoEnd}),
                         [](const auto& info) { return info.param.what; });

// ZipCrypto over `plain` with a fixed header whose last byte is `check`.
std::string zip_crypto_bytes(std::string_view password, std::string_view plain, uint8_t check) {
  zip::crypto::ZipCrypto enc(password);
  std::string out;
  for (int i = 0; i < 11; ++i) out += static_cast<char>(enc.encrypt_byte(static_cast<uint8_t>(i * 37)));
  out += static_cast<char>(enc.encrypt_byte(check));
  for (char ch : plain) out += static_cast<char>(enc.encrypt_byte(static_cast<uint8_t>(ch)));
  return out;
}

std::string deflated(std::string_view data) {
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(data.size())) + 64);
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return std::string(out.begin(), out.end());
}

// Encrypted entries are decrypted with the password given: the one whose
// header holds its sizes, and the streamed one whose check byte is the time's
// (its end found by decoding), and the stored one of unknown size, which its
// descriptor ends. A password their check refuses, or none, loses them; the
// walk goes on after each.
TEST(Encrypted, ThePasswordOpensWhatItFits) {
  TempDir t;
  const std::string text(30000, 'x'), streamed = std::string(20000, 'y') + "end";
  const uint32_t crc = crc_of(text);
  Piece known{"known.txt", zip_crypto_bytes("right", text, static_cast<uint8_t>(crc >> 24)), false, 0,
              zip::FLAG_ENCRYPTED};
  known.decoded = text;
  // 12 bytes of cipher header count in the compressed size, not in the decoded one.
  Piece deflate{"streamed.txt", zip_crypto_bytes("right", deflated(streamed), 0x00), true, zip::METHOD_DEFLATE,
                zip::FLAG_ENCRYPTED};  // the DOS time is 0: so is its high byte
  deflate.decoded = streamed;
  Piece unsized{"unsized.bin", zip_crypto_bytes("right", "stored", 0x00), true, 0, zip::FLAG_ENCRYPTED};
  unsized.decoded = "stored";
  std::string bytes = local_entry(known);
  const uint64_t at_streamed = bytes.size();
  bytes += local_entry(deflate);
  const uint64_t at_unsized = bytes.size();
  bytes += local_entry(unsized);
  bytes += stored("plain.txt", "plain");
  struct Row {
    std::optional<std::string> password;
    std::vector<LostEntry> lost;
  };
  const std::vector<Row> rows = {
      {"right", {}},
      {"wrong",
       {lost("known.txt", salvage::Fault::WrongPassword, 0),
        lost("streamed.txt", salvage::Fault::WrongPassword, at_streamed),
        lost("unsized.bin", salvage::Fault::WrongPassword, at_unsized)}},
      {std::nullopt,
       {lost("known.txt", salvage::Fault::Encrypted, 0), lost("streamed.txt", salvage::Fault::Encrypted, at_streamed),
        lost("unsized.bin", salvage::Fault::Encrypted, at_unsized)}},
  };
  for (const Row& r : rows) {
    const fs::path dest = t / r.password.value_or("none");
    fs::create_directories(dest);
    auto got = salvage::walk(memory_source(bytes), 0, dest, 0, r.password);
    ASSERT_TRUE(got) << display(got.error());
    std::string told;
    for (const LostEntry& l : got->lost) told += salvage::loss_reason(l) + "\n";
    EXPECT_EQ(got->lost, r.lost) << r.password.value_or("none") << ":\n" << told;
    EXPECT_EQ(read_file(dest / "plain.txt"), "plain");
    const bool opened = r.password == "right";
    EXPECT_EQ(fs::exists(dest / "known.txt"), opened);
    EXPECT_EQ(fs::exists(dest / "streamed.txt"), opened);
    EXPECT_EQ(fs::exists(dest / "unsized.bin"), opened);
    if (!opened) continue;
    EXPECT_EQ(read_file(dest / "known.txt"), text);
    EXPECT_EQ(read_file(dest / "streamed.txt"), streamed);
    EXPECT_EQ(read_file(dest / "unsized.bin"), "stored");
  }
}

// ---- Times ----

class Utc : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
const auto* const utc = ::testing::AddGlobalTestEnvironment(new Utc);

TEST(Times, OnlyDatesOfTheCalendar) {
  auto dos = [](int y, int mo, int d, int h, int mi, int s2) {
    return std::pair<uint16_t, uint16_t>(static_cast<uint16_t>((y - 1980) << 9 | mo << 5 | d),
                                         static_cast<uint16_t>(h << 11 | mi << 5 | s2));
  };
  struct Row {
    std::pair<uint16_t, uint16_t> at;
    std::optional<int64_t> want;
  };
  const std::vector<Row> rows = {
      {dos(2000, 2, 29, 12, 0, 0), 951825600},         {dos(2001, 2, 29, 12, 0, 0), std::nullopt},
      {dos(1900 + 200, 2, 29, 0, 0, 0), std::nullopt}, {dos(2024, 4, 31, 0, 0, 0), std::nullopt},
      {dos(2024, 13, 1, 0, 0, 0), std::nullopt},       {dos(2024, 1, 0, 0, 0, 0), std::nullopt},
      {dos(2024, 1, 1, 24, 0, 0), std::nullopt},       {dos(2024, 1, 1, 0, 60, 0), std::nullopt},
      {dos(2024, 1, 1, 0, 0, 31), std::nullopt},       {dos(2024, 1, 1, 0, 0, 29), 1704067258},
      {dos(2024, 1, 1, 0, 0, 30), 1704067258},         {dos(2024, 1, 1, 0, 0, 28), 1704067256},
  };
  for (const Row& r : rows) {
    auto got = archive::from_checked_dos_time(r.at.first, r.at.second);
    EXPECT_EQ(got ? std::optional<int64_t>(got->sec) : std::nullopt, r.want) << r.at.first << " " << r.at.second;
  }
}

}  // namespace
