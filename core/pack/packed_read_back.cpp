/*
 * Proves that an archive entry gives back what the journal recorded and, where the source still
 * exists, that both hold the same bytes. `verify_entry` checks the local header, decodes the data
 * through `EntryData` while comparing it with the source, and takes the source's stamp before and
 * after. A fault in the archive is returned as an error, but a source that changed or vanished is
 * an ordinary outcome, so callers can tell the two apart. `save_readable` instead tolerates damage
 * and writes out what still decodes. The archive is read at explicit offsets, the source onward
 * from its current position.
 */
#include "core/pack/packed_read_back.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/archive/codec/codecs.hpp"
#include "core/base/crc32.hpp"
#include "core/base/endian.hpp"
#include "core/base/text.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::pack {

namespace {

// The bytes "PK", 3, 4 that begin a ZIP local header, read as a little-endian number.
constexpr uint32_t LOCAL_SIGNATURE = 0x04034B50;
// The fixed part only; the name and the extra field follow it.
constexpr size_t LOCAL_HEADER_LEN = 30;
constexpr size_t PIECE = 256 * 1024;
constexpr size_t DEFLATE_INPUT = 32 * 1024;
// Bounds the memory `verify_link` takes for a target whose size comes from the journal.
constexpr uint64_t LONGEST_LINK = 1 << 20;
constexpr std::string_view CHANGED = "it changed after it was read";

// Up to `n` bytes from `read_once` (a read or pread of what is left);
// fewer only at the end of the file. Interrupted reads are retried.
template <class F>
Result<size_t> fill(uint8_t* buf, size_t n, F read_once) {
  // One read may return less than asked, so it repeats until the buffer is full or a read gives 0.
  // The count so far goes to `read_once`, because pread needs it for its offset.
  size_t got = 0;
  while (got < n) {
    const ssize_t r = platform::retry_eintr([&] { return read_once(buf + got, n - got, got); });
    if (r < 0) {
      return fail(Error::last_os_error());
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

// pread leaves the descriptor's position alone, so a writer using the same descriptor is not moved
// by a check.
Result<size_t> read_at(int fd, uint8_t* buf, size_t n, uint64_t at) {
  return fill(buf, n,
              [&](uint8_t* p, size_t len, size_t done) { return ::pread(fd, p, len, static_cast<off_t>(at + done)); });
}

namespace {

Result<void> read_exact_at(int fd, uint8_t* buf, size_t n, uint64_t at) {
  // A short read is an error here, while `read_at` leaves it to the caller to judge.
  if (TRY(read_at(fd, buf, n, at)) != n) return fail("failed to fill whole buffer");
  return {};
}

// From the source at its position.
Result<size_t> read_source(int fd, uint8_t* buf, size_t n) {
  return fill(buf, n, [&](uint8_t* p, size_t len, size_t) { return ::read(fd, p, len); });
}

uint32_t crc_of(uint32_t crc, const uint8_t* p, size_t n) { return crc32_update(crc, std::span(p, n)); }

// The archive's data of one entry, decoded: reads at most `compressed` bytes.
class EntryData {
 public:
  EntryData(int fd, uint64_t start, uint64_t compressed) : fd_(fd), at_(start), left_(compressed) {}

  // Has to come before `read`: without a decoder, `read` takes the data as stored and hands it out
  // unchanged.
  Result<void> open(bool deflated) {
    if (deflated) {
      decoder_ = TRY(codecs::raw_inflate());
      input_.resize(DEFLATE_INPUT);
    }
    return {};
  }

  Result<size_t> read(uint8_t* out, size_t n) {
    if (!decoder_) {
      // Bounded by what is left of the entry, so a read does not run on into the next header.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_));
      const size_t got = TRY(read_at(fd_, out, want, at_));
      take(got);
      return got;
    }
    size_t produced = 0;
    // One step may take input without giving output, so it goes on until the buffer is full or the
    // stream ends. A return of 0 therefore means the end, or data that stops short.
    while (produced < n && !finished_) {
      // More is fetched only once the decoder has used the whole buffer, so no unread input is
      // overwritten.
      if (in_used_ == in_len_ && left_ > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(input_.size(), left_));
        in_len_ = TRY(read_at(fd_, input_.data(), want, at_));
        in_used_ = 0;
        take(in_len_);
        if (in_len_ == 0) left_ = 0;  // the file ends before the entry does
      }
      // May be empty: the decoder can still hold output to deliver after the last input.
      const auto in = std::span<const uint8_t>(input_.data() + in_used_, in_len_ - in_used_);
      const codecs::Step step = TRY(decoder_->step(in, std::span(out + produced, n - produced)));
      in_used_ += step.consumed;
      produced += step.produced;
      finished_ = step.finished;
      // Without this a stream cut short would loop forever. The caller notices it by the sizes.
      if (step.consumed == 0 && step.produced == 0 && !finished_) break;  // out of input
    }
    return produced;
  }

  // Compressed bytes the decoder used.
  uint64_t consumed() const { return consumed_ - (in_len_ - in_used_); }

 private:
  void take(size_t n) {
    at_ += n;
    left_ -= n;
    consumed_ += n;
  }
  int fd_;
  uint64_t at_, left_;
  uint64_t consumed_ = 0;
  std::unique_ptr<codecs::Decoder> decoder_;
  std::vector<uint8_t> input_;
  size_t in_len_ = 0, in_used_ = 0;
  bool finished_ = false;
};

// Asks the open descriptor, so the answer concerns the file being read even if its path now leads
// to another.
Result<ItemStamp> stamp_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::last_os_error());
  return stamp_of(st);
}

// The header checks; the offset where the data starts.
Result<uint64_t> check_header(int archive, const journal::Entry& e) {
  uint8_t h[LOCAL_HEADER_LEN];
  TRY(read_exact_at(archive, h, sizeof h, e.offset));
  if (le32(h) != LOCAL_SIGNATURE) return fail("no entry starts there");
  const uint16_t name_len = le16(h + 26), extra_len = le16(h + 28);
  // Both lengths are 16-bit, so this is at most 131070 bytes.
  std::vector<uint8_t> rest(name_len + extra_len);
  TRY(read_exact_at(archive, rest.data(), rest.size(), e.offset + LOCAL_HEADER_LEN));
  const uint16_t method = le16(h + 8);
  const uint32_t crc = le32(h + 14);
  uint64_t compressed = le32(h + 18), size = le32(h + 22);
  // In ZIP64 this value means that the real size is in the extra field with id 0x0001.
  if (compressed == 0xFFFFFFFF || size == 0xFFFFFFFF) {
    bool found = false;
    // Each extra record is a 2-byte id, a 2-byte length and its data, and the first follows the
    // name. In a local header the ZIP64 record holds the size and then the compressed size, 8
    // bytes each, hence the minimum of 16. A record running past the end stops the search.
    for (size_t i = name_len; i + 4 <= rest.size();) {
      const uint16_t id = le16(&rest[i]), len = le16(&rest[i + 2]);
      if (i + 4 + len > rest.size()) break;
      if (id == 0x0001 && len >= 16) {
        size = le64(&rest[i + 4]);
        compressed = le64(&rest[i + 12]);
        found = true;
        break;
      }
      i += 4 + len;
    }
    if (!found) return fail("its header in the archive holds no sizes");
  }
  auto other = [](std::string_view what) { return fail("its header in the archive has another {}", what); };
  if (name_len != e.name.size() || std::string_view(reinterpret_cast<const char*>(rest.data()), name_len) != e.name)
    return other("name");
  // Only stored (0) and deflate (8) can be read back here, even when header and journal agree on
  // another method.
  if (method != e.method || (method != 0 && method != 8)) return other("method");
  if (crc != e.crc) return other("checksum");
  if (compressed != e.compressed || size != e.size) return other("size");
  // With the offset 1000, a name of 5 bytes and an extra field of 20, the data starts at 1000 + 30
  // + 5 + 20 = 1055.
  return e.offset + LOCAL_HEADER_LEN + name_len + extra_len;
}

Result<VerifyOutcome> verify_link(int archive, const journal::Entry& e, uint64_t data_start, const fs::path& file,
                                  const std::optional<ItemStamp>& batch_stamp) {
  // A link's entry holds its target as stored bytes, with no decoder involved.
  if (e.method != 0 || e.size > LONGEST_LINK) return fail("it is not a link's entry");
  std::string data(static_cast<size_t>(e.size), '\0');
  auto read = read_at(archive, reinterpret_cast<uint8_t*>(data.data()), data.size(), data_start);
  // The archive's copy is proven before the link on disk is looked at, so a bad entry is an error
  // even when the link is gone.
  if (!read || *read != data.size() || crc_of(0, reinterpret_cast<const uint8_t*>(data.data()), data.size()) != e.crc)
    return fail("its checksum does not match");
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return SourceGone{};
    return KeepReason{text::format("it could not be read again: {}", Error::last_os_error().message())};
  }
  // One byte longer than the expected target, because readlink cuts silently. A longer target
  // fills that byte, and its count then differs from the expected size.
  std::string target(data.size() + 1, '\0');
  const ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
  const ItemStamp now = stamp_of(st);
  if (n < 0 || static_cast<size_t>(n) != data.size() || target.compare(0, data.size(), data) != 0 ||
      (batch_stamp && *batch_stamp != now))
    return KeepReason{std::string(CHANGED)};
  return Verified{now};
}

}  // namespace

// Returns a reason when the source differs, nothing when it matches, and an error when the archive
// is at fault. A negative `source` checks the archive alone.
Result<std::optional<std::string>> read_back_entry(int archive, const journal::Entry& e, uint64_t data_start,
                                                   int source) {
  EntryData data(archive, data_start, e.compressed);
  TRY(data.open(e.method == 8));
  std::vector<uint8_t> decoded(PIECE), theirs(source >= 0 ? PIECE : 0);
  std::optional<std::string> reason;
  uint64_t total = 0;
  uint32_t crc = 0;
  for (;;) {
    const size_t n = TRYC(data.read(decoded.data(), decoded.size()), "it does not decode");
    if (n == 0) break;
    total += n;
    // Stops at the first excess piece instead of decoding on without limit.
    if (total > e.size) return fail("it decodes to more than the {} bytes written", e.size);
    crc = crc_of(crc, decoded.data(), n);
    // After the first difference the source is no longer read, but decoding goes on, because the
    // entry itself must still be proven whole.
    if (source >= 0 && !reason) {
      auto got = read_source(source, theirs.data(), n);
      if (!got) reason = text::format("it could not be read again: {}", got.error().message());
      else if (*got != n || std::memcmp(theirs.data(), decoded.data(), n) != 0) reason = std::string(CHANGED);
    }
  }
  // Both counts must match: the decoded size, and the compressed bytes used, which reveals data
  // left over behind the stream.
  if (data.consumed() != e.compressed || total != e.size)
    return fail("it decodes to {} bytes from {}, not {} from {}", total, data.consumed(), e.size, e.compressed);
  if (crc != e.crc) return fail("its checksum does not match");
  if (source >= 0 && !reason) {
    // A source that has grown matches up to here; asking for one more byte finds out.
    uint8_t one = 0;
    auto got = read_source(source, &one, 1);
    if (!got) reason = text::format("it could not be read again: {}", got.error().message());
    else if (*got != 0) reason = std::string(CHANGED);
  }
  return reason;
}

// Needs no source, and adds the entry's offset to whatever went wrong.
Result<void> check_entry_data(int archive, const journal::Entry& e) {
  auto checked = [&]() -> Result<void> {
    const uint64_t data_start = TRY(check_header(archive, e));
    TRY(read_back_entry(archive, e, data_start, -1));
    return {};
  }();
  if (!checked) return fail("{} (at byte {})", display(checked.error()), e.offset);
  return {};
}

Result<uint64_t> save_readable(int archive, const journal::Entry& e, int out) {
  uint8_t h[LOCAL_HEADER_LEN];
  uint64_t data_start = e.offset + LOCAL_HEADER_LEN;
  // When the header cannot be read or lacks its signature, the start is worked out from the
  // journal's name length, assuming no extra field.
  if (read_at(archive, h, sizeof h, e.offset).value_or(0) == sizeof h && le32(h) == LOCAL_SIGNATURE)
    data_start += le16(h + 26) + le16(h + 28);
  else data_start += e.name.size();
  EntryData data(archive, data_start, e.compressed);
  TRY(data.open(e.method == 8));
  // Small pieces for deflate: what one piece decoded is lost where it fails.
  std::vector<uint8_t> piece(e.method == 8 ? 4096 : PIECE);
  uint64_t written = 0;
  while (written < e.size) {
    // Asks for no more than the recorded size still lacks, so damaged data cannot write beyond it.
    auto n = data.read(piece.data(), static_cast<size_t>(std::min<uint64_t>(piece.size(), e.size - written)));
    if (!n || *n == 0) break;  // what decodes stops here
    size_t at = 0;
    while (at < *n) {
      const ssize_t w = platform::retry_eintr([&] { return ::write(out, piece.data() + at, *n - at); });
      // Failing to write is an error, unlike failing to decode, which just ends the loop.
      if (w < 0) {
        return fail(Error::last_os_error());
      }
      at += static_cast<size_t>(w);
    }
    written += *n;
  }
  // Less than `e.size` tells the caller that the rest was lost. The checksum is not compared.
  return written;
}

Result<VerifyOutcome> verify_entry(int archive, const journal::Entry& e, const fs::path& file,
                                   const std::optional<ItemStamp>& batch_stamp) {
  auto outcome = [&]() -> Result<VerifyOutcome> {
    const uint64_t data_start = TRY(check_header(archive, e));
    if (e.link) return verify_link(archive, e, data_start, file, batch_stamp);
    auto opened = platform::open_regular_nofollow(file);
    if (!opened) {
      // Even without a source to compare, the entry is decoded first, so a damaged archive is
      // reported ahead of a missing file.
      TRY(read_back_entry(archive, e, data_start, -1));
      if (os_errno(opened.error()) == ENOENT) return SourceGone{};
      return KeepReason{text::format("it could not be opened again: {}", opened.error().message())};
    }
    // The stamps enclose the reading: a write to a part already compared shows up as a difference
    // between them. Their own errors are looked at after the read back, so that a fault in the
    // archive comes first.
    auto before = stamp_of_fd(opened->get());
    const std::optional<std::string> reason = TRY(read_back_entry(archive, e, data_start, opened->get()));
    if (reason) return KeepReason{*reason};
    auto after = stamp_of_fd(opened->get());
    if (!before) return KeepReason{text::format("it could not be checked again: {}", before.error().message())};
    if (!after) return KeepReason{text::format("it could not be checked again: {}", after.error().message())};
    // Without a `batch_stamp` it is enough that the file held still during the read; with one it
    // must also be the file recorded then.
    if (*before != *after || (batch_stamp && *batch_stamp != *before)) return KeepReason{std::string(CHANGED)};
    return Verified{*before};
  }();
  if (!outcome)
    return fail("'{}' does not read back from the archive (at byte {}): {}", e.name, e.offset,
                display(outcome.error()));
  return outcome;
}

}  // namespace kestrune::pack
