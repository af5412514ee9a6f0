/*
 * Decides which kind of archive a file is, from its first 512 bytes where they are telling and
 * from its end or its name where they are not. For an opened archive, detect goes from strong
 * evidence to weak: the formats' own bids, with a trial decoding to tell a compressed tar from a
 * single compressed file, then foreign formats to refuse, self-extractors, misleading names, and
 * at last ZIP. The functions that take a bare path give no reasons: whatever they cannot confirm
 * is answered with none. Reading errors in detect are kept apart from damage.
 */
#include "core/archive/detect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/archive/codec/raw_stream.hpp"
#include "core/archive/filter/raw.hpp"
#include "core/archive/io/volumes.hpp"
#include "core/archive/rar/bid.hpp"
#include "core/archive/sevenz/bid.hpp"
#include "core/archive/tar/bid.hpp"
#include "core/archive/tar/tar.hpp"
#include "core/archive/zip/bid.hpp"
#include "core/base/endian.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline archive {

namespace {

// One tar header block, which is what the tar checksum test needs.
constexpr size_t HEAD_SIZE = 512;

using Bytes = std::span<const uint8_t>;

bool starts_with(Bytes b, size_t at, std::string_view magic) {
  // The length is tested first, so a head too short for the magic is simply no match.
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Changes only the ASCII letters, whatever the locale, so the bytes of UTF-8 names stay as they
// are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The caller must have checked that b holds at least `to` bytes.
bool all_of_range(Bytes b, size_t from, size_t to, bool (*pred)(uint8_t)) {
  for (size_t i = from; i < to; ++i)
    if (!pred(b[i])) return false;
  return true;
}
bool is_hex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal(uint8_t c) { return c >= '0' && c <= '7'; }

// The first up to 512 bytes, in as many reads as it takes.
Result<std::vector<uint8_t>> read_head(const storage::ArchiveStorage& s) {
  storage::StorageReader r = storage::new_reader(s);
  std::vector<uint8_t> head(HEAD_SIZE);
  size_t total = 0;
  while (total < head.size()) {
    auto n = r.read(std::span<uint8_t>(head.data() + total, head.size() - total));
    if (!n) {
      // An interrupted read has moved nothing forward, so it is tried again from the same total.
      if (storage::is_interrupted(n.error())) continue;
      return fail(std::move(n.error()));
    }
    if (*n == 0) break;
    total += *n;
  }
  // A short file gives a short head. Later checks compare against this true size and so never
  // match on the zeros the buffer began with.
  head.resize(total);
  return head;
}

// The first up to `size` bytes of a regular file, in as many reads as it
// takes; none when it is no regular file or cannot be read.
std::optional<std::vector<uint8_t>> read_file_head(const fs::path& path, size_t size) {
  struct stat st;
  // The type is checked before the open because opening a FIFO could block until a writer comes.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> head(size);
  size_t total = 0;
  bool failed = false;
  while (total < head.size()) {
    ssize_t n = platform::retry_eintr([&] { return ::read(fd, head.data() + total, head.size() - total); });
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  // A read error discards the bytes already read, so half a head is never judged.
  if (failed) return std::nullopt;
  head.resize(total);
  return head;
}

// Uses a reader of its own, so no other reader's position moves. Callers keep offset + len within
// the storage's length.
Result<std::vector<uint8_t>> read_at(const storage::ArchiveStorage& s, uint64_t offset, size_t len) {
  storage::StorageReader r = storage::new_reader(s);
  r.seek(offset);
  std::vector<uint8_t> out(len);
  TRY(storage::read_exact(r, out));
  return out;
}

bool tar_checksum_adds_up(Bytes b) {
  return tar::checksum_matches(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The 13-byte header of the old .lzma format, which has no magic number: a
// properties byte that names valid literal and position bits, a dictionary
// size of 2^n or 2^n + 2^(n-1) bytes from 4 KiB (what every encoder writes),
// and an uncompressed size that is unknown (all ones) or below 2^48. A block
// that is an old tar header is not taken for one.
bool is_lzma_alone_head(Bytes b) {
  // The properties byte packs three values as one number below 9 * 5 * 5 = 225. Any first byte
  // below that passes, so the other fields must carry the test.
  if (b.size() < 13 || b[0] >= 9 * 5 * 5 || tar_checksum_adds_up(b)) return false;
  uint32_t dict = le32(b.data() + 1);
  // The loop clears the lowest set bit until only the highest is left. For 12 MiB (0xC00000) that
  // leaves 8 MiB, and 8 + 4 MiB is the dictionary again, so the size is accepted; 13 MiB would not
  // be.
  uint32_t high = dict;
  while (high & (high - 1)) high &= high - 1;
  bool dict_ok = dict == 0xFFFFFFFF || (dict >= 4096 && (dict == high || dict == high + high / 2));
  bool size_unknown = std::all_of(b.begin() + 5, b.begin() + 13, [](uint8_t c) { return c == 0xFF; });
  // The size is little-endian in bytes 5 to 12, so zeros in the last two keep it below 2^48.
  bool size_ok = size_unknown || (b[11] == 0 && b[12] == 0);
  return dict_ok && size_ok;
}

// How far into a program the archive of a self-extractor is searched for:
// UnRAR looks no further for a RAR, and 7-Zip's own stubs are far smaller.
constexpr uint64_t SFX_REACH = 4 << 20;

// A program (a Windows, ELF or Mach-O executable) with a 7z or RAR archive
// inside: a self-extractor; or a JPEG picture with one behind it, which
// unrar and 7-Zip open as well. The archive's offsets start where the
// archive does, not where the file does, so it is refused rather than cut
// from the end, and named for what holds it.
Result<std::optional<Refusal>> find_self_extractor(const storage::ArchiveStorage& s, Bytes head) {
  using R = std::optional<Refusal>;
  // Windows, ELF, then Mach-O: 32 and 64 bits either way round, and universal.
  static constexpr std::string_view PROGRAMS[] = {"MZ",
                                                  "\177ELF",
                                                  "\xfe\xed\xfa\xce",
                                                  "\xce\xfa\xed\xfe",
                                                  "\xfe\xed\xfa\xcf",
                                                  "\xcf\xfa\xed\xfe",
                                                  "\xca\xfe\xba\xbe"};
  const bool program = std::any_of(std::begin(PROGRAMS), std::end(PROGRAMS),
                                   [&](std::string_view magic) { return starts_with(head, 0, magic); });
  const bool picture = starts_with(head, 0, "\xff\xd8\xff");
  // Anything else returns before the larger read, so ordinary files pay nothing for this search.
  if (!program && !picture) return R();
  const uint64_t length = s.length();
  // A file of 1 MiB is read whole, one of 10 MiB only up to the first 4 MiB. An archive that
  // begins later is not found.
  const std::vector<uint8_t> bytes = TRY(read_at(s, 0, static_cast<size_t>(std::min(length, SFX_REACH))));
  const Bytes b = bytes;
  // Position 0 holds the program's or picture's own magic, so the search begins at 1. The lowest
  // position with either signature decides which format is named.
  for (size_t p = 1; p + 6 <= b.size(); ++p) {
    if (sevenz::signature_header_at(b, p, length))
      return R(program ? Refusal{"is a self-extracting 7z archive (a program with a 7z archive inside)",
                                 "7-Zip can extract it"}
                       : Refusal{"is a JPEG picture with a 7z archive behind it", "7-Zip can extract it"});
    if (rar::marker_at(b, p))
      return R(program ? Refusal{"is a self-extracting RAR archive (a program with a RAR archive inside)",
                                 "unrar x extracts it"}
                       : Refusal{"is a JPEG picture with a RAR archive behind it", "unrar x extracts it"});
  }
  return R();
}

// Does the storage layer take this path for a part of a split ZIP set?
bool names_split_zip_part(const fs::path& path) { return storage::detect_split_zip_last_part(path).has_value(); }

std::optional<Kind> probe_kind(std::optional<Kind> tar, std::optional<Kind> single,
                               const Result<std::vector<uint8_t>>& probe) {
  // A failed probe proves neither a tar nor a single file, so there is no answer, whereas
  // probe_is_tar counts it as a tar.
  if (!probe) return std::nullopt;
  return is_tar_head(*probe) ? tar : single;
}

}  // namespace

bool is_tar_head(std::span<const uint8_t> bytes) {
  // The tar reader's bid is asked first. The checksum alone is enough otherwise, because old tar
  // headers carry no magic.
  if (tar::bid(bytes)) return true;
  return tar_checksum_adds_up(bytes);
}

// A failed probe counts as a tar here, and detect relies on that for filters that set
// failed_probe_is_tar.
bool probe_is_tar(const Result<std::vector<uint8_t>>& probe) { return !probe || is_tar_head(*probe); }

Result<std::vector<uint8_t>> probe_error_context(Result<std::vector<uint8_t>> probe, std::string_view name) {
  // A successful probe passes through untouched; only failures gain the archive's name and the
  // note that nothing was changed.
  if (probe) return probe;
  Error err = std::move(probe.error());
  // A read the system failed says nothing of the archive: no damage, and no
  // advice to download it again.
  if (os_errno(err)) return fail(std::move(err).context("checking {} (nothing was changed)", name));
  // Only an error without an I/O kind is marked as damage. One that has a kind keeps it, though it
  // still gets the advice.
  if (io_kind(err) == IoKind::None) err = Error::wrap(Damaged{}, std::move(err));
  err = std::move(err).context("checking {} (nothing was changed); if it is damaged, download it again", name);
  return fail(damage_advice(err));
}

// Longer magic numbers stand on their own, while short ones need further fields to agree, so that
// chance bytes are not refused. The tests on the head come first because the later ones each read
// from the storage.
Result<std::optional<Refusal>> find_refusal(const storage::ArchiveStorage& s, std::span<const uint8_t> h) {
  const size_t total = h.size();
  using R = std::optional<Refusal>;
  static constexpr Refusal CPIO{"is a cpio archive (.cpio)", "cpio -id or bsdtar -xf extracts it"};
  static constexpr Refusal LZ4{"is LZ4-compressed (.lz4)",
                               "Decompress it with lz4 -d first; if it holds a tar, Kestrune can extract that"};
  if (total >= 4) {
    // The frame format, and the legacy format lz4 -l still writes.
    if (starts_with(h, 0, std::string_view("\x04\x22\x4d\x18", 4)) ||
        starts_with(h, 0, std::string_view("\x02\x21\x4c\x18", 4)))
      return R(LZ4);
    if (starts_with(h, 0, "LZIP"))
      return R(Refusal{"is lzip-compressed (.lz)",
                       "Decompress it with lzip -d first; if it holds a tar, Kestrune can extract that"});
    // The length is given because a view made from the literal alone would end at its first zero
    // byte.
    if (starts_with(h, 0, std::string_view("\x89LZO\0\r\n\x1a\n", 9)))
      return R(Refusal{"is lzop-compressed (.lzo)",
                       "Decompress it with lzop -d first; if it holds a tar, Kestrune can extract that"});
    if (starts_with(h, 0, std::string_view("MSCF\0\0\0\0", 8)))
      return R(Refusal{"is a cabinet file (.cab)", "7-Zip can extract it"});
    // What an Office document saved with a password is, whatever its name.
    if (starts_with(h, 0, std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)))
      return R(Refusal{"is an OLE compound file, such as an encrypted Office document or an older .doc, .xls or .msi",
                       "The program that made it opens it, with its password if it has one, and 7-Zip can extract "
                       "the streams inside it"});
    if (starts_with(h, 0, std::string_view("MSWIM\0\0\0", 8)))
      return R(Refusal{"is a Windows image (.wim)", "7-Zip or wimlib can extract it"});
    // Four letters are a thin mark, so the big-endian number in bytes 6 and 7 must be 1 as well.
    if (total >= 8 && starts_with(h, 0, "xar!") && h[6] == 0 && h[7] == 1)
      return R(
          Refusal{"is a xar archive (.xar or .pkg)", "xar -x extracts it, and on macOS pkgutil --expand opens a .pkg"});
    if (starts_with(h, 0, "!<arch>\n")) {
      // A Debian package is an ar archive whose first member is called debian-binary, so it has to
      // be tested before the general answer.
      if (total >= 21 && starts_with(h, 8, "debian-binary"))
        return R(Refusal{"is a Debian package (.deb)",
                         "dpkg-deb -x extracts it, or ar x and then tar on the data.tar inside"});
      return R(Refusal{"is an ar archive", "ar x extracts it"});
    }
    if (total >= 5 && starts_with(h, 0, "\xed\xab\xee\xdb") && (h[4] == 3 || h[4] == 4))
      return R(Refusal{"is an RPM package (.rpm)", "rpm2cpio piped into cpio -id extracts it, and so does 7-Zip"});
    // This header is text: 6 characters of magic and 13 fields of 8 hex digits make 110. Checking
    // every digit keeps a text file that begins with the same digits from matching.
    if (total >= 110 && (starts_with(h, 0, "070701") || starts_with(h, 0, "070702")) && all_of_range(h, 6, 110, is_hex))
      return R(CPIO);
    if (total >= 76 && starts_with(h, 0, "070707") && all_of_range(h, 6, 76, is_octal)) return R(CPIO);
    if (total >= 28) {
      // The old binary cpio magic is the 16-bit number 0x71C7, written in the byte order of the
      // machine that made it. That order then applies to the other fields.
      bool big = h[0] == 0x71 && h[1] == 0xC7;
      bool little = h[0] == 0xC7 && h[1] == 0x71;
      if (big || little) {
        size_t n = big ? be16(h.data() + 20) : le16(h.data() + 20);
        uint8_t mode_high = big ? h[6] : h[7];
        // The header is 26 bytes and the name's length counts its final zero, so a length of 6
        // puts that zero at byte 6 + 25 = 31. The mode must also have a file type in its top four
        // bits.
        if (n != 0 && mode_high >= 0x10 && n + 25 < total && h[n + 25] == 0) return R(CPIO);
      }
    }
  }
  // The third byte holds the largest code width in its low 5 bits: 0x90 gives 16, within 9 to 16,
  // and has neither of the bits in 0x60 set.
  if (total >= 3 && h[0] == 0x1F && h[1] == 0x9D && (h[2] & 0x60) == 0 && (h[2] & 0x1F) >= 9 && (h[2] & 0x1F) <= 16)
    return R(Refusal{"is compress-compressed (.Z)",
                     "Decompress it with uncompress or gzip -d first; if it holds a tar, Kestrune can extract that"});
  // The method name, such as -lh5-, stands after two bytes that can hold anything, so both hyphens
  // are checked.
  if (total >= 7 && starts_with(h, 2, "-lh") && ((h[5] >= '0' && h[5] <= '7') || h[5] == 'd') && h[6] == '-')
    return R(Refusal{"is an LHA archive (.lzh or .lha)", "lha x or 7-Zip can extract it"});
  if (total >= 11 && h[0] == 0x60 && h[1] == 0xEA) {
    uint16_t size = le16(h.data() + 2);
    // Two magic bytes are little proof, so the header size must lie in 1 to 2600 and byte 10 must
    // be 2.
    if (size >= 1 && size <= 2600 && h[10] == 2)
      return R(Refusal{"is an ARJ archive (.arj)", "7-Zip or arj x can extract it"});
  }
  const uint64_t length = s.length();
  if (length >= 512) {
    // A disk image of this kind is known by its last 512 bytes, not by its head.
    auto trailer = TRY(read_at(s, length - 512, 12));
    if (starts_with(trailer, 0, std::string_view("koly\0\0\0\x04\0\0\x02\0", 12)))
      return R(Refusal{"is a disk image (.dmg)", "7-Zip can extract it, and on macOS hdiutil attach opens it"});
  }
  // The name CD001 follows one type byte in a volume descriptor. These lie in the 2048-byte
  // sectors 16 to 18, so the first offset is 16 * 2048 + 1 = 32769.
  for (uint64_t at : {uint64_t{32769}, uint64_t{34817}, uint64_t{36865}}) {
    // The offsets rise, so once one is out of reach the rest are too.
    if (length < at + 5) break;
    auto id = TRY(read_at(s, at, 5));
    if (starts_with(id, 0, "CD001")) return R(Refusal{"is a disk image (.iso)", "7-Zip can extract it"});
  }
  // This format has no magic, so it is tried only after every test with firmer evidence.
  if (is_lzma_alone_head(h))
    return R(Refusal{"is LZMA-compressed (.lzma)",
                     "Decompress it with unlzma or xz -d first; if it holds a tar, Kestrune can extract that"});
  return R();
}

// Names the format that the file's name promises and its content does not bear out. It relies on
// detect having found no bid for the content before. The phrases are literals, so the returned
// view outlives the local table.
std::optional<std::string_view> explain_misnamed(const storage::ArchiveStorage& s, std::span<const uint8_t> head,
                                                 std::string_view name) {
  struct Claim {
    std::span<const std::string_view> suffixes;
    std::string_view phrase;
  };
  const Claim claims[] = {
      {SEVEN_Z_SUFFIXES, "a 7z"},
      {RAR_SUFFIXES, "a RAR"},
      {GZIP_TAR_SUFFIXES, "a gzip-compressed tar"},
      {BZIP2_TAR_SUFFIXES, "a bzip2-compressed tar"},
      {XZ_TAR_SUFFIXES, "an xz-compressed tar"},
      {ZSTD_TAR_SUFFIXES, "a zstd-compressed tar"},
  };
  std::optional<std::string_view> phrase;
  for (const Claim& c : claims)
    if (name_has_suffix(name, c.suffixes)) {
      phrase = c.phrase;
      break;
    }
  if (!phrase) return std::nullopt;
  // A tar under a wrong name is still readable, so no complaint is made and detect goes on.
  if (tar_checksum_adds_up(head)) return std::nullopt;
  // Likewise, an end record shows a ZIP under another name, which is left to the ZIP reader.
  if (zip::has_end_record(storage::first_volume(s))) return std::nullopt;
  return phrase;
}

Result<Kind> detect(const storage::ArchiveStorage& s) {
  const std::string name = raw::archive_name(s);
  // An empty file is refused before anything tries to read it.
  if (s.length() == 0) return fail(Error::wrap(Damaged{}, Error(text::format(EMPTY_TEXT, name))));
  // For a set of several volumes the first volume's name settles this, and no content is read.
  if (s.volumes && s.volumes->size() > 1 && names_split_zip_part(storage::first_volume(s))) return Kind::SplitZip;

  const std::vector<uint8_t> head = TRY(read_head(s));
  const Bytes h = head;

  if (const Format* best = best_bid(h)) {
    const std::optional<FilterTraits>& filter = best->traits.filter;
    if (!filter) return best->kind;
    // A name such as a.tar.gz already says tar, which spares the trial decoding. A plain a.gz has
    // to be probed.
    if (name_has_suffix(name, filter->tar_suffixes)) return best->kind;
    auto probe = filter->probe(s);
    // The filter chooses what a failed probe means. Either it counts as a tar, except for a read
    // the system failed, or it ends detection with an error.
    if (filter->failed_probe_is_tar) {
      if (!probe && os_errno(probe.error())) return fail(probe_error_context(std::move(probe), name).error());
      return probe_is_tar(probe) ? best->kind : filter->single;
    }
    auto decoded = TRY(probe_error_context(std::move(probe), name));
    // The decoded start tells the two apart: a tar header means the compressed tar, anything else
    // a single compressed file.
    return is_tar_head(decoded) ? best->kind : filter->single;
  }

  // RAR 1.4 has a block format of its own, which the RAR header walk does
  // not read.
  if (rar::old_format_head(h) && !zip::ends_file(s))
    return fail(Error::wrap(Unsupported{}, Error(text::format(RAR14_TEXT, name))));

  // A ZIP is found from its end and may have foreign bytes in front, so a refusal drawn from the
  // head yields when the file ends as a ZIP.
  if (auto refusal = TRY(find_refusal(s, h)); refusal && !zip::ends_file(s))
    return fail(Error::wrap(Unsupported{}, Error(text::format(REFUSAL_TEXT, name, refusal->phrase, refusal->advice))));

  // The end is looked at first here, because the search behind it can read up to 4 MiB.
  if (!zip::ends_file(s))
    if (auto sfx = TRY(find_self_extractor(s, h)))
      return fail(Error::wrap(Unsupported{}, Error(text::format(REFUSAL_TEXT, name, sfx->phrase, sfx->advice))));

  // This comes before the tests on the name below, so photos.tar.gz without gzip content is
  // reported as misnamed instead of being opened as a plain tar because of its .tar. part.
  if (auto phrase = explain_misnamed(s, h, name))
    return fail(Error::wrap(Damaged{}, Error(text::format(MISNAMED_TEXT, name, *phrase))));

  // Only the name speaks for a tar at this point. Looking for .tar. inside it also catches names
  // with something after that ending, such as backup.tar.001.
  std::string lower = ascii_lower(name);
  if (ends_with(lower, ".tar") || lower.find(".tar.") != std::string::npos) return Kind::Tar;
  // Numbered pieces that begin no archive and end in no ZIP: what the ZIP
  // reader would find missing says nothing of the joined file.
  if (s.volumes && s.volumes->size() > 1 && storage::parse_numbered_name(storage::first_volume(s)) &&
      !zip::ends_file(s))
    return fail(text::format(PIECES_TEXT, name, s.volumes->size()));
  // Whatever is left goes to the ZIP reader, since a ZIP need not begin with a signature that the
  // head would show.
  return Kind::Zip;
}

std::optional<Kind> sniff_format(const fs::path& path) {
  const std::optional<std::vector<uint8_t>> head = read_file_head(path, HEAD_SIZE);
  if (!head) return std::nullopt;
  const Bytes h = *head;

  const Format* best = best_bid(h);
  if (!best) return std::nullopt;
  if (const std::optional<FilterTraits>& filter = best->traits.filter) {
    // The probe works on an opened storage, so the single path is opened as a list of one volume.
    auto s = storage::open_volume_list({path}, false);
    if (!s) return std::nullopt;
    return probe_kind(best->kind, filter->single, filter->probe(**s));
  }
  // A ZIP signature at the start is not enough: without an end record, as in a file cut short,
  // there is no answer.
  if (best->kind == Kind::Zip && !zip::has_end_record(path)) return std::nullopt;
  return best->kind;
}

std::optional<Kind> format_from_extension(const fs::path& path) {
  fs::path judged = path;
  if (auto numbered = storage::parse_numbered_name(path)) {
    // Only the first numbered piece answers, judged by its name without the number, so a set is
    // counted once and not once for each piece.
    if (numbered->number != 1) return std::nullopt;
    judged = numbered->stem;
  }
  if (!judged.has_filename()) return std::nullopt;
  const std::string name = ascii_lower(judged.filename().native());
  struct Ending {
    std::string_view suffix;
    Kind kind;
  };
  // No ending in this table is the end of another, so the order does not matter. Endings of single
  // compressed files, such as .gz, are absent and give none.
  static constexpr Ending ENDINGS[] = {
      {".zip", Kind::Zip},        {".7z", Kind::SevenZ},   {".tar", Kind::Tar},        {".tar.gz", Kind::TarGz},
      {".tgz", Kind::TarGz},      {".taz", Kind::TarGz},   {".tar.xz", Kind::TarXz},   {".txz", Kind::TarXz},
      {".tar.zst", Kind::TarZst}, {".tzst", Kind::TarZst}, {".tar.bz2", Kind::TarBz2}, {".tbz2", Kind::TarBz2},
      {".tbz", Kind::TarBz2},     {".rar", Kind::Rar},
  };
  // The name was lowered before, so the table needs only lower case and A.ZIP matches too.
  for (const Ending& e : ENDINGS)
    if (ends_with(name, e.suffix)) return e.kind;
  return std::nullopt;
}

std::optional<Kind> classify_input(const fs::path& path) {
  if (names_split_zip_part(path)) {
    // A part of a split ZIP has no format of its own to sniff, so its first 8 bytes must show that
    // it begins such a set.
    const std::optional<std::vector<uint8_t>> b = read_file_head(path, 8);
    if (!b) return std::nullopt;
    if (zip::begins_split_part(*b)) return Kind::SplitZip;
    return std::nullopt;
  }
  // The name is judged first because that needs no file access.
  auto by_name = format_from_extension(path);
  if (!by_name) return std::nullopt;
  auto by_content = sniff_format(path);
  // Name and content must agree. A file called a.tar.gz that holds one compressed text sniffs as a
  // single file, differs from the name's answer and is left out.
  if (!by_content || *by_content != *by_name) return std::nullopt;
  return by_name;
}

// Only builds the error; the caller decides that the parts lie in different folders. A plain tar
// gets a text of its own because it has a reason of its own.
Error refuse_split_stream(const fs::path& first_volume, Kind kind) {
  if (kind == Kind::Tar)
    return Error(text::format(
        "{} is a tar archive, which has no checksums to tell its own parts from those of another archive, so its "
        "parts can only be extracted from one folder. Put every part next to the first one and try again. Nothing "
        "was modified",
        first_volume));
  const bool single = is_single_compressed(kind);
  return Error(text::format(
      "{} is a {}, whose parts can only be extracted from one folder. Put every part next to the first one and try "
      "again. Nothing was modified",
      first_volume, single ? "compressed file" : "compressed tar"));
}

}  // namespace kestrune::inline archive
