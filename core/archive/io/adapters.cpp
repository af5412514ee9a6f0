/*
 * Wraps byte sources in one another to cap, chain, buffer, checksum or count what is read. Each
 * read may return fewer bytes than asked for, and 0 for a non-empty buffer means the end. The
 * wrappers differ in how they treat a source that ends early: some pass the end on, while those
 * that know a promised length turn it into an error. State such as the bytes remaining changes
 * only after a successful read, so a failed one can be repeated from the same place.
 */
#include "core/archive/io/adapters.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "core/base/crc32.hpp"
#include "core/base/text.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline archive::storage {

namespace {

Error end_of_data() { return Error::io(IoKind::UnexpectedEof, "failed to fill whole buffer"); }

// One read, repeating interrupted ones.
Result<size_t> read_once(Reader& r, std::span<uint8_t> buf) {
  // An interrupted read is tried again; every other failure and every success, including 0, goes
  // back to the caller.
  for (;;) {
    auto got = r.read(buf);
    if (got || !is_interrupted(got.error())) return got;
  }
}

}  // namespace

// Grows the output by a chunk, reads into the new part, then trims it to what arrived, so short
// reads leave no gap. The chunk doubles from 64 KiB up to 8 MiB, which keeps the number of reads
// low for large inputs. Only a read of 0 ends the loop, and a failure drops what was gathered.
Result<std::vector<uint8_t>> read_to_end(Reader& reader) {
  std::vector<uint8_t> out;
  size_t chunk = 64 * 1024;
  for (;;) {
    size_t at = out.size();
    out.resize(at + chunk);
    auto got = read_once(reader, std::span(out).subspan(at));
    if (!got) return fail(std::move(got.error()));
    out.resize(at + *got);
    if (*got == 0) return out;
    if (chunk < (8u << 20)) chunk *= 2;
  }
}

// Reaching the cap looks like the end of the data, and so does a source that ends before it. The
// minimum is taken in 64 bits, before the narrowing to size_t.
Result<size_t> CappedReader::read(std::span<uint8_t> buf) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
  if (n == 0) return 0;
  size_t got = TRY(source_->read(buf.first(n)));
  remaining_ -= got;
  return got;
}

// One call never mixes the two parts: with 10 bytes left in the first and room for 64, it returns
// 10 and the next call goes to the second.
Result<size_t> ChainedReader::read(std::span<uint8_t> buf) {
  if (at_ < first_.size()) {
    size_t n = std::min(buf.size(), first_.size() - at_);
    std::memcpy(buf.data(), first_.data() + at_, n);
    at_ += n;
    return n;
  }
  if (!second_) return 0;
  return second_->read(buf);
}

Result<size_t> BufferedReader::read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (at_ == filled_) {
    // A request at least as large as the buffer skips the extra copy. This is done only when
    // nothing is buffered, since going to the source earlier would deliver bytes out of order.
    if (buf.size() >= buf_.size()) return source_->read(buf);
    filled_ = TRY(source_->read(buf_));
    at_ = 0;
    if (filled_ == 0) return 0;
  }
  size_t n = std::min(buf.size(), filled_ - at_);
  std::memcpy(buf.data(), buf_.data() + at_, n);
  at_ += n;
  return n;
}

Result<size_t> MemoryReader::read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), bytes_.size() - at_);
  // The test avoids calling memcpy with the null pointers that empty spans may hold.
  if (n) std::memcpy(buf.data(), bytes_.data() + at_, n);
  at_ += n;
  return n;
}

// The stop flag is looked at before anything else, so a cancelled read fails even when the block
// is already used up.
Result<size_t> BlockReader::read(std::span<uint8_t> buf) {
  if (stop_ && stop_->load()) return fail(Error::io(IoKind::Other, "no longer needed"));
  size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
  if (n == 0) return 0;
  size_t got = TRY(reader_.read(buf.first(n)));
  // At least one byte was asked for, so 0 here is the source's real end, short of the promised
  // length.
  if (got == 0) return fail(Error::io(IoKind::UnexpectedEof, "the archive is shorter than its blocks say"));
  remaining_ -= got;
  return got;
}

Result<size_t> FrameReader::read(std::span<uint8_t> buf) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
  if (n == 0) return 0;
  size_t got = TRY(reader_.read(buf.first(n)));
  if (got == 0) return fail(Error::io(IoKind::UnexpectedEof, "the archive is shorter than its frames say"));
  remaining_ -= got;
  return got;
}

// The one place where bytes from storage are counted, checksummed and shown to the tracker. A
// pushed-back byte is served without coming here, so it is not counted twice. Callers keep n
// within remaining_, or the subtraction would wrap.
Result<size_t> PackedStreamReader::read_storage(uint8_t* p, size_t n) {
  size_t got;
  for (;;) {
    auto r = reader_.read(std::span(p, n));
    if (r) {
      got = *r;
      break;
    }
    if (!is_interrupted(r.error())) return fail(std::move(r.error()));
  }
  delivered_ += got;
  crc_ = crc32_update(crc_, std::span<const uint8_t>(p, got));
  // The tracker gets the offset where these bytes begin, so it runs before the position moves: 50
  // bytes read at 100 are reported at 100, then the position becomes 150.
  if (tracker_) tracker_(position_, std::span<const uint8_t>(p, got));
  position_ += got;
  remaining_ -= got;
  return got;
}

// Fills the whole buffer or fails. With a byte pushed back and 4 wanted, 1 comes from the slot and
// 3 from storage. After a failure, the bytes already taken stay consumed.
Result<void> PackedStreamReader::read_exact(std::span<uint8_t> buf) {
  size_t at = 0;
  while (at < buf.size()) {
    if (remaining_ == 0) return fail(end_of_data());
    if (pushed_) {
      buf[at++] = pushed_byte_;
      pushed_ = false;
      --remaining_;
      continue;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size() - at, remaining_));
    size_t got = TRY(read_storage(buf.data() + at, n));
    if (got == 0) return fail(end_of_data());
    at += got;
  }
  return {};
}

Result<size_t> PackedStreamReader::read(std::span<uint8_t> buf) {
  if (buf.empty() || remaining_ == 0) return 0;
  // The pushed-back byte is returned alone, as a short read, without touching storage.
  if (pushed_) {
    buf[0] = pushed_byte_;
    pushed_ = false;
    --remaining_;
    return 1;
  }
  size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
  size_t got = TRY(read_storage(buf.data(), n));
  if (got == 0) return fail(end_of_data());
  return got;
}

// There is one slot, so a pushed byte has to be read again before the next push. Raising
// remaining_ balances the decrement when it is read; the checksum and position stay as they were.
void PackedStreamReader::push_back(uint8_t byte) {
  pushed_ = true;
  pushed_byte_ = byte;
  ++remaining_;
}

Result<size_t> FailureReader::read(std::span<uint8_t>) {
  if (err_) {
    Error e = std::move(*err_);
    // Moving from the error leaves the optional engaged, so it is reset to make later reads give
    // the general message.
    err_.reset();
    return fail(std::move(e));
  }
  return fail(Error::io(IoKind::Other, "the link's target was already reported"));
}

// Reads by explicit offset, so the descriptor's own file position is neither used nor moved. The
// first volume is held weakly: it is locked for each read, and the read fails once the archive has
// been closed.
Result<size_t> VolumeHashReader::read(std::span<uint8_t> buf) {
  ssize_t got;
  if (fd_.valid()) {
    got = ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(pos_));
  } else {
    auto fv = first_.lock();
    if (!fv) return fail(Error::io(IoKind::Other, "the archive is no longer open"));
    std::shared_lock g(fv->lock);
    got = ::pread(fv->file.fd(), buf.data(), buf.size(), static_cast<off_t>(pos_));
  }
  if (got < 0) return fail(Error::last_os_error());
  pos_ += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

// Volume numbers count from 0 here and from 1 in the message. The first volume is shared with the
// storage, a handed-over descriptor is duplicated, and otherwise the volume is opened by its path.
Result<VolumeHashReader> open_volume(const ArchiveStorage& s, size_t i) {
  if (!s.volumes || i >= s.volumes->size())
    return fail(Error::io(IoKind::InvalidInput, text::format("there is no volume {}", i + 1)));
  if (i == 0) return VolumeHashReader(std::weak_ptr<FirstVolume>(s.first_volume));
  if (s.handed_fds)
    if (auto entry = s.handed_fds->entry(i)) {
      if (*entry < 0) return fail(Error::from_errno(ENOENT));
      // The duplicate is owned by the reader, so closing it leaves the handed-over descriptor
      // open. The minimum of 3 keeps it off the standard streams.
      int d = ::fcntl(*entry, F_DUPFD_CLOEXEC, 3);
      if (d < 0) return fail(Error::last_os_error());
      return VolumeHashReader(platform::Fd(d));
    }
  int fd;
  fd = platform::retry_eintr([&] { return ::open((*s.volumes)[i].path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0) return fail(Error::last_os_error());
  return VolumeHashReader(platform::Fd(fd));
}

Error size_overflow_error() { return Error::io(IoKind::Other, "decoded size overflow"); }

}  // namespace kestrune::inline archive::storage
