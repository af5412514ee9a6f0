/*
 * Checks how the kind of an archive is decided from its bytes and its name, and the exact
 * sentences given when it is refused. Small builders and command-line tools make the inputs in a
 * temporary folder; the main table pairs each input with a kind or a refusal and sends it through
 * detect_path, which opens it as a volume list and hands that to archive::detect. The other tests
 * call the detection helpers directly or check special volume sets. When an environment variable
 * is set, a static initializer turns the test binary into a small sniffing program that exits
 * before any test runs; the test of interrupted reads starts it that way.
 */
#include "core/archive/detect.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/archive/archive_errors.hpp"
#include "core/archive/zip/bid.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using testing_support::read_file;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::tool_ready;
using testing_support::write_file;
namespace fs = std::filesystem;
using archive::Kind;

// Run as a child (under strace) with KESTRUNE_TEST_SNIFF=path: prints what
// sniff_format and classify_input make of the file, then exits.
int helper_mode() {
  const char* path = std::getenv("KESTRUNE_TEST_SNIFF");
  if (!path) return 0;
  // An empty result is printed as "none", so the parent gets two words whatever was found.
  auto name = [](std::optional<Kind> k) { return k ? std::string(archive::kind_name(*k)) : std::string("none"); };
  std::printf("%s %s\n", name(archive::sniff_format(path)).c_str(), name(archive::classify_input(path)).c_str());
  // _exit doesn't flush stdio buffers, so without this the line would be lost when stdout is a
  // pipe.
  std::fflush(stdout);
  _exit(0);
}
// Initialised before main, so the child prints and exits before GoogleTest starts. In a normal run
// the variable is unset and this is just 0; nothing reads it, hence the attribute.
[[maybe_unused]] const int helper_exit = helper_mode();

// Builds strings from numbers, so zero bytes don't end them early and a hex escape can't swallow
// the letter after it.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s += static_cast<char>(c);
  return s;
}

// Writes a tar number field: width - 1 octal digits with leading zeros, then a NUL. It fills from
// the right, three bits a digit, so octal(0644, 8) gives "0000644" and the NUL. High digits that
// don't fit are dropped.
std::string octal(uint64_t v, size_t width) {
  std::string s(width - 1, '0');
  for (size_t i = s.size(); i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
  return s + '\0';
}

// A tar header block of an old writer: checksum right, no "ustar" magic;
// some old writers summed the bytes as signed numbers.
std::string old_tar_block(const std::string& name, bool signed_sum = false) {
  std::string b(512, '\0');
  // Each replacement puts in as many bytes as it takes out, so the block stays at 512 and later
  // offsets hold. The name must fit in the 100 bytes before the mode field, or the next line
  // overwrites its end.
  b.replace(0, name.size(), name);
  b.replace(100, 8, octal(0644, 8));
  b.replace(108, 8, octal(0, 8));
  b.replace(116, 8, octal(0, 8));
  b.replace(124, 12, octal(0, 12));
  b.replace(136, 12, octal(1600000000, 12));
  // The checksum is defined with its own field counted as eight spaces, so these must be in place
  // before the sum is taken.
  b.replace(148, 8, "        ");
  b[156] = '0';
  int sum = 0;
  // The two ways differ for bytes above 0x7F: 0xE9 counts as 233 unsigned and as -23 signed, 256
  // less. For a pure ASCII name both give the same sum.
  for (char c : b) sum += signed_sum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
  // Six octal digits and a NUL fill 7 of the 8 bytes; the last one stays a space, as tar writers
  // traditionally leave it.
  b.replace(148, 7, octal(sum, 7));
  return b;
}

// A failing command is recorded with its output, but the test goes on, so later checks may fail as
// a consequence.
std::string sh(const std::string& cmd) {
  auto r = run(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
  return r.output;
}

// An error from opening the volume is returned like one from detection, so a table row can't tell
// which of the two steps refused the file.
Result<Kind> detect_path(const fs::path& p) {
  auto s = storage::open_volume_list({p}, false);
  if (!s) return std::unexpected(s.error());
  return archive::detect(**s);
}

// What detection must say: a kind, or an error of a type with its exact text.
enum class Type { Damaged, Unsupported };
// The text is compared whole and the type separately, so a correct sentence on an error of the
// wrong type still fails.
struct Refused {
  Type type;
  std::string text;
};
using Expect = std::variant<Kind, Refused>;

// The name is input as much as the bytes are: the same JPEG content is damage as photo.7z and a
// ZIP candidate as photo.bin.
struct Case {
  std::string name;                           // the file's name
  std::function<void(const fs::path&)> make;  // writes the file
  Expect expect;
  std::string tool;  // needed to make it, if any
};

// Builds the sentence shared by the refused formats. The phrase and the advice come without a
// final full stop, since this adds the punctuation. The RAR 1.4 rows have a different sentence and
// spell it out.
std::string refusal(const std::string& name, const std::string& phrase, const std::string& advice) {
  return name + " " + phrase + ", which Kestrune doesn't extract yet. " + advice + ". Nothing was modified";
}

// The bytes are captured by value, so a temporary string given in the table is still there when
// the row is run.
std::function<void(const fs::path&)> content(std::string b) {
  return [b](const fs::path& p) { write_file(p, b); };
}

// The image has 17 sectors of 2048 bytes. The mark "CD001" stands one byte into the seventeenth,
// which begins at 16 * 2048 = 0x8000.
std::string iso_image() {
  std::string b(34816, '\0');
  b.replace(0x8001, 5, "CD001");
  return b;
}

// Several rows call this in the same folder. `7zz a` adds to an archive that exists, so the old
// one is removed first; the bytes are returned so that a row can put them behind other content.
std::string small_7z(const fs::path& dir) {
  sh("cd " + sh_quote(dir.string()) +
     " && mkdir -p ssrc && echo hello > ssrc/a.txt && rm -f s.7z && 7zz a s.7z ssrc >/dev/null");
  return read_file(dir / "s.7z");
}

// If the variable is missing, the test records a failure and carries on with a path relative to
// the current folder.
fs::path rar4_fixture() {
  const char* source = std::getenv("KESTRUNE_SOURCE_DIR");
  EXPECT_NE(source, nullptr) << "KESTRUNE_SOURCE_DIR names the source folder";
  return fs::path(source ? source : ".") / "tests/fixtures/rar4/plain.rar";
}

const std::string SFX_7Z = "is a self-extracting 7z archive (a program with a 7z archive inside)";
const std::string SFX_RAR = "is a self-extracting RAR archive (a program with a RAR archive inside)";

// zip also updates an existing archive, hence the removal before each run.
std::string small_zip(const fs::path& dir) {
  sh("cd " + sh_quote(dir.string()) +
     " && mkdir -p zsrc && echo hello > zsrc/a.txt && rm -f z.zip && zip -q -r z.zip zsrc");
  return read_file(dir / "z.zip");
}

TEST(Detect, TableOfKindsAndSentences) {
  TempDir dir;
  const std::string jpeg = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}) + "JFIF" + std::string(400, '\x5a');
  // These bytes match no signature in the table, so the name has to decide: data.tar.bak comes out
  // as a tar, and data.tarball falls back to ZIP.
  const std::string random = bytes({0x13, 0x57, 0x9b, 0xdf, 0x02, 0x46, 0x8a, 0xce});
  // The magic and 104 filler characters make 110 bytes, the size of the fixed header of this cpio
  // format; the name follows it.
  std::string newc = "070701" + std::string(104, 'A') + "name";
  // Here the fixed header is 76 bytes: the 6 of the magic and 70 octal digits.
  std::string odc = "070707" + std::string(70, '7');
  // A binary cpio header (little-endian): magic, mode 0100644 in 16 bits at
  // 6, name size 2 at 20, then the name "a" and its NUL at 26.
  std::string bin(32, '\0');
  // The 16-bit fields have their low byte first: 0xA4, 0x81 is 0x81A4, which is 0100644 in octal.
  // The name size of 2 counts the NUL that the zero-filled string already has at 27.
  bin[0] = '\xC7', bin[1] = '\x71', bin[6] = '\xA4', bin[7] = '\x81', bin[20] = 2, bin[26] = 'a';
  std::string arj = bytes({0x60, 0xEA, 0x20, 0x00, 0, 0, 0, 0, 0, 0, 2, 0});
  std::string dmg(2048, 'x');
  // The mark of a .dmg is in its last 512 bytes, so the file can't be recognised by its start. The
  // explicit 12 keeps the zero bytes of the literal.
  dmg.replace(dmg.size() - 512, 12, std::string("koly\0\0\0\x04\0\0\x02\0", 12));
  const std::string cpio_advice = "cpio -id or bsdtar -xf extracts it";
  const std::string lz4_phrase = "is LZ4-compressed (.lz4)";
  const std::string lz4_advice = "Decompress it with lz4 -d first; if it holds a tar, Kestrune can extract that";
  const std::string lzma_phrase = "is LZMA-compressed (.lzma)";
  const std::string lzma_advice =
      "Decompress it with unlzma or xz -d first; if it holds a tar, Kestrune can extract that";
  // The old .lzma header: properties, an 8 MiB dictionary, then the size, unknown or known.
  const std::string lzma_unknown = bytes({0x5D, 0, 0, 0x80, 0}) + std::string(8, '\xFF') + std::string(20, '\0');
  // The size field is little-endian: 0x00, 0x28 and six zeros make 0x2800, or 10240 bytes. The
  // unknown size above is eight 0xFF bytes.
  const std::string lzma_known = bytes({0x5D, 0, 0, 0x80, 0, 0x00, 0x28, 0, 0, 0, 0, 0, 0}) + std::string(20, '\1');
  // The one file in it is empty, so the header block is followed directly by zero blocks, three of
  // them.
  const std::string tar_of_one = old_tar_block("f.txt") + std::string(1536, '\0');
  // An old tar whose first block starts as an .lzma header would.
  const std::string lzma_like_tar = old_tar_block(std::string("]\0\0\x80", 4)) + std::string(1024, '\0');
  // The byte 0xE9 in the name is what sets the signed sum apart from the unsigned one; with an
  // ASCII name this block would test nothing special.
  const std::string signed_tar = old_tar_block("caf\xe9.txt", true) + std::string(1024, '\0');

  // The rows share one folder and the lambdas refer to local strings, so the table must be run
  // within this test. Two rows are named old.rar: each file is made right before its check, so the
  // later row simply overwrites the earlier file.
  std::vector<Case> cases = {
      {"data.zip", content(""), Refused{Type::Damaged, "data.zip is empty (0 bytes), so there is nothing to extract; "
                                                       "download it again. Nothing was modified"}},
      {"x.lz4", content(bytes({0x04, 0x22, 0x4D, 0x18, 0x64, 0x40, 0xA7})),
       Refused{Type::Unsupported,
               refusal("x.lz4", "is LZ4-compressed (.lz4)",
                       "Decompress it with lz4 -d first; if it holds a tar, Kestrune can extract that")}},
      {"made.lz4", [&](const fs::path& p) { sh("echo some text | lz4 -q > " + sh_quote(p.string())); },
       Refused{Type::Unsupported,
               refusal("made.lz4", "is LZ4-compressed (.lz4)",
                       "Decompress it with lz4 -d first; if it holds a tar, Kestrune can extract that")},
       "lz4"},
      {"legacy.tar.lz4", content(bytes({0x02, 0x21, 0x4C, 0x18, 0x20, 0, 0, 0})),
       Refused{Type::Unsupported, refusal("legacy.tar.lz4", lz4_phrase, lz4_advice)}},
      {"made-legacy.tar.lz4",
       [&](const fs::path& p) { sh("printf 'some text' | lz4 -q -l > " + sh_quote(p.string())); },
       Refused{Type::Unsupported, refusal("made-legacy.tar.lz4", lz4_phrase, lz4_advice)}, "lz4"},
      {"x.tar.lz", content("LZIP\x01\x0c" + std::string(30, '\0')),
       Refused{Type::Unsupported,
               refusal("x.tar.lz", "is lzip-compressed (.lz)",
                       "Decompress it with lzip -d first; if it holds a tar, Kestrune can extract that")}},
      {"x.tar.lzo", content(std::string("\x89LZO\0\r\n\x1a\n\x10\x30", 11) + std::string(30, '\0')),
       Refused{Type::Unsupported,
               refusal("x.tar.lzo", "is lzop-compressed (.lzo)",
                       "Decompress it with lzop -d first; if it holds a tar, Kestrune can extract that")}},
      {"x.tar.lzma", content(lzma_unknown),
       Refused{Type::Unsupported, refusal("x.tar.lzma", lzma_phrase, lzma_advice)}},
      {"known.tar.lzma", content(lzma_known),
       Refused{Type::Unsupported, refusal("known.tar.lzma", lzma_phrase, lzma_advice)}},
      {"made.tar.lzma",
       [&](const fs::path& p) {
         // The tar is written beside the file under test. The later one.tar row replaces it with
         // its own single byte.
         write_file(p.parent_path() / "one.tar", tar_of_one);
         sh("xz --format=lzma -c " + sh_quote((p.parent_path() / "one.tar").string()) + " > " + sh_quote(p.string()));
       },
       Refused{Type::Unsupported, refusal("made.tar.lzma", lzma_phrase, lzma_advice)}, "xz"},
      {"odd-dictionary.tar", content(bytes({0x5D, 0, 0x10, 0x80, 0}) + std::string(8, '\xFF')), Kind::Tar},
      {"lzma-like.tar", content(lzma_like_tar), Kind::Tar},
      // Detection takes a block whose checksum sums signed bytes for a tar, as the tar reader does.
      {"signed.tar.gz", content(signed_tar), Kind::Tar},
      {"signed.dat",
       [&](const fs::path& p) {
         // The .dat name gives no hint, so the kind has to come from the tar block inside the gzip
         // stream, whose checksum is the signed one.
         write_file(p.parent_path() / "signed.tar", signed_tar);
         sh("gzip -c " + sh_quote((p.parent_path() / "signed.tar").string()) + " > " + sh_quote(p.string()));
       },
       Kind::TarGz, "gzip"},
      {"a.cpio", content(newc), Refused{Type::Unsupported, refusal("a.cpio", "is a cpio archive (.cpio)", cpio_advice)}},
      {"old.cpio", content(odc),
       Refused{Type::Unsupported, refusal("old.cpio", "is a cpio archive (.cpio)", cpio_advice)}},
      {"bin.cpio", content(bin),
       Refused{Type::Unsupported, refusal("bin.cpio", "is a cpio archive (.cpio)", cpio_advice)}},
      {"pkg.deb",
       [&](const fs::path& p) {
         // dpkg-deb builds a package from a folder tree with its description in DEBIAN/control, so
         // the row makes a minimal tree first.
         fs::path root = p.parent_path() / "debroot";
         fs::create_directories(root / "DEBIAN");
         write_file(root / "DEBIAN/control",
                    "Package: tiny\nVersion: 1.0\nArchitecture: all\nMaintainer: t <t@example.org>\n"
                    "Description: tiny\n");
         write_file(root / "hello.txt", "hi\n");
         sh("dpkg-deb --build " + sh_quote(root.string()) + " " + sh_quote(p.string()) + " >/dev/null");
       },
       Refused{Type::Unsupported,
               refusal("pkg.deb", "is a Debian package (.deb)",
                       "dpkg-deb -x extracts it, or ar x and then tar on the data.tar inside")},
       "dpkg-deb"},
      {"lib.a", content("!<arch>\nfoo.o/          0           0     0     644     0         `\n"),
       Refused{Type::Unsupported, refusal("lib.a", "is an ar archive", "ar x extracts it")}},
      {"a.cab", content(std::string("MSCF\0\0\0\0", 8) + "rest"),
       Refused{Type::Unsupported, refusal("a.cab", "is a cabinet file (.cab)", "7-Zip can extract it")}},
      // An Office document saved with a password is a compound file, whatever its name says.
      {"secret.docx", content(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0')),
       Refused{Type::Unsupported,
               refusal("secret.docx",
                       "is an OLE compound file, such as an encrypted Office document or an older .doc, .xls or .msi",
                       "The program that made it opens it, with its password if it has one, and 7-Zip can extract "
                       "the streams inside it")}},
      {"a.rpm", content(bytes({0xED, 0xAB, 0xEE, 0xDB, 3, 0})),
       Refused{Type::Unsupported, refusal("a.rpm", "is an RPM package (.rpm)",
                                          "rpm2cpio piped into cpio -id extracts it, and so does 7-Zip")}},
      {"a.Z", content(bytes({0x1F, 0x9D, 0x90, 0x41})),
       Refused{Type::Unsupported,
               refusal("a.Z", "is compress-compressed (.Z)",
                       "Decompress it with uncompress or gzip -d first; if it holds a tar, Kestrune can extract that")}},
      {"a.lzh", content("xx-lh5-rest"),
       Refused{Type::Unsupported, refusal("a.lzh", "is an LHA archive (.lzh or .lha)", "lha x or 7-Zip can extract it")}},
      {"a.arj", content(arj),
       Refused{Type::Unsupported, refusal("a.arj", "is an ARJ archive (.arj)", "7-Zip or arj x can extract it")}},
      {"a.dmg", content(dmg),
       Refused{Type::Unsupported, refusal("a.dmg", "is a disk image (.dmg)",
                                          "7-Zip can extract it, and on macOS hdiutil attach opens it")}},
      {"disk.iso", content(iso_image()),
       Refused{Type::Unsupported, refusal("disk.iso", "is a disk image (.iso)", "7-Zip can extract it")}},
      // An ISO image that is a ZIP as well: its end record ends the file.
      {"hybrid.iso", [&](const fs::path& p) { write_file(p, iso_image() + small_zip(p.parent_path())); }, Kind::Zip,
       "zip"},
      {"photo.7z", content(jpeg),
       Refused{Type::Damaged, "photo.7z does not start like a 7z archive, so it is damaged or not what its name says; "
                              "download it again. Nothing was modified"}},
      {"photo.bin", content(jpeg), Kind::Zip},
      {"x.tgz", content(jpeg),
       Refused{Type::Damaged, "x.tgz does not start like a gzip-compressed tar archive, so it is damaged or not what "
                              "its name says; download it again. Nothing was modified"}},
      {"sfx", [&](const fs::path& p) { write_file(p, read_file("/bin/true") + small_zip(p.parent_path())); },
       Kind::Zip, "zip"},
      {"prog", [&](const fs::path& p) { write_file(p, read_file("/bin/true")); }, Kind::Zip},
      // A program with a 7z or a RAR (5, or 4 from the committed fixture)
      // behind it: a self-extractor, refused by what it holds.
      {"setup", [&](const fs::path& p) { write_file(p, read_file("/bin/true") + small_7z(p.parent_path())); },
       Refused{Type::Unsupported, refusal("setup", SFX_7Z, "7-Zip can extract it")}, "7zz"},
      {"setup.exe", [&](const fs::path& p) { write_file(p, "MZ" + std::string(3000, '\x90') + small_7z(p.parent_path())); },
       Refused{Type::Unsupported, refusal("setup.exe", SFX_7Z, "7-Zip can extract it")}, "7zz"},
      {"rar-sfx.exe",
       [&](const fs::path& p) {
         // rar puts its own program in front of the archive, so this row uses a genuine
         // self-extractor and not two files joined here.
         sh("cd " + sh_quote(p.parent_path().string()) + " && echo hi > r.txt && rar a -sfx -idq " +
            sh_quote(p.string()) + " r.txt");
       },
       Refused{Type::Unsupported, refusal("rar-sfx.exe", SFX_RAR, "unrar x extracts it")}, "rar"},
      {"old-rar.exe", [&](const fs::path& p) { write_file(p, "MZ" + std::string(700, '\0') + read_file(rar4_fixture())); },
       Refused{Type::Unsupported, refusal("old-rar.exe", SFX_RAR, "unrar x extracts it")}},
      // RAR 1.4, before RAR's block format: named as such, not as damage,
      // whatever the name says.
      {"old.rar", content("RE~^" + bytes({0x07, 0x00, 0x00}) + std::string(40, '\x01')),
       Refused{Type::Unsupported,
               "old.rar is a RAR 1.4 archive, a format version Kestrune does not read. unrar x extracts it. Nothing "
               "was modified"}},
      {"OLD.ARC", content("RE~^" + bytes({0x07, 0x00, 0x00})),
       Refused{Type::Unsupported,
               "OLD.ARC is a RAR 1.4 archive, a format version Kestrune does not read. unrar x extracts it. Nothing "
               "was modified"}},
      // A Mach-O program (64 bits, little-endian) with a 7z behind it; a
      // picture with a RAR behind it, which unrar opens, named as one.
      {"setup-mac",
       [&](const fs::path& p) {
         // The explicit 8 keeps the zero bytes of the program header. The 7z then starts at byte
         // 3008 and has to be found behind the program.
         write_file(p, std::string("\xcf\xfa\xed\xfe\x07\x00\x00\x01", 8) + std::string(3000, '\0') +
                           small_7z(p.parent_path()));
       },
       Refused{Type::Unsupported, refusal("setup-mac", SFX_7Z, "7-Zip can extract it")}, "7zz"},
      {"photo.jpg", [&](const fs::path& p) { write_file(p, jpeg + read_file(rar4_fixture())); },
       Refused{Type::Unsupported,
               refusal("photo.jpg", "is a JPEG picture with a RAR archive behind it", "unrar x extracts it")}},
      // Signatures alone, as a stub's own code holds them, are not archives.
      {"stub-only",
       [&](const fs::path& p) {
         // Each with a header whose CRC does not match: a 7z start header,
         // a RAR 5 main header, a RAR 4 one.
         write_file(p, read_file("/bin/true") + std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + std::string(40, '\x01') +
                           std::string("Rar!\x1A\x07\x01\x00\x12\x34\x56\x78\x03\x01\x00\x00", 16) +
                           std::string(40, '\x02') + std::string("Rar!\x1A\x07\x00\x12\x34\x73\x00\x00\x0D\x00", 14) +
                           std::string(40, '\0'));
       },
       Kind::Zip},
      // A ZIP's end record that ends the file wins over a 7z before it.
      {"zip-sfx-with-7z",
       [&](const fs::path& p) {
         // The order matters: the ZIP comes last, so its end record is at the end of the file.
         // Without the ZIP the same bytes are the "setup" row, which is refused as a 7z
         // self-extractor.
         write_file(p, read_file("/bin/true") + small_7z(p.parent_path()) + small_zip(p.parent_path()));
       },
       Kind::Zip, "7zz"},
      {"data.tar.bak", content(random), Kind::Tar},
      {"data.tarball", content(random), Kind::Zip},
      {"one.tar", content("x"), Kind::Tar},
      {"one.bin", content("x"), Kind::Zip},
      {"one.7z", content("x"),
       Refused{Type::Damaged, "one.7z does not start like a 7z archive, so it is damaged or not what its name says; "
                              "download it again. Nothing was modified"}},
      // A tar header without "ustar" is no sign of a misnamed file.
      {"old.rar", content(old_tar_block("f.txt") + std::string(1024, '\0')), Kind::Zip},
      {"x.zip", content(bytes({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4})), Kind::SevenZ},
      {"x.7z", content(std::string("PK\x03\x04", 4) + std::string(30, '\0')), Kind::Zip},
      {"e.7z", content(std::string("PK\x05\x06", 4) + std::string(18, '\0')), Kind::Zip},
      {"x.rar", content(std::string("Rar!\x1a\x07\x01\x00", 8)), Kind::Rar},
      {"backup.tar.gz.001", content(bytes({0x1F, 0x8B, 0x08, 0x00, 0xde, 0xad})), Kind::TarGz},
      {"t.bin",
       [&](const fs::path& p) {
         // Together with the f.gz row this shows that the decompressed start decides: a tar inside
         // gives tar.gz, plain text gives gz.
         sh("cd " + sh_quote(p.parent_path().string()) + " && echo x > f && tar cf - f | gzip > " + sh_quote(p.string()));
       },
       Kind::TarGz, "gzip"},
      {"f.gz", [&](const fs::path& p) { sh("echo plain text | gzip > " + sh_quote(p.string())); }, Kind::Gz, "gzip"},
      {"f.bz2", [&](const fs::path& p) { sh("echo plain text | bzip2 > " + sh_quote(p.string())); }, Kind::Bz2,
       "bzip2"},
      {"t.dat",
       [&](const fs::path& p) {
         // The bzip2 form of the same pair: text in f.bz2 is a single file, this tar under a name
         // without meaning is tar.bz2.
         sh("cd " + sh_quote(p.parent_path().string()) + " && echo x > f && tar cf - f | bzip2 > " +
            sh_quote(p.string()));
       },
       Kind::TarBz2, "bzip2"},
      {"f.zst", [&](const fs::path& p) { sh("echo plain text | zstd -q > " + sh_quote(p.string())); }, Kind::Zst,
       "zstd"},
      {"t.zst",
       [&](const fs::path& p) {
         // The name t.zst is that of a single compressed file, yet the tar inside makes it
         // tar.zst.
         sh("cd " + sh_quote(p.parent_path().string()) + " && echo x > f && tar cf - f | zstd -q > " +
            sh_quote(p.string()));
       },
       Kind::TarZst, "zstd"},
      // A zstd stream that does not decode still counts as a tar.
      {"bad.zst", content(bytes({0x28, 0xB5, 0x2F, 0xFD, 0xff, 0xff, 0xff})), Kind::TarZst},
      {"f.xz", [&](const fs::path& p) { sh("echo plain text | xz > " + sh_quote(p.string())); }, Kind::Xz, "xz"},
      {"t.xzdata",
       [&](const fs::path& p) {
         sh("cd " + sh_quote(p.parent_path().string()) + " && echo x > f && tar cf - f | xz > " + sh_quote(p.string()));
       },
       Kind::TarXz, "xz"},
      {"bad.xz", content(bytes({0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 1, 2, 3})), Kind::TarXz},
      {"plain.tar",
       [&](const fs::path& p) {
         sh("cd " + sh_quote(p.parent_path().string()) + " && echo x > f && tar cf " + sh_quote(p.string()) + " f");
       },
       Kind::Tar, "tar"},
      // "ustar" at 257 wins whatever the name.
      {"plain.bak",
       [&](const fs::path& p) {
         // The same kind of content as in plain.tar, under a suffix that names no archive format.
         sh("cd " + sh_quote(p.parent_path().string()) + " && echo x > f && tar cf " + sh_quote(p.string()) + " f");
       },
       Kind::Tar, "tar"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked before make(), because a builder whose program is missing would record a failure.
    // This skips one row and leaves the others running.
    if (!c.tool.empty() && !tool_ready(c.tool)) continue;
    fs::path p = dir / c.name;
    c.make(p);
    auto got = detect_path(p);
    // The variant holds either a kind or a refusal, and get_if gives null for the second, which
    // selects the branch below.
    if (const Kind* k = std::get_if<Kind>(&c.expect)) {
      ASSERT_TRUE(got.has_value()) << display(got.error());
      // Comparing names in place of enum values makes a failure readable. The assertion before it
      // has to stop the test, since an empty result can't be dereferenced.
      EXPECT_EQ(archive::kind_name(*got), archive::kind_name(*k));
    } else {
      const Refused& r = std::get<Refused>(c.expect);
      ASSERT_FALSE(got.has_value()) << archive::kind_name(*got);
      EXPECT_EQ(display(got.error()), r.text);
      // Both types are tested against the expectation, so an error that counts as damaged and
      // unsupported at once fails too.
      EXPECT_EQ(holds<Damaged>(got.error()), r.type == Type::Damaged);
      EXPECT_EQ(holds<Unsupported>(got.error()), r.type == Type::Unsupported);
    }
  }
}

TEST(Detect, SplitZipSetIsKnownByItsNamesWithoutReading) {
  TempDir dir;
  // Two volumes whose first is a .z01: the content is not looked at.
  write_file(dir / "s.z01", "not a zip at all");
  write_file(dir / "s.zip", "nor this");
  // The set is opened here and not through detect_path, which passes a single file. Neither file
  // has ZIP content, so the answer can't have come from the bytes.
  auto s = storage::open_volume_list({dir / "s.z01", dir / "s.zip"}, false);
  ASSERT_TRUE(s) << display(s.error());
  auto k = archive::detect(**s);
  ASSERT_TRUE(k) << display(k.error());
  EXPECT_EQ(archive::kind_name(*k), "split-zip");
}

TEST(Detect, GzipProbeErrorIsDamageWithTheCheckingContext) {
  TempDir dir;
  // A gzip header whose deflate data is invalid (block type 3).
  const std::string broken = bytes({0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0, 0x03, 0xFF, 0xFF, 0xFF, 0xFF});
  write_file(dir / "backup.gz", broken);
  auto k = detect_path(dir / "backup.gz");
  ASSERT_FALSE(k);
  // rfind with position 0 looks for a match at the very start only, so this tests the beginning of
  // the message and leaves the decoder's own detail after it open.
  EXPECT_EQ(
      display(k.error()).rfind("checking backup.gz (nothing was changed); if it is damaged, download it again", 0), 0u)
      << display(k.error());
  EXPECT_TRUE(holds<Damaged>(k.error()));
  // Named as a gzip tar, no probe is made.
  write_file(dir / "backup.tar.gz.001", broken);
  // The bytes are the ones refused above, so the success has to come from the name, whose part
  // number is looked past.
  auto named = detect_path(dir / "backup.tar.gz.001");
  ASSERT_TRUE(named) << display(named.error());
  EXPECT_EQ(archive::kind_name(*named), "tar.gz");
}

TEST(Detect, NameHasSuffix) {
  struct Row {
    std::string name;
    bool gzip_tar;
  };
  // Letter case is ignored and a final part number made of digits is dropped first: a.tgz.7 is
  // judged as a.tgz. "x01", "1a" and an empty number are no part numbers. A suffix needs its dot,
  // so "tgz" fails, while ".tgz" passes with nothing before it.
  const Row rows[] = {
      {"a.tar.gz", true},   {"A.TGZ", true},         {"b.taz", true}, {"a.tar.gz.001", true},
      {"a.tgz.7", true},    {"a.tar.gz.x01", false}, {"a.gz", false}, {"tgz", false},
      {"a.tar.gz.", false}, {"a.tar.gz.1a", false},  {".tgz", true},  {"a.001", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(archive::name_has_suffix(r.name, archive::GZIP_TAR_SUFFIXES), r.gzip_tar) << r.name;
  EXPECT_TRUE(archive::name_has_suffix("x.7Z", archive::SEVEN_Z_SUFFIXES));
  // ".bak" is not a number, so it stays and hides the suffix before it.
  EXPECT_FALSE(archive::name_has_suffix("x.7z.bak", archive::SEVEN_Z_SUFFIXES));
}

TEST(Detect, IsTarHead) {
  auto span = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // The magic takes bytes 257 to 261, and 263 bytes leave one more behind it. Cut to 262, the data
  // still holds the whole word "ustar" but is refused, so the byte after it must be present.
  std::string ustar(263, '\0');
  ustar.replace(257, 5, "ustar");
  EXPECT_TRUE(archive::is_tar_head(span(ustar)));
  EXPECT_FALSE(archive::is_tar_head(span(ustar.substr(0, 262))));
  std::string old = old_tar_block("f");
  EXPECT_TRUE(archive::is_tar_head(span(old)));
  // Without the magic the checksum has to decide. It runs over a whole 512-byte block, so 511
  // bytes are not enough.
  EXPECT_FALSE(archive::is_tar_head(span(old.substr(0, 511))));
  std::string off = old;
  // Turning 'f' into 'g' raises the sum by one while the stored checksum stays as it was.
  off[0] = 'g';
  EXPECT_FALSE(archive::is_tar_head(span(off)));
  std::string garbage = old;
  // 'z' is no octal digit, so the field can't be read as a number at all.
  garbage.replace(148, 8, "zzzzzzzz");
  EXPECT_FALSE(archive::is_tar_head(span(garbage)));
  EXPECT_FALSE(archive::is_tar_head(span(std::string(512, '\0'))));  // an empty field is no checksum
  // Both sums must be accepted for the same name, since a header doesn't say which way its writer
  // added the bytes.
  EXPECT_TRUE(archive::is_tar_head(span(old_tar_block("caf\xe9.txt", true))));
  EXPECT_TRUE(archive::is_tar_head(span(old_tar_block("caf\xe9.txt", false))));
  // A probe that failed counts as a tar, in agreement with the bad.zst and bad.xz rows of the
  // table; one that decoded to something else does not.
  EXPECT_TRUE(archive::probe_is_tar(std::unexpected(Error("broken"))));
  EXPECT_FALSE(archive::probe_is_tar(std::vector<uint8_t>(512, 'x')));
}

TEST(Detect, FormatFromExtension) {
  struct Row {
    std::string path;
    std::optional<std::string> kind;
  };
  // The paths are judged as text, with no files behind them. A bare .gz, .xz, .bz2 or .zst gives
  // no kind here. The number .001 is looked past but .002 is not, so a later part doesn't pass for
  // the archive.
  const Row rows[] = {
      {"a.zip", "zip"},
      {"A.ZIP", "zip"},
      {".7z", "7z"},
      {"dir/b.7z", "7z"},
      {"c.tar", "tar"},
      {"c.tar.gz", "tar.gz"},
      {"c.TGZ", "tar.gz"},
      {"c.taz", "tar.gz"},
      {"c.tar.xz", "tar.xz"},
      {"c.txz", "tar.xz"},
      {"c.tar.zst", "tar.zst"},
      {"c.tzst", "tar.zst"},
      {"c.tar.bz2", "tar.bz2"},
      {"c.tbz2", "tar.bz2"},
      {"c.tbz", "tar.bz2"},
      {"c.rar", "rar"},
      {"c.gz", std::nullopt},
      {"c.xz", std::nullopt},
      {"c.bz2", std::nullopt},
      {"c.zst", std::nullopt},
      {"c.tar.gz.001", "tar.gz"},
      {"c.tar.gz.002", std::nullopt},
      {"c.7z.001", "7z"},
      {"dir/", std::nullopt},
      {"c.txt", std::nullopt},
  };
  for (const Row& r : rows) {
    auto k = archive::format_from_extension(r.path);
    // Turns the optional kind into an optional name, so that an empty answer can be compared with
    // the table as well.
    EXPECT_EQ(k ? std::optional<std::string>(std::string(archive::kind_name(*k))) : std::nullopt, r.kind) << r.path;
  }
}

TEST(Detect, ClassifyInputNeedsNameAndContentToAgree) {
  NEED_TOOLS("gzip", "zip");
  TempDir dir;
  const std::string d = sh_quote(dir.path().string());
  // Two of these files contradict their names: single.tar.gz holds a plain file and no tar, and
  // fake.7z is a copy of the ZIP.
  sh("cd " + d +
     " && echo x > f && tar cf t.tar f && gzip -c t.tar > t.tar.gz && gzip -c f > single.tar.gz && "
     "gzip -c f > f.gz && zip -q z.zip f && cp z.zip fake.7z");
  // The first volume of a split ZIP may begin with the marker PK 07 08, followed by a local file
  // header. Here that header's signature stops after three of its four bytes, so the part is not
  // recognised, while whole.z01 has all four.
  write_file(dir / "part.z01", std::string("PK\x07\x08PK\x03", 7));
  write_file(dir / "part.zip", "end");
  write_file(dir / "whole.z01", std::string("PK\x07\x08PK\x03\x04rest", 12));
  write_file(dir / "whole.zip", "end");
  // A first volume without the marker, starting directly with a local file header, is taken as
  // well.
  write_file(dir / "lead.z01", std::string("PK\x03\x04", 4));
  write_file(dir / "lead.zip", "end");
  write_file(dir / "bare.zip", std::string("PK\x03\x04", 4) + std::string(40, '\0'));  // no end record
  // A folder with an archive's name must give no kind, just like a file that doesn't exist.
  fs::create_directory(dir / "folder.zip");
  struct Row {
    std::string name;
    std::optional<std::string> kind;
  };
  const Row rows[] = {
      {"t.tar", "tar"},
      {"t.tar.gz", "tar.gz"},
      {"single.tar.gz", std::nullopt},
      {"f.gz", std::nullopt},
      {"z.zip", "zip"},
      {"fake.7z", std::nullopt},
      {"part.z01", std::nullopt},
      {"whole.z01", "split-zip"},
      {"lead.z01", "split-zip"},
      {"bare.zip", std::nullopt},
      {"folder.zip", std::nullopt},
      {"missing.zip", std::nullopt},
  };
  for (const Row& r : rows) {
    auto k = archive::classify_input(dir / r.name);
    EXPECT_EQ(k ? std::optional<std::string>(std::string(archive::kind_name(*k))) : std::nullopt, r.kind) << r.name;
  }
  // Sniffing by content alone does recognise this file, so its empty result in the table comes
  // from the disagreement between name and content, not from a failed read.
  auto sniffed = archive::sniff_format(dir / "single.tar.gz");
  ASSERT_TRUE(sniffed);
  EXPECT_EQ(archive::kind_name(*sniffed), "gz");
}

TEST(Detect, HasEndRecord) {
  TempDir dir;
  // The smallest end record: a 4-byte signature and 18 bytes of fields, 22 in all, with a comment
  // length of zero.
  const std::string end = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  struct Row {
    std::string name;
    std::string bytes;
    bool found;
  };
  // The search range of 65557 bytes is the 22 of the record and the longest comment, 65535. In
  // "far" that many bytes follow the record, so it lies wholly outside the range. In "later" just
  // 100 follow it. For zip64 the bare signature is enough.
  const Row rows[] = {
      {"exact", end, true},
      {"short", end.substr(0, 21), false},
      {"later", std::string(70000, 'a') + end + std::string(100, 'b'), true},
      // Beyond the last 65557 bytes it is not looked for.
      {"far", end + std::string(65557, 'b'), false},
      {"zip64", std::string(100, 'a') + std::string("PK\x06\x06", 4), true},
      {"none", std::string(100, 'a'), false},
  };
  for (const Row& r : rows) {
    write_file(dir / r.name, r.bytes);
    EXPECT_EQ(zip::has_end_record(dir / r.name), r.found) << r.name;
  }
  // A file that can't be opened counts as having no end record and raises no error.
  EXPECT_FALSE(zip::has_end_record(dir / "absent"));
}

TEST(Detect, StreamKindsAndTheirRefusalInSeveralFolders) {
  // Both lists go through kind_from_name, so they use the same names that KindNamesRoundTrip
  // checks.
  for (std::string k : {"tar", "gz", "xz", "bz2", "zst", "tar.gz", "tar.xz", "tar.bz2", "tar.zst"})
    EXPECT_TRUE(archive::is_stream_kind(*archive::kind_from_name(k))) << k;
  for (std::string k : {"zip", "split-zip", "7z", "rar"})
    EXPECT_FALSE(archive::is_stream_kind(*archive::kind_from_name(k))) << k;
  for (std::string k : {"", "tgz"}) EXPECT_FALSE(archive::kind_from_name(k)) << k;
  // The path is used for the message only; no such file is made.
  const fs::path p = "/in/a/b.tar.001";
  // There are three sentences: one for a plain tar, with the reason that it has no checksums, one
  // for a single compressed file and one for a compressed tar. One kind of each is checked.
  EXPECT_EQ(display(archive::refuse_split_stream(p, archive::Kind::Tar)),
            "/in/a/b.tar.001 is a tar archive, which has no checksums to tell its own parts from those of another "
            "archive, so its parts can only be extracted from one folder. Put every part next to the first one and "
            "try again. Nothing was modified");
  EXPECT_EQ(display(archive::refuse_split_stream(p, archive::Kind::Zst)),
            "/in/a/b.tar.001 is a compressed file, whose parts can only be extracted from one folder. Put every part "
            "next to the first one and try again. Nothing was modified");
  EXPECT_EQ(display(archive::refuse_split_stream(p, archive::Kind::TarXz)),
            "/in/a/b.tar.001 is a compressed tar, whose parts can only be extracted from one folder. Put every part "
            "next to the first one and try again. Nothing was modified");
}

TEST(Detect, KindNamesRoundTrip) {
  const char* names[] = {"7z",      "zip",     "split-zip", "rar", "tar", "tar.gz", "tar.xz",
                         "tar.bz2", "tar.zst", "gz",        "xz",  "bz2", "zst"};
  // Going from name to kind and back must give the same text, so two kinds can't share a name and
  // a misspelt entry shows up here.
  for (const char* n : names) {
    auto k = archive::kind_from_name(n);
    ASSERT_TRUE(k) << n;
    EXPECT_EQ(archive::kind_name(*k), n);
  }
  // The lookup is exact: unlike file suffixes, names are not matched in upper case, and a suffix
  // such as "tgz" is not a kind's name.
  EXPECT_FALSE(archive::kind_from_name("ZIP"));
  EXPECT_FALSE(archive::kind_from_name("tgz"));
}

// A read of the head that a signal interrupts is tried again: the answer is
// the same as without the signal, for the sniff and for a split part's name.
TEST(Detect, AnInterruptedReadOfTheHeadIsTriedAgain) {
  NEED_TOOLS("strace", "zip");
  TempDir dir;
  const std::string d = sh_quote(dir.path().string());
  sh("cd " + d + " && echo x > f && zip -q z.zip f");
  write_file(dir / "whole.z01", std::string("PK\x07\x08PK\x03\x04rest", 12));
  write_file(dir / "whole.zip", "end");
  // Resolved in this process, because inside the shell command /proc/self/exe would name another
  // program. Started again with the variable set, this binary runs helper_mode and not the tests.
  const std::string self = sh_quote(fs::read_symlink("/proc/self/exe").string());
  for (const char* name : {"z.zip", "whole.z01"}) {
    const std::string path = sh_quote((dir / name).string());
    const std::string plain = run("KESTRUNE_TEST_SNIFF=" + path + " " + self).output;
    // The characters are a set: the check passes once the output has one that is not in "none", a
    // space or a newline. It makes sure that the baseline holds a real kind, since two equal
    // answers of "none" would prove nothing.
    EXPECT_NE(plain.find_first_not_of("none \n"), std::string::npos) << name << ": " << plain;
    // Each of the two reads of the head (the sniff's, then the part's) fails
    // once with EINTR.
    for (const char* when : {"1", "2"}) {
      // -P limits the trace to reads of this one file, so the loader's reads of libraries are
      // neither counted nor failed, and `when` picks the first or the second of those that remain.
      // The trace goes to /dev/null, so it can't mix with the output compared below.
      const std::string interrupted = run("KESTRUNE_TEST_SNIFF=" + path + " strace -f -qq -o /dev/null -P " + path +
                                          " -e trace=read -e inject=read:error=EINTR:when=" + when + " " + self)
                                          .output;
      // A read given up after EINTR would turn one of the two printed words into "none" or another
      // kind, which this comparison with the undisturbed run shows.
      EXPECT_EQ(interrupted, plain) << name << ", read " << when;
    }
  }
}

}  // namespace
