// 7z blocks decoded through their coder trees: archives 7zz writes with one
// block and a plain header, streams made by the zstd and lz4 tools and by
// libbrotlienc, and forged folders that must fail cleanly.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/archive/archive_errors.hpp"
#include "core/archive/sevenz/coders.hpp"
#include "core/base/errors.hpp"
#include "support/streams.hpp"
#include "support/support.hpp"

using namespace kestrune;
using namespace testing_support;
namespace sz = kestrune::archive::sevenz;

namespace {

// Text, random bytes, and rising 32-bit numbers with x86 call opcodes among
// them: every filter and coder has something to do.
std::string fixture() {
  // Fixed seeds give the same bytes in every run. The two loops add 65536 random bytes and 20000
  // five-byte records to the text.
  std::string s = sample_text(160000, 7);
  std::mt19937 rng(11);
  for (int i = 0; i < 65536; ++i) s += static_cast<char>(rng());
  for (uint32_t i = 0; i < 20000; ++i) {
    // A record is one opcode-like byte and i * 16 as four little-endian bytes: i = 5 gives E8 50
    // 00 00 00. The operand rises steadily, which gives the branch filters and Delta something to
    // convert.
    s += static_cast<char>(i % 5 == 0 ? 0xE8 : i & 0xFF);
    for (int k = 0; k < 4; ++k) s += static_cast<char>((i * 16) >> (8 * k));
  }
  return s;
}

// Built on the first call and kept until the program ends, so sources made by range() may refer to
// it.
const std::string& data() {
  static const std::string d = fixture();
  return d;
}

// Just enough of a plain 7z header to find one block and its pack streams.
struct Plain {
  // Counted from the end of the 32-byte signature header; decode_7z adds the 32.
  uint64_t pack_pos = 0;
  std::vector<uint64_t> pack_sizes;
  sz::Folder folder;
};

// A forward cursor over a header. Running out of bytes or meeting an unexpected one throws, so an
// archive of another layout fails the test instead of being misread.
class Bytes {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  uint8_t byte() {
    if (at_ >= b_.size()) throw std::runtime_error("header ends early");
    return static_cast<uint8_t>(b_[at_++]);
  }
  // 7z's variable-length number: the leading 1-bits of the first byte count the bytes that follow,
  // low byte first, and its bits below the first 0 are the top of the value. 81 02 reads one more
  // byte, 0x02, then adds (0x81 & 0x3F) << 8, giving 0x102. A first byte of FF takes eight bytes
  // and leaves the loop at its end.
  uint64_t number() {
    uint8_t first = byte();
    uint64_t value = 0;
    for (int i = 0, mask = 0x80; i < 8; ++i, mask >>= 1) {
      if (!(first & mask)) return value | uint64_t(first & (mask - 1)) << (8 * i);
      value |= uint64_t{byte()} << (8 * i);
    }
    return value;
  }
  void expect(uint8_t b) {
    if (byte() != b) throw std::runtime_error("unexpected header byte");
  }

 private:
  // A view, not a copy: the archive string must outlive the cursor.
  std::string_view b_;
  size_t at_ = 0;
};

// Reads the header strictly front to back, since the position of a field depends on the lengths of
// those before it. It accepts just the layout make_7z asks for: a header neither packed nor
// encrypted, and one block.
Plain parse_plain(const std::string& archive) {
  uint64_t next_offset = 0, next_size = 0;
  // Offset and size of the header stand at bytes 12 and 20 as little-endian 64-bit numbers, copied
  // raw, so this relies on a little-endian host. The offset counts from byte 32.
  std::memcpy(&next_offset, archive.data() + 12, 8);
  std::memcpy(&next_size, archive.data() + 20, 8);
  Bytes h(std::string_view(archive).substr(32 + next_offset, next_size));
  Plain p;
  h.expect(0x01);
  h.expect(0x04);
  h.expect(0x06);
  p.pack_pos = h.number();
  p.pack_sizes.resize(h.number());
  h.expect(0x09);
  for (auto& s : p.pack_sizes) s = h.number();
  // Whatever stands between the pack sizes and the tag 0x07 is skipped unread. If the tag never
  // comes, byte() throws at the end of the header.
  for (uint8_t b = h.byte(); b != 0x07; b = h.byte()) {
  }
  h.expect(0x0B);
  if (h.number() != 1) throw std::runtime_error("not one block");
  h.expect(0);
  sz::Folder& f = p.folder;
  f.coders.resize(h.number());
  uint64_t ins = 0, outs = 0;
  for (auto& c : f.coders) {
    // The low four bits are the id's length, 0x10 announces explicit stream counts and 0x20
    // properties. 0x23 thus means a three-byte id and properties, with the counts a default Coder
    // starts with left as they are.
    uint8_t flags = h.byte();
    for (int i = 0; i < (flags & 0x0F); ++i) c.id.push_back(h.byte());
    if (flags & 0x10) {
      c.inputs = static_cast<uint32_t>(h.number());
      c.outputs = static_cast<uint32_t>(h.number());
    }
    if (flags & 0x20) {
      c.props.resize(h.number());
      for (auto& b : c.props) b = h.byte();
    }
    ins += c.inputs;
    outs += c.outputs;
  }
  // All outputs but one feed another coder's input; the one left over is the block's data. Hence
  // one bind fewer than outputs.
  f.binds.resize(outs - 1);
  for (auto& b : f.binds) {
    b.in = h.number();
    b.out = h.number();
  }
  // Inputs that no bind feeds take pack streams. With a filter over LZMA2 there are 2 inputs and 1
  // bind, so 1 pack stream.
  uint64_t packed = ins - f.binds.size();
  // The header leaves out the index when a single input is left, so it has to be found as the one
  // no bind names. With several, the indices are written out, in the order of the pack streams.
  if (packed == 1) {
    for (uint64_t i = 0; i < ins; ++i)
      if (std::none_of(f.binds.begin(), f.binds.end(), [&](const sz::BindPair& b) { return b.in == i; }))
        f.packed.push_back(i);
  } else {
    for (uint64_t i = 0; i < packed; ++i) f.packed.push_back(h.number());
  }
  h.expect(0x0C);
  // One size per output, not per block: a filter and the coder below it both declare theirs.
  for (uint64_t i = 0; i < outs; ++i) f.unpack_sizes.push_back(h.number());
  return p;
}

// The fixed switches keep the header in the form parse_plain can read, also when a password
// encrypts the data.
std::string make_7z(const std::string& switches, std::optional<std::string> password = std::nullopt) {
  TempDir dir;
  write_file(dir / "data.bin", data());
  std::string cmd = "cd " + sh_quote(dir.path()) + " && 7zz a -mhc=off -mhe=off -ms=on " + switches +
                    (password ? " -p" + sh_quote(*password) : "") + " a.7z data.bin";
  Ran r = run(cmd);
  // EXPECT, because gtest's ASSERT macros return without a value and so do not fit a function that
  // returns a string.
  EXPECT_EQ(r.status, 0) << r.output;
  return read_file(dir / "a.7z");
}

// A source over bytes [at, at + size) of `bytes`, which outlive it.
codecs::Source range(const std::string& bytes, uint64_t at, uint64_t size) {
  // The position is shared, so copies of the returned lambda go on from the same place rather than
  // starting again.
  auto pos = std::make_shared<uint64_t>(at);
  // A range that reaches past the end is clipped to the string and simply ends sooner, with a read
  // of 0 bytes.
  uint64_t end = std::min<uint64_t>(at + size, bytes.size());
  return [&bytes, pos, end](std::span<uint8_t> out) -> Result<size_t> {
    size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), end - *pos));
    std::memcpy(out.data(), bytes.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// A read of 0 bytes means the end. On an error TRY returns at once and the bytes gathered so far
// are dropped, so a caller sees either the complete output or the error.
Result<std::string> read_all(codecs::Reader& r) {
  std::string out;
  std::vector<uint8_t> buf(50000);
  for (;;) {
    size_t n = TRY(r.read(buf));
    if (!n) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

// Errors found while building the coder tree and errors found while reading come back the same
// way, so a test need not know which stage refuses a folder.
Result<std::string> decode(const sz::Folder& f, std::vector<codecs::Source> packed, const sz::BlockOptions& o = {}) {
  auto r = TRY(sz::decode_block(f, std::move(packed), o));
  return read_all(*r);
}

// The block of a 7zz archive, its pack streams cut by `cut` bytes at the end.
Result<std::string> decode_7z(const std::string& archive, const Plain& p, const sz::BlockOptions& o = {},
                              uint64_t cut = 0) {
  std::vector<codecs::Source> packed;
  uint64_t at = 32 + p.pack_pos;
  for (uint64_t s : p.pack_sizes) {
    // The cut is limited to the stream's size, so a stream of 50 bytes cut by 200 becomes empty
    // instead of wrapping round.
    packed.push_back(range(archive, at, s - std::min(s, cut)));
    // Steps by the full size, not the cut one, so the next stream still starts at its true place.
    at += s;
  }
  return decode(p.folder, std::move(packed), o);
}

// The smallest folder: input 0 takes the sole pack stream, nothing is bound, and `size` is the
// declared length of the output.
sz::Folder one_coder(std::vector<uint8_t> id, std::vector<uint8_t> props, uint64_t size) {
  sz::Folder f;
  f.coders.push_back({std::move(id), 1, 1, std::move(props)});
  f.packed = {0};
  f.unpack_sizes = {size};
  return f;
}

const sz::HeaderError* header_fault(const Error& e) { return find<sz::HeaderError>(e); }

struct Row {
  const char* switches;
  std::vector<std::string_view> methods;  // as the block names them, coder by coder
};

TEST(SevenZCoders, BlocksThat7zzWritesDecodeToTheirData) {
  NEED_TOOLS("7zz");
  const Row rows[] = {
      {"-m0=Copy", {"Copy"}},
      {"-m0=LZMA", {"LZMA"}},
      {"-m0=LZMA:eos", {"LZMA"}},
      {"-m0=LZMA2", {"LZMA2"}},
      {"-m0=BZip2 -mmt=1", {"BZip2"}},
      {"-m0=BZip2 -mmt=4 -mx=9", {"BZip2"}},
      {"-m0=Deflate", {"Deflate"}},
      {"-mf=BCJ -m0=LZMA2", {"BCJ", "LZMA2"}},
      {"-mf=BCJ -m0=LZMA", {"BCJ", "LZMA"}},
      {"-mf=ARM64 -m0=LZMA2", {"ARM64", "LZMA2"}},
      {"-mf=Delta:4 -m0=LZMA2", {"Delta", "LZMA2"}},
      {"-mf=PPC -m0=LZMA2", {"PPC", "LZMA2"}},
      {"-mf=ARM -m0=LZMA2", {"ARM", "LZMA2"}},
      {"-mf=ARMT -m0=LZMA", {"ARMT", "LZMA"}},
      {"-mf=SPARC -m0=LZMA2", {"SPARC", "LZMA2"}},
      {"-mf=IA64 -m0=LZMA2", {"IA64", "LZMA2"}},
      // Filters over coders liblzma does not decode.
      {"-mf=BCJ -m0=BZip2", {"BCJ", "BZip2"}},
      {"-m0=Delta:4 -m1=Deflate", {"Delta", "Deflate"}},
      {"-m0=ARM64 -m1=Copy", {"ARM64", "Copy"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.switches);
    std::string archive = make_7z(row.switches);
    Plain p = parse_plain(archive);
    std::vector<std::string_view> names;
    for (const auto& c : p.folder.coders) {
      // An id without a name becomes "?", which matches no row and so shows up in the comparison
      // below.
      names.push_back(sz::method_name(c.id).value_or("?"));
      EXPECT_TRUE(sz::decodes(c.id));
    }
    std::vector<std::string_view> want = row.methods;
    // The order of coders in the header need not be that of the switches, so both lists are sorted
    // and compared by content alone.
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    auto got = decode_7z(archive, p);
    ASSERT_TRUE(got) << display(got.error());
    // Compared inside EXPECT_TRUE, so that a mismatch does not print hundreds of kilobytes.
    EXPECT_TRUE(*got == data()) << "decoded " << got->size() << " bytes";
    // The pack stream cut short is an error, never a shorter success.
    auto cut = decode_7z(archive, p, {}, 200);
    EXPECT_FALSE(cut);
  }
}

TEST(SevenZCoders, DeclaredSizeBoundsTheBlock) {
  NEED_TOOLS("7zz");
  for (const char* switches : {"-m0=Copy", "-m0=LZMA2", "-m0=BZip2", "-m0=Deflate", "-mf=Delta:4 -m0=LZMA2"}) {
    SCOPED_TRACE(switches);
    std::string archive = make_7z(switches);
    Plain p = parse_plain(archive);
    struct Case {
      int64_t change;
      IoKind kind;
      const char* text;
    } cases[] = {{-1, IoKind::InvalidData, "decoded data exceeds declared size"},
                 {+1, IoKind::UnexpectedEof, "decoded data shorter than declared size"}};
    for (const Case& c : cases) {
      Plain q = p;
      // The sizes of all coders move together, so a filter and the coder below it still agree and
      // just the data contradicts them. Adding -1 to an unsigned size wraps round to one less, as
      // meant.
      for (auto& s : q.folder.unpack_sizes) s += c.change;
      auto got = decode_7z(archive, q);
      ASSERT_FALSE(got);
      EXPECT_EQ(io_kind(got.error()), c.kind) << display(got.error());
      EXPECT_NE(display(got.error()).find(c.text), std::string::npos) << display(got.error());
    }
  }
}

TEST(SevenZCoders, AesWithTheRightPasswordOnlyAndNoneAsked) {
  NEED_TOOLS("7zz");
  for (const char* switches : {"-m0=LZMA2", "-m0=Copy", "-mf=BCJ -m0=LZMA2"}) {
    SCOPED_TRACE(switches);
    // The three last characters take 2, 3 and 4 bytes in UTF-8 but 1, 1 and 2 units in UTF-16, the
    // form the key is made from.
    const std::string password = "Kennwort \xC3\xBC\xE2\x82\xAC\xF0\x9F\x94\x91";  // ü, €, and a pair of surrogates
    std::string archive = make_7z(switches, password);
    Plain p = parse_plain(archive);
    // Without this check an archive left unencrypted would pass the test with the right password.
    ASSERT_TRUE(std::any_of(p.folder.coders.begin(), p.folder.coders.end(),
                            [](const sz::Coder& c) { return sz::is_aes(c.id); }));
    sz::BlockOptions o;
    o.password = password;
    auto got = decode_7z(archive, p, o);
    ASSERT_TRUE(got) << display(got.error());
    EXPECT_TRUE(*got == data());

    auto none = decode_7z(archive, p);
    ASSERT_FALSE(none);
    EXPECT_TRUE(holds<PasswordNeeded>(none.error())) << display(none.error());

    // A prefix of the right password, so a key made from part of it would be noticed.
    o.password = "Kennwort";
    auto wrong = decode_7z(archive, p, o);
    if (std::string(switches) == "-m0=Copy") {
      // Nothing below AES checks: the bytes differ, and the block's CRC is the reader's.
      ASSERT_TRUE(wrong);
      EXPECT_FALSE(*wrong == data());
    } else {
      EXPECT_FALSE(wrong);
    }
  }
}

// Salt and IV as properties, the key made outside (python3's hashlib) and
// the data encrypted by the openssl tool.
TEST(SevenZCoders, AesSaltAndIvFromTheProperties) {
  NEED_TOOLS("openssl", "python3");
  const std::string plain = sample_text(64, 3), salt = "SALTsalt", iv = "iv123";
  // 0x3F stands for no hashing: the key is salt and password padded with zeros, here 8 + 16 bytes
  // and 8 zeros. 3 means 2^3 = 8 rounds of SHA-256 input.
  for (uint8_t power : {uint8_t{0x3F}, uint8_t{3}}) {
    SCOPED_TRACE(int{power});
    TempDir dir;
    write_file(dir / "plain", plain);
    std::string key_py =
        "import hashlib,sys\n"
        "p,salt,pw=int(sys.argv[1]),sys.argv[2].encode(),sys.argv[3].encode('utf-16-le')\n"
        "if p==63: k=(salt+pw+bytes(32))[:32]\n"
        "else:\n"
        " h=hashlib.sha256()\n"
        " for i in range(1<<p): h.update(salt+pw+i.to_bytes(8,'little'))\n"
        " k=h.digest()\n"
        "print(k.hex())\n";
    write_file(dir / "key.py", key_py);
    Ran key =
        run("python3 " + sh_quote((dir / "key.py").string()) + " " + std::to_string(power) + " " + salt + " pässwort");
    ASSERT_EQ(key.status, 0) << key.output;
    // "iv123" in hex, filled up with zeros to the 16 bytes of an AES block; it must change along
    // with `iv`. The plain text is a multiple of 16 bytes because -nopad demands it.
    std::string iv_hex = "69763132330000000000000000000000";
    // The first 64 characters are the 32-byte key in hex; the newline that print adds is left off.
    Ran enc = run("openssl enc -aes-256-cbc -nopad -K " + key.output.substr(0, 64) + " -iv " + iv_hex + " -in " +
                  sh_quote((dir / "plain").string()) + " -out " + sh_quote((dir / "enc").string()));
    ASSERT_EQ(enc.status, 0) << enc.output;
    std::string packed = read_file(dir / "enc");
    // The two top bits each add one to the sizes of salt and IV, and the second byte holds the
    // rest: 8 and 5 bytes give 7 << 4 | 4 = 0x74. The low six bits of the first byte are the
    // power.
    std::vector<uint8_t> props{static_cast<uint8_t>(0xC0 | power),
                               static_cast<uint8_t>((salt.size() - 1) << 4 | (iv.size() - 1))};
    props.insert(props.end(), salt.begin(), salt.end());
    props.insert(props.end(), iv.begin(), iv.end());
    sz::BlockOptions o;
    o.password = "pässwort";
    auto got = decode(one_coder({0x06, 0xF1, 0x07, 0x01}, props, plain.size()), {range(packed, 0, packed.size())}, o);
    ASSERT_TRUE(got) << display(got.error());
    EXPECT_EQ(*got, plain);
    // Encrypted data that is not whole blocks is damaged.
    auto cut = decode(one_coder({0x06, 0xF1, 0x07, 0x01}, props, 40), {range(packed, 0, 40)}, o);
    EXPECT_FALSE(cut);
  }
}

TEST(SevenZCoders, AesKeyDerivationBeyondReasonIsRefused) {
  // Power 25: 2^25 hashing rounds; no salt or IV.
  sz::Folder f = one_coder({0x06, 0xF1, 0x07, 0x01}, {0x19}, 16);
  std::string packed(16, 'x');
  sz::BlockOptions o;
  o.password = "p";
  auto got = decode(f, {range(packed, 0, 16)}, o);
  ASSERT_FALSE(got);
  const sz::HeaderError* h = header_fault(got.error());
  ASSERT_NE(h, nullptr) << display(got.error());
  EXPECT_EQ(h->fault, sz::HeaderFault::Unsupported);
}

TEST(SevenZCoders, ForgedDictionaryDecodesWithinTheOutputsSize) {
  NEED_TOOLS("7zz");
  for (const char* switches : {"-m0=LZMA", "-m0=LZMA2", "-mf=BCJ -m0=LZMA"}) {
    SCOPED_TRACE(switches);
    std::string archive = make_7z(switches);
    Plain p = parse_plain(archive);
    for (auto& c : p.folder.coders) {
      // Bytes 1 to 4 of LZMA's properties are the dictionary size, here 4 GiB - 1; byte 0 holds
      // the literal and position bits and must stay. For LZMA2 the single byte 40 means the same
      // size.
      if (sz::is_lzma(c.id)) std::memset(c.props.data() + 1, 0xFF, 4);
      if (sz::is_lzma2(c.id)) c.props[0] = 40;
    }
    // In a child whose address space cannot hold a 4 GiB dictionary.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      // Sanitizers reserve far more address space than 2 GiB for themselves, so under them just
      // the check of the peak below applies.
      rlimit lim{uint64_t{2} << 30, uint64_t{2} << 30};
      setrlimit(RLIMIT_AS, &lim);
#endif
      auto got = decode_7z(archive, p);
      rusage use{};
      getrusage(RUSAGE_SELF, &use);
      // Linux gives ru_maxrss in KiB, so the bound is 512 MiB. _exit skips the exit handlers
      // inherited from the parent, and the exit code carries the verdict; *got is looked at only
      // after success.
      _exit(!got ? 1 : *got != data() ? 2 : use.ru_maxrss > 512 * 1024 ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: failed, 2: wrong bytes, 3: too much memory";
  }
}

TEST(SevenZCoders, MemoryBeyondTheLimitIsAHeaderError) {
  NEED_TOOLS("7zz");
  std::string archive = make_7z("-m0=LZMA2");
  Plain p = parse_plain(archive);
  sz::BlockOptions o;
  o.memory_limit = 64 * 1024;
  auto got = decode_7z(archive, p, o);
  ASSERT_FALSE(got);
  const sz::HeaderError* h = header_fault(got.error());
  ASSERT_NE(h, nullptr) << display(got.error());
  EXPECT_EQ(h->fault, sz::HeaderFault::MemoryLimit);
  // Both numbers are in KiB: the limit of 65536 bytes is reported as 64.
  EXPECT_EQ(h->second, 64u);
  // The dictionary is the data's size at most: near 250 KiB here, not 16 MiB.
  EXPECT_GT(h->first, data().size() / 1024);
  EXPECT_LT(h->first, 2 * data().size() / 1024);
}

// Raw liblzma output of a chain of filters ending in LZMA2 (dictionary 1 MiB).
std::string lzma_raw(std::vector<lzma_filter> chain, const std::string& in, bool encode) {
  lzma_options_lzma lz{};
  lzma_lzma_preset(&lz, 1);
  // BcjStartOffsetIsHonoured declares this dictionary with the property 18, which means 2 << (18 /
  // 2 + 11) = 2 MiB, enough to cover it.
  lz.dict_size = 1 << 20;
  // The chain points to the local `lz`, which is fine as the coder ends before this function
  // returns. The entry with LZMA_VLI_UNKNOWN closes the list, as liblzma requires.
  chain.push_back({LZMA_FILTER_LZMA2, &lz});
  chain.push_back({LZMA_VLI_UNKNOWN, nullptr});
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(encode ? lzma_raw_encoder(&s, chain.data()) : lzma_raw_decoder(&s, chain.data()), LZMA_OK);
  // A guess at the room needed in either direction. Were it too small, the single lzma_code call
  // would not reach LZMA_STREAM_END and the check below would report it.
  std::string out(in.size() * 2 + 65536, '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(in.data());
  s.avail_in = in.size();
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(out.size() - s.avail_out);
  lzma_end(&s);
  return out;
}

TEST(SevenZCoders, BcjStartOffsetIsHonoured) {
  lzma_options_bcj bcj{0x1234};
  std::string fused = lzma_raw({{LZMA_FILTER_X86, &bcj}}, data(), true);
  // The filtered bytes alone: the same stream decoded without the filter.
  std::string filtered = lzma_raw({}, fused, false);
  // If the filter had changed nothing, the decodes with and without the offset could not be told
  // apart.
  ASSERT_NE(filtered, data());
  struct Case {
    const char* what;
    std::vector<uint8_t> below_id, below_props;
    const std::string* packed;
  } cases[] = {{"over LZMA2", {0x21}, {18}, &fused}, {"over Copy", {0x00}, {}, &filtered}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool with_offset : {true, false}) {
      sz::Folder f;
      std::vector<uint8_t> props;
      // 0x1234 as four little-endian bytes; empty properties mean a start offset of 0.
      if (with_offset) props = {0x34, 0x12, 0, 0};
      f.coders = {{{0x03, 0x03, 0x01, 0x03}, 1, 1, props}, {c.below_id, 1, 1, c.below_props}};
      // Input 0, the filter's, takes output 1, that of the coder below, whose own input 1 takes
      // the pack stream.
      f.binds = {{0, 1}};
      f.packed = {1};
      f.unpack_sizes = {data().size(), data().size()};
      auto got = decode(f, {range(*c.packed, 0, c.packed->size())});
      ASSERT_TRUE(got) << display(got.error());
      // BCJ has no check of its own: with the wrong offset decoding succeeds but gives other
      // addresses, so the content must differ.
      EXPECT_EQ(*got == data(), with_offset);
    }
  }
}

TEST(SevenZCoders, PpmdModelBeyondTheLimitIsAHeaderError) {
  // Order 6, a 64 MiB model.
  std::vector<uint8_t> props{6, 0, 0, 0, 4};
  sz::BlockOptions o;
  o.memory_limit = 16 << 20;
  std::string packed(10, 'x');
  auto got = decode(one_coder({0x03, 0x04, 0x01}, props, 10), {range(packed, 0, 10)}, o);
  ASSERT_FALSE(got);
  const sz::HeaderError* h = header_fault(got.error());
  ASSERT_NE(h, nullptr) << display(got.error());
  EXPECT_EQ(h->fault, sz::HeaderFault::MemoryLimit);
  EXPECT_EQ(h->first, 64u << 10);
  EXPECT_EQ(h->second, 16u << 10);
}

std::string brotli(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  // Goes in as the room in `out` and comes back as the number of bytes written.
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()),
                                    &n, reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

std::string skippable_frame() {
  std::string f = "\x50\x2A\x4D\x18";
  // The length is given because the literal holds zero bytes; without it the string would stop
  // after \x05. It must match the five bytes of "abcde".
  f += std::string("\x05\x00\x00\x00", 4);
  return f + "abcde";
}

// 7-Zip ZS's Brotli: each stream behind a 16-byte skippable frame that holds
// its compressed size, "BR" and its size in 64 KiB units; a writer with
// several threads writes one such frame per piece.
std::string zs_brotli(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) {
    const std::string stream = brotli(piece);
    auto le = [&](uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le(0x184D2A50, 4);
    // The frame's payload is 4 + 2 + 2 = 8 bytes, the three fields that follow.
    le(8, 4);
    le(stream.size(), 4);
    le(0x5242, 2);
    // Rounded up: 65536 bytes make 1 unit, 65537 make 2.
    le((piece.size() + 0xFFFF) >> 16, 2);
    out += stream;
  }
  return out;
}

// Two halves compressed apart by a tool, `between` them.
std::string halves_by(const std::string& tool, const std::string& between) {
  TempDir dir;
  std::string out;
  size_t half = data().size() / 2;
  for (int part = 0; part < 2; ++part) {
    // The second part runs to the end, so an odd size loses no byte.
    write_file(dir / "in", data().substr(part ? half : 0, part ? std::string::npos : half));
    Ran r = run(tool + " -q -c " + sh_quote((dir / "in").string()) + " > " + sh_quote((dir / "out").string()));
    EXPECT_EQ(r.status, 0) << r.output;
    out += read_file(dir / "out");
    if (!part) out += between;
  }
  return out;
}

TEST(SevenZCoders, ZstdLz4BrotliAndConcatenatedBzip2Streams) {
  NEED_TOOLS("zstd", "lz4", "bzip2");
  struct Case {
    const char* what;
    std::vector<uint8_t> id;
    std::string packed;
  } cases[] = {
      {"zstd", {0x04, 0xF7, 0x11, 0x01}, halves_by("zstd", skippable_frame())},
      {"lz4", {0x04, 0xF7, 0x11, 0x04}, halves_by("lz4", skippable_frame())},
      {"brotli", {0x04, 0xF7, 0x11, 0x02}, brotli(data())},
      {"brotli, 7-Zip ZS's frame", {0x04, 0xF7, 0x11, 0x02}, zs_brotli({data()})},
      {"brotli, 7-Zip ZS's frames of two threads",
       {0x04, 0xF7, 0x11, 0x02},
       zs_brotli({data().substr(0, data().size() / 2), data().substr(data().size() / 2)})},
      {"bzip2", {0x04, 0x02, 0x02}, halves_by("bzip2", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // True when exactly one side holds: bzip2 must not count as a ZS method and the others must.
    EXPECT_TRUE(sz::is_zs(c.id) != (std::string_view(c.what) == "bzip2"));
    sz::Folder f = one_coder(c.id, {}, data().size());
    auto got = decode(f, {range(c.packed, 0, c.packed.size())});
    ASSERT_TRUE(got) << display(got.error());
    EXPECT_TRUE(*got == data());
    // The first half may still be whole here; a damaged end must fail all the same and not pass as
    // a shorter result.
    auto cut = decode(f, {range(c.packed, 0, c.packed.size() - 30)});
    EXPECT_FALSE(cut);
  }
}

TEST(SevenZCoders, MethodNames) {
  struct Case {
    std::vector<uint8_t> id;
    std::optional<std::string_view> name;
    bool decoded;
  } cases[] = {
      {{0x21}, "LZMA2", true},
      {{0x03, 0x01, 0x01}, "LZMA", true},
      {{0x03, 0x04, 0x01}, "PPMD", true},
      {{0x03, 0x03, 0x01, 0x1B}, "BCJ2", true},
      {{0x0B}, "RISCV", true},
      {{0x06, 0xF1, 0x07, 0x01}, "7zAES", true},
      {{0x04, 0x01, 0x09}, "Deflate64", false},
      {{0x04, 0xF7, 0x11, 0x05}, "LZ5", false},
      {{0x04, 0x01, 0x99}, std::nullopt, false},
      {{0x21, 0x00}, std::nullopt, false},
  };
  // Having a name and being decodable are separate: Deflate64 and LZ5 are named but not decoded.
  // An id must match in full, so 21 00 is not LZMA2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("none"));
    EXPECT_EQ(sz::method_name(c.id), c.name);
    EXPECT_EQ(sz::decodes(c.id), c.decoded);
  }
  std::string packed(10, 'x');
  auto got = decode(one_coder({0x04, 0x01, 0x09}, {}, 10), {range(packed, 0, 10)});
  ASSERT_FALSE(got);
  const sz::HeaderError* h = header_fault(got.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->fault, sz::HeaderFault::Unsupported);
  // The error carries the method's name, so a message can say what is not supported.
  EXPECT_EQ(h->text, "Deflate64");
}

TEST(SevenZCoders, ForgedBindingsAreInconsistent) {
  const sz::Coder copy{{0x00}, 1, 1, {}};
  // With one input and one output per coder, coder i owns input i and output i, so a bind {0, 1}
  // reads as coder 0 fed by coder 1.
  auto folder = [&](size_t coders, std::vector<sz::BindPair> binds, std::vector<uint64_t> packed) {
    sz::Folder f;
    f.coders.assign(coders, copy);
    f.binds = std::move(binds);
    f.packed = std::move(packed);
    f.unpack_sizes.assign(coders, 4);
    return f;
  };
  struct Case {
    const char* what;
    sz::Folder f;
  } cases[] = {
      {"a cycle beside the main coder", folder(3, {{1, 2}, {2, 1}}, {0})},
      {"a coder fed by itself", folder(2, {{1, 1}}, {0})},
      {"a bind to an output out of range", folder(2, {{0, 7}}, {1})},
      {"a bind from an input out of range", folder(2, {{9, 1}}, {0})},
      {"a pack stream into a bound input", folder(2, {{0, 1}}, {0})},
      {"an output bound twice", folder(3, {{0, 1}, {1, 1}}, {2})},
      {"an input fed by nothing", folder(2, {{0, 1}}, {})},
      {"no coders", folder(0, {}, {0})},
      {"a coder with no output",
       [&] {
         sz::Folder f = folder(2, {}, {0, 1});
         f.coders[1].outputs = 0;
         // One size goes along with the output, so sizes and outputs still agree in number and the
         // missing output is the fault.
         f.unpack_sizes.pop_back();
         return f;
       }()},
      {"too many coders", folder(200, {}, {0})},
  };
  std::string packed(4, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<codecs::Source> sources;
    // As many sources as the folder names pack streams, so their number is not what gets refused.
    for (size_t i = 0; i < c.f.packed.size(); ++i) sources.push_back(range(packed, 0, 4));
    auto got = decode(c.f, std::move(sources));
    ASSERT_FALSE(got);
    const sz::HeaderError* h = header_fault(got.error());
    ASSERT_NE(h, nullptr) << display(got.error());
    EXPECT_EQ(h->fault, sz::HeaderFault::Inconsistent) << h->text;
  }
  // A well-bound chain of copies decodes.
  auto ok = decode(folder(3, {{0, 1}, {1, 2}}, {2}), {range(packed, 0, 4)});
  ASSERT_TRUE(ok) << display(ok.error());
  EXPECT_EQ(*ok, packed);
}

}  // namespace
