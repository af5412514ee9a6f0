/*
 * Compares volumes with SHA-256 or SHA-512 digests, found in checksum files beside them or given
 * by the caller. find_sums_entry goes through the paths from sums_candidates and returns the first
 * file with a digest for the archive or one of its volumes; verify_sums_entry passes that entry to
 * check_archive. check_archive reads the volumes in table order and feeds each block to up to two
 * running digests, one over all volumes joined and one over the single volume. A running digest is
 * created, updated any number of times and finished once.
 */
#include "core/records/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/archive/io/volumes.hpp"
#include "core/base/sha.hpp"
#include "core/base/text.hpp"
#include "core/fs/platform.hpp"
#include "core/records/sfv.hpp"

namespace kestrune::inline records::sha256 {

std::string_view kind_name(DigestKind k) { return k == DigestKind::Sha256 ? "SHA-256" : "SHA-512"; }

// ---- digests

struct DigestComputation::Ctx {
  // Owned by Ctx and freed in its destructor. Ctx sits behind a pointer, so moving a
  // DigestComputation hands this over without copying it.
  EVP_MD_CTX* md = nullptr;
  explicit Ctx(DigestKind kind) {
    md = EVP_MD_CTX_new();
    // Both algorithms are built into libcrypto; failing here means it is broken.
    if (!md || EVP_DigestInit_ex(md, kind == DigestKind::Sha256 ? EVP_sha256() : EVP_sha512(), nullptr) != 1)
      std::abort();
  }
  ~Ctx() { EVP_MD_CTX_free(md); }
};

DigestComputation::DigestComputation(DigestKind kind) : kind_(kind), ctx_(std::make_unique<Ctx>(kind)) {}
// Defaulted here because Ctx is complete here, which deleting it through unique_ptr requires.
DigestComputation::~DigestComputation() = default;
DigestComputation::DigestComputation(DigestComputation&&) noexcept = default;
DigestComputation& DigestComputation::operator=(DigestComputation&&) noexcept = default;

void update_digest(DigestComputation& c, const void* data, size_t size) {
  // Empty input is skipped, so data may be null when size is 0. A moved-from computation has no
  // ctx_ left and must not be passed in.
  if (size && EVP_DigestUpdate(c.ctx_->md, data, size) != 1) std::abort();
}

// Ends the run: after EVP_DigestFinal_ex the context takes no more data until it is initialised
// again.
ExpectedDigest finish_digest(DigestComputation& c) {
  ExpectedDigest d{c.kind_, std::vector<uint8_t>(EVP_MAX_MD_SIZE)};
  unsigned n = 0;
  if (EVP_DigestFinal_ex(c.ctx_->md, d.bytes.data(), &n) != 1) std::abort();
  // The buffer was sized for the largest digest; n cuts it to 32 bytes for SHA-256 or 64 for
  // SHA-512, so it can be compared with a parsed digest.
  d.bytes.resize(n);
  return d;
}

namespace {

std::string hex(const std::vector<uint8_t>& b) { return sha::to_hex(b.data(), b.size()); }

std::string file_name_text(const fs::path& p) {
  return text::lossy_utf8(std::string(platform::file_name_of(p.native())));
}

// Returns -1 for anything else, so parse_sums can use it both to test a digit and to convert it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the Unicode white space character that ends `s`, or 0.
size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char last = static_cast<unsigned char>(s.back());
  if (last == ' ' || (last >= 0x09 && last <= 0x0d)) return 1;
  static const std::string_view WIDE[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  // Whole UTF-8 sequences are compared and their full length is returned, so the caller never cuts
  // a character in half.
  for (std::string_view w : WIDE)
    if (s.ends_with(w)) return w.size();
  return 0;
}

// The content of a candidate that may be used: a regular file (links
// followed) of at most 4 MiB that reads whole.
std::optional<std::string> read_candidate(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > MAX_SUMS_FILE)
    return std::nullopt;
  // The descriptor is a plain int, so each return after a successful open has to close it first.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = platform::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may have grown since stat, so the limit is checked again on the bytes read.
    if (out.size() > MAX_SUMS_FILE) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// A line gives an entry when it starts with a digest and names a plain file, or is a bare digest
// and default_name is set. Other lines are skipped without an error. readable records that at
// least one line was understood, even if it gave no entry.
ParsedSums parse_sums(std::string_view text, const std::optional<std::string>& default_name) {
  ParsedSums out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Without a newline pos goes one past the size; stopping at the size itself would repeat the
    // loop forever.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (line.starts_with("\xef\xbb\xbf")) line.remove_prefix(3);
    while (size_t n = trailing_space(line)) line.remove_suffix(n);
    if (line.empty()) continue;
    // Counts the hex digits at the start of the line. Their number alone decides the algorithm: 64
    // digits are 32 bytes, 128 are 64 bytes.
    size_t digits = 0;
    while (digits < line.size() && hex_value(line[digits]) >= 0) ++digits;
    DigestKind kind;
    if (digits == 64) kind = DigestKind::Sha256;
    else if (digits == 128) kind = DigestKind::Sha512;
    else continue;
    ExpectedDigest d{kind, {}};
    d.bytes.reserve(digits / 2);
    // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
    for (size_t i = 0; i < digits; i += 2)
      d.bytes.push_back(static_cast<uint8_t>(hex_value(line[i]) * 16 + hex_value(line[i + 1])));
    if (digits == line.size()) {
      // A bare digest does not say which file it is for, so it is of use only where the candidate
      // supplies the name.
      if (!default_name) continue;
      out.readable = true;
      out.lines.push_back({*default_name, std::move(d)});
      continue;
    }
    if (line[digits] != ' ' && line[digits] != '\t') continue;
    // Drops one separator, and the next step drops one mark. With two spaces after the digest both
    // go; a third would belong to the name.
    std::string_view name = line.substr(digits + 1);
    // The binary and text marks of the common tools.
    if (name.starts_with('*') || name.starts_with(' ')) name.remove_prefix(1);
    if (name.empty()) continue;
    if (name.starts_with("./")) name.remove_prefix(2);
    if (name.empty()) continue;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
      // The line is well formed but points into some folder, so it cannot name a volume here. It
      // still shows that the format was understood.
      out.readable = true;
      continue;
    }
    out.readable = true;
    out.lines.push_back({std::string(name), std::move(d)});
  }
  return out;
}

// Files named after the archive come before the general lists, and SHA-256 before SHA-512 within
// each group. find_sums_entry stops at the first useful one, so this order sets the preference.
std::vector<Candidate> sums_candidates(const storage::ArchiveStorage& s) {
  std::vector<Candidate> out;
  if (s.handed_over || !s.volumes || s.volumes->empty()) return out;
  const fs::path& first = s.volumes->front().path;
  const fs::path folder = first.parent_path();
  const std::string first_name(platform::file_name_of(first.native()));
  // Set only for several volumes with a numbered name; it is the name the joined archive would
  // have.
  std::optional<std::string> joined;
  if (s.volumes->size() > 1)
    if (auto n = storage::parse_numbered_name(first)) joined = std::string(platform::file_name_of(n->stem.native()));
  const std::string first_text = text::lossy_utf8(first_name);
  for (const char* ext : {"sha256", "sha512"}) {
    out.push_back({folder / (first_name + "." + ext), first_text});
    if (joined) out.push_back({folder / (*joined + "." + ext), text::lossy_utf8(*joined)});
  }
  // These lists can cover many files, so they get no default name and bare digests in them are
  // ignored.
  for (const char* group : {"256", "512"})
    for (const char* pattern : {"SHA{}SUMS", "sha{}sums.txt", "SHA{}SUMS.txt", "sha{}sums"})
      out.push_back({folder / text::format(pattern, group), std::nullopt});
  return out;
}

std::optional<SumsEntry> find_sums_entry(const storage::ArchiveStorage& s) {
  const std::vector<Candidate> candidates = sums_candidates(s);
  // sums_candidates returns nothing when the volume table is null or empty, so this also guards
  // the dereference below.
  if (candidates.empty()) return std::nullopt;
  const storage::VolumeTable& vols = *s.volumes;
  std::vector<std::string> names;
  for (const auto& v : vols) names.push_back(file_name_text(v.path));
  std::optional<std::string> joined;
  if (vols.size() > 1)
    if (auto n = storage::parse_numbered_name(vols.front().path)) joined = file_name_text(n->stem);

  for (const Candidate& c : candidates) {
    auto content = read_candidate(c.path);
    if (!content) continue;
    const ParsedSums parsed = parse_sums(sfv::decode_text(*content), c.default_name);
    SumsEntry entry{c.path, std::nullopt, std::vector<std::optional<ExpectedDigest>>(vols.size())};
    bool filled = false;
    // Exact names go first, names differing only in ASCII case second. Filled slots are kept, so
    // an exact match beats a loose one even if the loose one stands earlier in the file.
    for (int pass = 0; pass < 2; ++pass) {
      auto same = [&](std::string_view a, std::string_view b) {
        return pass == 0 ? a == b : text::iequals_ascii(a, b);
      };
      for (const SumsLine& line : parsed.lines) {
        auto put = [&](std::optional<ExpectedDigest>& slot) {
          // The first digest stays, so later duplicates are ignored.
          if (!slot) slot = line.digest;
          filled = true;
        };
        if (joined && same(line.name, *joined)) {
          put(entry.whole);
          continue;
        }
        // A single volume is the whole archive. Its digest goes into whole only, and check_archive
        // then hashes the data once.
        if (vols.size() == 1 && same(line.name, names[0])) {
          put(entry.whole);
          continue;
        }
        for (size_t i = 0; i < names.size(); ++i)
          if (same(line.name, names[i])) {
            put(entry.volumes[i]);
            break;
          }
      }
    }
    // One file supplies the entire entry; digests from different candidates are never combined.
    if (filled) return entry;
  }
  return std::nullopt;
}

// Finds a checksum file that could be read but held no line parse_sums understood. It does not
// look at whether another candidate is usable.
std::optional<fs::path> find_unreadable_sums_file(const storage::ArchiveStorage& s) {
  for (const Candidate& c : sums_candidates(s)) {
    auto content = read_candidate(c.path);
    if (!content) continue;
    if (!parse_sums(sfv::decode_text(*content), c.default_name).readable) return c.path;
  }
  return std::nullopt;
}

Result<void> check_archive(const storage::ArchiveStorage& s, const std::optional<ExpectedDigest>& whole,
                           const std::vector<std::optional<ExpectedDigest>>& volumes,
                           const std::optional<std::string>& label, const CancelTest& cancel) {
  // The caller must pass a storage whose volume table is set.
  const storage::VolumeTable& vols = *s.volumes;
  auto own = [&](size_t i) -> const std::optional<ExpectedDigest>& {
    static const std::optional<ExpectedDigest> NONE;
    // volumes may be shorter than the table; positions beyond it count as having no digest. NONE
    // is static so that the returned reference stays valid.
    return i < volumes.size() ? volumes[i] : NONE;
  };
  // Used for the wording of messages: the kind of the whole digest, else of the first volume
  // digest present. A volume mismatch names its own kind instead.
  DigestKind shown = DigestKind::Sha256;
  if (whole) {
    shown = whole->kind;
  } else {
    for (const auto& v : volumes)
      if (v) {
        shown = v->kind;
        break;
      }
  }
  const std::string_view algo = kind_name(shown);
  uint64_t to_do = 0;
  // Counts just the volumes that will be read, so bytes_read reaches total on success. A whole
  // digest needs them all.
  for (size_t i = 0; i < vols.size(); ++i)
    if (whole || own(i)) to_do += vols[i].length;
  if (s.stats) {
    s.stats->bytes_read = 0;
    s.stats->total = to_do;
  }
  const std::string label_text = label ? text::format(", as {} lists it", *label) : std::string();

  // Lives across the volume loop, so feeding the volumes in table order gives the digest of their
  // concatenation.
  std::optional<DigestComputation> all;
  if (whole) all.emplace(whole->kind);
  std::vector<uint8_t> buf(1048576);
  for (size_t i = 0; i < vols.size(); ++i) {
    const auto& mine = own(i);
    // A volume without a digest of its own is not even opened unless the whole digest needs its
    // bytes.
    if (!whole && !mine) continue;
    std::optional<DigestComputation> part;
    if (mine) part.emplace(mine->kind);
    const fs::path& path = vols[i].path;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
      return fail(Error::last_os_error().context("opening {} to check its {}. Nothing was modified", path, algo));
    // Closes the descriptor at the end of each round and on each return inside the loop.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    // Reads exactly the length recorded in the table. Bytes appended since then are left out, and
    // an earlier end of file is an error.
    uint64_t left = vols[i].length;
    while (left > 0) {
      if (cancel && cancel()) return fail("the {} check was cancelled. Nothing was modified", algo);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      ssize_t n = platform::retry_eintr([&] { return ::read(fd, buf.data(), want); });
      if (n < 0) {
        return fail(Error::last_os_error().context("reading {} to check its {}. Nothing was modified", path, algo));
      }
      if (n == 0)
        return fail("{} is shorter than it was when it was opened, so its {} cannot match. Nothing was modified", path,
                    algo);
      // Both digests take the same block, so a volume is read once even when both are expected.
      if (all) update_digest(*all, buf.data(), static_cast<size_t>(n));
      if (part) update_digest(*part, buf.data(), static_cast<size_t>(n));
      if (s.stats) s.stats->bytes_read.fetch_add(static_cast<uint64_t>(n));
      left -= static_cast<uint64_t>(n);
    }
    if (part) {
      ExpectedDigest found = finish_digest(*part);
      if (found.bytes != mine->bytes)
        return fail(
            "the {} of {} does not match: a partial or different download? Expected {}{}, found {}. Nothing "
            "was modified",
            kind_name(mine->kind), file_name_text(path), hex(mine->bytes), label_text, hex(found.bytes));
    }
  }
  // Reached only after all expected volume digests matched, so a bad volume is reported by name
  // before the joined result is judged.
  if (all) {
    ExpectedDigest found = finish_digest(*all);
    if (found.bytes != whole->bytes)
      return fail(
          "the archive's {} does not match: a partial or different download? Expected {}{}, found {}{}. "
          "Nothing was modified",
          algo, hex(whole->bytes), label_text, hex(found.bytes),
          vols.size() >= 2 ? ", taken over all volumes joined in order" : "");
  }
  // With neither a whole nor a volume digest given, nothing is read and the check succeeds.
  return {};
}

Result<void> verify_sums_entry(const SumsEntry& entry, const storage::ArchiveStorage& s, const CancelTest& cancel) {
  // The file name becomes the label, so a mismatch message says which list the expected digest
  // came from.
  return check_archive(s, entry.whole, entry.volumes, file_name_text(entry.path), cancel);
}

}  // namespace kestrune::inline records::sha256
