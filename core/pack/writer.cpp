#include "core/pack/writer.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/archive/zip.hpp"
#include "core/base/crc32.hpp"
#include "core/fs/files.hpp"

namespace kestrune::pack::writer {

namespace {

using zip::put16;
using zip::put32;
using zip::put64;

constexpr uint16_t EXTRA_ZIP64 = 0x0001;
constexpr uint16_t EXTRA_NTFS = 0x000A;
constexpr uint16_t EXTRA_UNIX_TIME = 0x5455;
constexpr uint64_t NTFS_EPOCH_SHIFT = 11644473600;  // seconds from 1601 to 1970
constexpr size_t DEFLATE_OUT = 32768;

Error io_other(std::string text) { return Error::io(IoKind::Other, std::move(text)); }

Error stopped() { return Error::of(pack::Stopped{}); }

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Result<uint16_t> name_length(std::string_view name) {
  if (name.size() >= 65536) return fail(io_other("a name is longer than ZIP allows"));
  return static_cast<uint16_t>(name.size());
}

uint16_t version_needed(bool zip64, std::string_view name, uint16_t method) {
  if (zip64) return 45;
  if (method == zip::METHOD_DEFLATE || name.ends_with('/')) return 20;
  return 10;
}

// The time field of an entry: an extended timestamp while the time fits its
// 32 bits from 1970, else the NTFS time where that fits, else none.
void time_fields(CentralEntry& c, std::optional<archive::Time> t) {
  if (!t) return;
  const int64_t s = t->sec;
  if (s >= 0 && s < (int64_t{1} << 31)) {
    c.unix_time = static_cast<uint32_t>(s);
    return;
  }
  const __int128 ticks = (static_cast<__int128>(s) + NTFS_EPOCH_SHIFT) * 10'000'000;
  if (ticks >= 0 && ticks <= static_cast<__int128>(UINT64_MAX)) c.ntfs_time = static_cast<uint64_t>(ticks);
}

void write_time_field(std::vector<uint8_t>& o, const CentralEntry& c) {
  if (c.unix_time) {
    put16(o, EXTRA_UNIX_TIME);
    put16(o, 5);
    o.push_back(1);
    put32(o, *c.unix_time);
  } else if (c.ntfs_time) {
    put16(o, EXTRA_NTFS);
    put16(o, 32);
    put32(o, 0);
    put16(o, 1);
    put16(o, 24);
    for (int i = 0; i < 3; ++i) put64(o, *c.ntfs_time);
  }
}

}  // namespace

CentralEntry begin_entry(const EntryInfo& info, uint64_t offset, uint32_t external) {
  CentralEntry c;
  c.name = info.name;
  std::tie(c.dos_time, c.dos_date) = dos_date_time(info.mtime);
  time_fields(c, info.mtime);
  c.offset = offset;
  c.external = external;
  return c;
}

namespace {

// The local header with the entry's CRC-32 and sizes as they stand in `c`
// (zeros while the data is still to come); the data begins right after it.
Result<std::vector<uint8_t>> local_header(const CentralEntry& c) {
  const uint16_t len = TRY(name_length(c.name));
  std::vector<uint8_t> extra;
  if (c.zip64) {
    put16(extra, EXTRA_ZIP64);
    put16(extra, 16);
    put64(extra, c.size);
    put64(extra, c.compressed);
  }
  write_time_field(extra, c);
  std::vector<uint8_t> h;
  h.reserve(30 + len + extra.size());
  put32(h, zip::SIG_LOCAL);
  put16(h, version_needed(c.zip64, c.name, c.method));
  put16(h, zip::FLAG_UTF8);
  put16(h, c.method);
  put16(h, c.dos_time);
  put16(h, c.dos_date);
  put32(h, c.crc);
  put32(h, c.zip64 ? 0xFFFFFFFF : c.compressed);
  put32(h, c.zip64 ? 0xFFFFFFFF : c.size);
  put16(h, len);
  put16(h, extra.size());
  h.insert(h.end(), c.name.begin(), c.name.end());
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

std::string_view as_text(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// Raw deflate (no zlib or gzip wrapper), 32 KiB window, memory level 8.
class Deflater {
 public:
  explicit Deflater(int level) {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      // Only a wrong argument or no memory can fail here.
      std::abort();
    }
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  template <class Out>
  Result<void> feed(std::span<const uint8_t> in, bool last, Out&& out) {
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    const int mode = last ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      z_.next_out = buf_;
      z_.avail_out = sizeof buf_;
      const int r = deflate(&z_, mode);
      if (r == Z_STREAM_ERROR) std::abort();
      const size_t made = sizeof buf_ - z_.avail_out;
      if (made) TRY(out(std::string_view(reinterpret_cast<const char*>(buf_), made)));
      if (last ? r == Z_STREAM_END : z_.avail_out != 0) break;
    }
    return {};
  }
  uint64_t total_out() const { return z_.total_out; }

 private:
  z_stream z_;
  Bytef buf_[DEFLATE_OUT];
};

// The change time is part of it: a rewrite whose modification time was put
// back still moves it.
struct Stamp {
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  long mtime_nsec = 0;
  int64_t ctime_sec = 0;
  long ctime_nsec = 0;
  bool operator==(const Stamp&) const = default;
};

Result<Stamp> stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::last_os_error());
  return Stamp{static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
               st.st_ctim.tv_nsec};
}

Error changed(std::string text) {
  Error e = io_other(std::move(text));
  e.set_payload(archive::Changed{e.message()});
  return e;
}

Error written_meanwhile(std::string_view name) {
  return changed(text::format(
      "'{}' changed while it was read (it was written to meanwhile). Run the command again once nothing is writing "
      "to it",
      name));
}

// The bytes read must be the size at opening, and the file as it was then.
Result<void> check_unchanged(std::string_view name, uint64_t size, uint64_t read, const Stamp& before, int fd) {
  if (read != size)
    return fail(changed(text::format("'{}' changed while it was read ({} bytes when opened, {} read). Run the command "
                                     "again once nothing is writing to it",
                                     name, size, read)));
  const Stamp after = TRY(stamp_of(fd));
  if (after != before) return fail(written_meanwhile(name));
  return {};
}

struct Copied {
  uint64_t read = 0;
  uint32_t crc = 0;
};

// Reads the source to its end in 1 MiB pieces, each handed to `sink` and
// then counted to `progress`; the stop flag is looked at before each read.
template <class Sink>
Result<Copied> copy_data(int fd, const std::atomic<bool>& stop, const Progress& progress, Sink&& sink) {
  auto piece = std::make_unique<uint8_t[]>(READ_PIECE);
  Copied c;
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return fail(stopped());
    ssize_t n = ::read(fd, piece.get(), READ_PIECE);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::wrap(pack::SourceRead{}, Error::last_os_error()));
    }
    if (n == 0) break;
    std::span<const uint8_t> got(piece.get(), static_cast<size_t>(n));
    c.crc = crc32_update(c.crc, got);
    c.read += got.size();
    TRY(sink(got));
    progress(got.size());
  }
  return c;
}

Result<void> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(Error::last_os_error());
  return {};
}

void put_central(std::vector<uint8_t>& out, const CentralEntry& e, bool force_zip64, uint16_t len) {
  const bool sizes64 = e.zip64 || e.size > MAX_32 || e.compressed > MAX_32;
  const bool offset64 = force_zip64 || e.offset > MAX_32;
  std::vector<uint8_t> extra;
  if (sizes64 || offset64) {
    put16(extra, EXTRA_ZIP64);
    put16(extra, (sizes64 ? 16 : 0) + (offset64 ? 8 : 0));
    if (sizes64) {
      put64(extra, e.size);
      put64(extra, e.compressed);
    }
    if (offset64) put64(extra, e.offset);
  }
  write_time_field(extra, e);
  put32(out, zip::SIG_CENTRAL);
  put16(out, MADE_BY);
  put16(out, version_needed(sizes64 || offset64, e.name, e.method));
  put16(out, zip::FLAG_UTF8);
  put16(out, e.method);
  put16(out, e.dos_time);
  put16(out, e.dos_date);
  put32(out, e.crc);
  put32(out, sizes64 ? 0xFFFFFFFF : e.compressed);
  put32(out, sizes64 ? 0xFFFFFFFF : e.size);
  put16(out, len);
  put16(out, extra.size());
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put32(out, e.external);
  put32(out, offset64 ? 0xFFFFFFFF : e.offset);
  out.insert(out.end(), e.name.begin(), e.name.end());
  out.insert(out.end(), extra.begin(), extra.end());
}

}  // namespace

void no_progress(uint64_t) {}

uint64_t deflate_bound(uint64_t n, int level) {
  uint64_t b = n + n / 4096 + n / 16384 + n / 33554432 + 23;
  if (level < 2) b += n / 8 + 64;
  return b;
}

bool needs_zip64(uint64_t size, bool deflate, int level) {
  return (deflate ? deflate_bound(size, level) : size) > MAX_32;
}

std::pair<uint16_t, uint16_t> dos_date_time(std::optional<archive::Time> t) {
  constexpr std::pair<uint16_t, uint16_t> EARLIEST{0, 0x0021};
  if (!t) return EARLIEST;
  const time_t s = static_cast<time_t>(t->sec);
  struct tm tm {};
  if (!::localtime_r(&s, &tm)) return EARLIEST;
  const int64_t year = int64_t{tm.tm_year} + 1900;
  if (year < 1980) return EARLIEST;
  if (year > 2107) return {0xBF7D, 0xFF9F};
  const int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  const auto time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | sec >> 1);
  const auto date = static_cast<uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  return {time, date};
}

PackWriter::PackWriter(platform::Fd file, uint64_t next, std::vector<CentralEntry> entries, bool zip64)
    : file_(std::move(file)), next_(next), entries_(std::move(entries)), zip64_(zip64) {
  buffer_.reserve(WRITE_BUFFER);
}

Result<void> PackWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > WRITE_BUFFER) TRY(flush());
  if (bytes.size() >= WRITE_BUFFER) return platform::write_all(file_.get(), bytes);
  buffer_.append(bytes);
  return {};
}

Result<void> PackWriter::flush() {
  if (buffer_.empty()) return {};
  auto r = platform::write_all(file_.get(), std::string_view(buffer_));
  buffer_.clear();
  return r;
}

Result<void> PackWriter::seek(uint64_t offset) {
  TRY(flush());
  if (::lseek(file_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(Error::last_os_error());
  return {};
}

Result<void> PackWriter::roll_back(size_t count, uint64_t next) {
  if (count < entries_.size()) entries_.resize(count);
  next_ = next;
  return seek(next);
}

Result<PackWriter> open(platform::Fd file, uint64_t start, std::vector<CentralEntry> entries, bool zip64) {
  PackWriter w(std::move(file), start, std::move(entries), zip64);
  TRY(w.seek(start));
  return w;
}

Result<void> add_file(PackWriter& w, const EntryInfo& info, int fd, uint64_t size, bool deflate, int level,
                      const std::atomic<bool>& stop, const Progress& progress) {
  const Stamp before = TRY(stamp_of(fd));
  const uint64_t start = w.next_;
  for (bool try_deflate = deflate;; try_deflate = false) {
    CentralEntry c = begin_entry(info, start, info.mode << 16);
    c.method = try_deflate ? zip::METHOD_DEFLATE : zip::METHOD_STORED;
    c.zip64 = w.zip64_ || needs_zip64(size, try_deflate, level);
    const std::vector<uint8_t> header = TRY(local_header(c));
    TRY(w.write(as_text(header)));
    const uint64_t data_start = start + header.size();
    Copied copied;
    if (try_deflate) {
      Deflater d(level);
      auto out = [&](std::string_view b) { return w.write(b); };
      copied = TRY(copy_data(fd, stop, progress, [&](std::span<const uint8_t> in) { return d.feed(in, false, out); }));
      TRY(d.feed({}, true, out));
      c.compressed = d.total_out();
    } else {
      copied = TRY(copy_data(fd, stop, try_deflate == deflate ? progress : Progress(no_progress),
                             [&](std::span<const uint8_t> in) {
                               return w.write(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
                             }));
      c.compressed = copied.read;
    }
    TRY(check_unchanged(info.name, size, copied.read, before, fd));
    if (!c.zip64 && c.compressed > MAX_32)
      return fail(io_other(text::format("'{}' came out larger than its header was sized for", info.name)));
    if (try_deflate && c.compressed > size) {
      TRY(w.seek(start));
      w.next_ = start;
      TRY(rewind(fd));
      continue;
    }
    c.crc = copied.crc;
    c.size = copied.read;
    std::vector<uint8_t> fix;
    put32(fix, c.crc);
    put32(fix, c.zip64 ? 0xFFFFFFFF : c.compressed);
    put32(fix, c.zip64 ? 0xFFFFFFFF : c.size);
    TRY(w.seek(start + 14));
    TRY(platform::write_all(w.file_.get(), std::span<const uint8_t>(fix)));
    if (c.zip64) {
      fix.clear();
      put64(fix, c.size);
      put64(fix, c.compressed);
      TRY(w.seek(start + 30 + c.name.size() + 4));
      TRY(platform::write_all(w.file_.get(), std::span<const uint8_t>(fix)));
    }
    w.next_ = data_start + c.compressed;
    TRY(w.seek(w.next_));
    w.entries_.push_back(std::move(c));
    return {};
  }
}

Result<Prepared> prepare_file(std::string_view name, int fd, uint64_t size, bool deflate, int level,
                              const std::atomic<bool>& stop, const Progress& progress) {
  const Stamp before = TRY(stamp_of(fd));
  auto append_to = [](std::string& s) {
    return [&s](std::span<const uint8_t> in) -> Result<void> {
      s.append(reinterpret_cast<const char*>(in.data()), in.size());
      return {};
    };
  };
  Prepared p;
  if (deflate) {
    p.data.reserve(std::min<uint64_t>(deflate_bound(size, level), 64 << 20));
    Deflater d(level);
    auto out = [&](std::string_view b) -> Result<void> {
      p.data.append(b);
      return {};
    };
    const Copied c =
        TRY(copy_data(fd, stop, progress, [&](std::span<const uint8_t> in) { return d.feed(in, false, out); }));
    TRY(d.feed({}, true, out));
    TRY(check_unchanged(name, size, c.read, before, fd));
    p.size = c.read;
    p.crc = c.crc;
    p.method = zip::METHOD_DEFLATE;
    p.zip64 = needs_zip64(size, true, level);
    if (p.data.size() <= size) return p;
    TRY(rewind(fd));
    p.data.clear();
  }
  p.data.reserve(size);
  const Copied c = TRY(copy_data(fd, stop, deflate ? Progress(no_progress) : progress, append_to(p.data)));
  TRY(check_unchanged(name, size, c.read, before, fd));
  if (deflate && c.crc != p.crc) return fail(written_meanwhile(name));
  p.size = c.read;
  p.crc = c.crc;
  p.method = zip::METHOD_STORED;
  p.zip64 = needs_zip64(size, false, level);
  return p;
}

Result<void> add_prepared(PackWriter& w, const EntryInfo& info, const Prepared& p) {
  CentralEntry c = begin_entry(info, w.next_, info.mode << 16);
  c.method = p.method;
  c.zip64 = w.zip64_ || p.zip64;
  c.crc = p.crc;
  c.size = p.size;
  c.compressed = p.data.size();
  if (!c.zip64 && c.compressed > MAX_32)
    return fail(io_other(text::format("'{}' came out larger than its header was sized for", info.name)));
  const std::vector<uint8_t> header = TRY(local_header(c));
  TRY(w.write(as_text(header)));
  TRY(w.write(p.data));
  w.next_ += header.size() + c.compressed;
  w.entries_.push_back(std::move(c));
  return {};
}

Result<void> add_bytes(PackWriter& w, const EntryInfo& info, std::string_view data, uint8_t low) {
  CentralEntry c = begin_entry(info, w.next_, low | info.mode << 16);
  c.crc = crc32_update(0, bytes_of(data));
  c.size = c.compressed = data.size();
  c.zip64 = w.zip64_;
  const std::vector<uint8_t> header = TRY(local_header(c));
  TRY(w.write(as_text(header)));
  TRY(w.write(data));
  w.next_ += header.size() + data.size();
  w.entries_.push_back(std::move(c));
  return {};
}

Result<uint64_t> finish(PackWriter& w) {
  std::vector<uint8_t> out;
  for (const CentralEntry& e : w.entries_) put_central(out, e, w.zip64_, TRY(name_length(e.name)));
  const uint64_t directory_size = out.size();
  const bool zip64 = w.zip64_ || directory_size > MAX_32 || w.next_ > MAX_32 || w.entries_.size() >= 0xFFFF;
  zip::write_end_records(out, zip64, 0, w.entries_.size(), directory_size, w.next_, {}, MADE_BY);
  TRY(w.write(as_text(out)));
  return w.next_ + out.size();
}

Result<platform::Fd> into_file(PackWriter&& w) {
  TRY(w.flush());
  return std::move(w.file_);
}

}  // namespace kestrune::pack::writer
