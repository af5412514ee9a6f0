#include "core/pack/writer.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/archive/zip/zip.hpp"
#include "core/base/crc32.hpp"
#include "core/base/parallel.hpp"
#include "core/engine/errors.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::pack::writer {

namespace {

std::atomic<uint64_t> handed_to_deflate{0};

Error io_other(std::string text) { return Error::io(IoKind::Other, std::move(text)); }

Error stopped() { return Error::of(pack::Stopped{}); }

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

CentralEntry begin_entry(const EntryInfo& info, uint64_t offset, uint32_t external) {
  CentralEntry c;
  c.name = info.name;
  std::tie(c.dos_time, c.dos_date) = dos_date_time(info.mtime);
  zip::set_times(c, info.mtime);
  c.offset = offset;
  c.external = external;
  return c;
}

namespace {

std::string_view as_text(const std::vector<uint8_t>& v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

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
    return fail(
        changed(text::format("'{}' changed while it was read ({} bytes when opened, {} read). Run the command "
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
Result<Copied> copy_data(int fd, const std::atomic<bool>& stop, const Progress& progress, Sink&& sink, Copied c = {}) {
  auto piece = std::make_unique_for_overwrite<uint8_t[]>(READ_PIECE);
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return fail(stopped());
    ssize_t n = platform::retry_eintr([&] { return ::read(fd, piece.get(), READ_PIECE); });
    if (n < 0) {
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

// Reads until `n` bytes or the end of the file; the count read.
Result<size_t> read_full(int fd, uint8_t* to, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = platform::retry_eintr([&] { return ::read(fd, to + got, n - got); });
    if (r < 0) {
      return fail(Error::wrap(pack::SourceRead{}, Error::last_os_error()));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// One READ_PIECE of a file, deflated on its own: primed with the window
// before it and ended by a sync flush (the file's last piece finishes the
// stream), so the pieces joined in order are one deflate stream.
struct Piece {
  static constexpr size_t WINDOW = 32768;
  // WINDOW bytes of room for the priming, then the data.
  std::unique_ptr<uint8_t[]> bytes = std::make_unique_for_overwrite<uint8_t[]>(WINDOW + READ_PIECE);
  size_t primed = 0;
  size_t length = 0;
  bool last = false;
  bool done = false;  // under the pool's lock
  std::string out;
  uint32_t crc = 0;

  uint8_t* data() { return bytes.get() + WINDOW; }
  std::span<const uint8_t> input() const { return {bytes.get() + WINDOW, length}; }
};

void deflate_piece(z_stream& z, Piece& p) {
  if (deflateReset(&z) != Z_OK) std::abort();
  if (p.primed &&
      deflateSetDictionary(&z, p.bytes.get() + Piece::WINDOW - p.primed, static_cast<uInt>(p.primed)) != Z_OK)
    std::abort();
  p.crc = crc32_update(0, p.input());
  handed_to_deflate.fetch_add(p.length, std::memory_order_relaxed);
  p.out.resize(deflateBound(&z, p.length) + 64);
  z.next_in = p.data();
  z.avail_in = static_cast<uInt>(p.length);
  size_t made = 0;
  const int mode = p.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    if (made == p.out.size()) p.out.resize(p.out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(p.out.data() + made);
    z.avail_out = static_cast<uInt>(p.out.size() - made);
    const int r = deflate(&z, mode);
    if (r == Z_STREAM_ERROR) std::abort();
    made = p.out.size() - z.avail_out;
    if (p.last ? r == Z_STREAM_END : z.avail_out != 0) break;
  }
  p.out.resize(made);
}

z_stream* new_deflater(int level) {
  auto* z = new z_stream{};
  // Only a wrong argument or no memory can fail here.
  if (deflateInit2(z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  return z;
}
struct EndDeflater {
  void operator()(z_stream* z) const {
    deflateEnd(z);
    delete z;
  }
};
using DeflaterPtr = std::unique_ptr<z_stream, EndDeflater>;

// The threads that deflate one file's pieces, each with a compressor of its
// own. Without threads (one piece, or none could be started) a piece is
// deflated when it is handed over.
class PiecePool {
 public:
  PiecePool(int level, unsigned threads) : level_(level) {
    try {
      for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads, or the caller's alone.
    }
  }
  ~PiecePool() {
    {
      std::lock_guard lock(mutex_);
      halt_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  PiecePool(const PiecePool&) = delete;
  PiecePool& operator=(const PiecePool&) = delete;

  size_t threads() const { return threads_.size(); }

  void submit(Piece& p) {
    if (threads_.empty()) {
      if (!own_) own_.reset(new_deflater(level_));
      deflate_piece(*own_, p);
      p.done = true;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(&p);
    }
    ready_.notify_one();
  }
  void wait(Piece& p) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return p.done; });
  }

 private:
  void work() {
    const DeflaterPtr z(new_deflater(level_));
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return halt_ || !queue_.empty(); });
      if (halt_) return;
      Piece* p = queue_.front();
      queue_.pop_front();
      lock.unlock();
      deflate_piece(*z, *p);
      lock.lock();
      p->done = true;
      done_.notify_all();
    }
  }

  const int level_;
  DeflaterPtr own_;
  std::mutex mutex_;
  std::condition_variable ready_, done_;
  std::deque<Piece*> queue_;
  bool halt_ = false;
  std::vector<std::thread> threads_;
};

constexpr unsigned MAX_PIECE_THREADS = 32;

unsigned piece_threads(uint64_t size) {
  const uint64_t pieces = (size + READ_PIECE - 1) / READ_PIECE;
  if (pieces <= 1) return 0;
  // Each thread holds about two pieces and a deflate state: the cap keeps a
  // many-core machine within the pack's memory figure.
  return static_cast<unsigned>(std::min<uint64_t>({pieces, usable_cores(), uint64_t{MAX_PIECE_THREADS}}));
}

// A file read piece by piece and deflated ahead of the writer on the pool.
// Members are destroyed in reverse order: the pool is joined before the
// pieces its threads may still hold go.
class PieceReader {
 public:
  PieceReader(int fd, uint64_t size, int level, unsigned threads, const std::atomic<bool>& stop,
              const Progress& progress)
      : fd_(fd), size_(size), stop_(stop), progress_(progress), pool_(level, threads) {}

  // Pieces handed over and not yet taken: a piece a thread and two more.
  size_t limit() const { return pool_.threads() + 2; }
  // How many pieces decide whether the data shrinks.
  size_t probe() const { return std::max<size_t>(1, pool_.threads()); }
  bool ended() const { return ended_; }
  size_t waiting() const { return ahead_.size(); }
  uint64_t read() const { return read_; }
  // The input and output bytes of the pieces waiting, once all are deflated.
  std::pair<uint64_t, uint64_t> waiting_sizes() {
    uint64_t in = 0, out = 0;
    for (const std::unique_ptr<Piece>& p : ahead_) {
      pool_.wait(*p);
      in += p->length;
      out += p->out.size();
    }
    return {in, out};
  }

  // Reads the next piece and hands it to the pool. At `size` bytes the last
  // piece finishes the stream; what the file has beyond is only counted.
  Result<void> read_next() {
    if (stop_.load(std::memory_order_relaxed)) return fail(stopped());
    std::unique_ptr<Piece> p = spare_.empty() ? std::make_unique<Piece>() : std::move(spare_.back());
    if (!spare_.empty()) spare_.pop_back();
    const size_t want = read_ < size_ ? static_cast<size_t>(std::min<uint64_t>(READ_PIECE, size_ - read_)) : READ_PIECE;
    const size_t got = TRY(read_full(fd_, p->data(), want));
    if (got == 0 || read_ >= size_) {
      read_ += got;
      if (got) TRY(count_rest());
      ended_ = true;
      return {};
    }
    p->length = got;
    p->last = read_ + got >= size_;
    p->done = false;
    p->primed = tail_;
    std::memcpy(p->data() - tail_, window_.data() + (Piece::WINDOW - tail_), tail_);
    keep_window(p->input());
    read_ += got;
    pool_.submit(*p);
    ahead_.push_back(std::move(p));
    progress_(got);
    if (got < want) ended_ = true;  // the file ended early: shorter than it was
    return {};
  }

  // The oldest piece handed over, once deflated; give it back with recycle.
  Piece& front() {
    pool_.wait(*ahead_.front());
    return *ahead_.front();
  }
  void recycle() {
    spare_.push_back(std::move(ahead_.front()));
    ahead_.pop_front();
  }

 private:
  // The last WINDOW bytes read, right-aligned, to prime the next piece.
  void keep_window(std::span<const uint8_t> in) {
    if (in.size() >= Piece::WINDOW) {
      std::memcpy(window_.data(), in.data() + in.size() - Piece::WINDOW, Piece::WINDOW);
      tail_ = Piece::WINDOW;
      return;
    }
    std::memmove(window_.data(), window_.data() + in.size(), Piece::WINDOW - in.size());
    std::memcpy(window_.data() + Piece::WINDOW - in.size(), in.data(), in.size());
    tail_ = std::min(Piece::WINDOW, tail_ + in.size());
  }
  // Bytes beyond the size at opening, counted for the message of a file
  // that grew.
  Result<void> count_rest() {
    auto scratch = std::make_unique_for_overwrite<uint8_t[]>(READ_PIECE);
    for (;;) {
      const size_t got = TRY(read_full(fd_, scratch.get(), READ_PIECE));
      if (got == 0) return {};
      read_ += got;
    }
  }

  const int fd_;
  const uint64_t size_;
  const std::atomic<bool>& stop_;
  const Progress& progress_;
  uint64_t read_ = 0;
  bool ended_ = false;
  std::array<uint8_t, Piece::WINDOW> window_{};
  size_t tail_ = 0;
  std::vector<std::unique_ptr<Piece>> spare_;
  std::deque<std::unique_ptr<Piece>> ahead_;
  PiecePool pool_;
};

}  // namespace

void no_progress(uint64_t) {}

uint64_t deflated_bytes() { return handed_to_deflate.load(std::memory_order_relaxed); }

uint64_t deflate_bound(uint64_t n, int level) {
  uint64_t b = n + n / 4096 + n / 16384 + n / 33554432 + 23;
  if (level < 2) b += n / 8 + 64;
  return b;
}

bool needs_zip64(uint64_t size, bool deflate, int level) {
  return (deflate ? deflate_bound(size, level) : size) > MAX_32;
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

namespace {

struct Written {
  Copied copied;
  uint64_t compressed = 0;
};

// The first pieces decide before the header is written: what they do not
// shrink is stored, with the pieces already read, so data that does not
// compress is neither deflated whole nor read twice. A file read whole here
// stays deflated unless that came out larger than the file.
Result<bool> first_pieces_shrink(PieceReader& r, uint64_t size) {
  while (!r.ended() && r.waiting() < r.probe()) TRY(r.read_next());
  const auto [in, out] = r.waiting_sizes();
  const bool whole = r.ended() || r.read() >= size;
  return whole ? in > 0 && out <= in : out < in;
}

template <class Sink>
Result<void> write_piece(Sink& sink, std::string_view bytes, const Piece& p, Written& got) {
  TRY(sink(bytes));
  got.copied.crc = static_cast<uint32_t>(crc32_combine(got.copied.crc, p.crc, static_cast<z_off_t>(p.length)));
  got.compressed += bytes.size();
  return {};
}

// The entry's data into `sink`: the pieces deflated, or stored (the pieces
// read so far, then the rest of the file, counted to `progress`). The
// pieces are dropped, their threads joined, before it returns.
template <class Sink>
Result<Written> entry_data(std::optional<PieceReader>& pieces, bool deflated, int fd, const std::atomic<bool>& stop,
                           const Progress& progress, Sink&& sink) {
  Written got;
  if (pieces && deflated) {
    for (;;) {
      while (pieces->waiting() && (pieces->ended() || pieces->waiting() >= pieces->limit())) {
        const Piece& p = pieces->front();
        TRY(write_piece(sink, p.out, p, got));
        pieces->recycle();
      }
      if (pieces->ended()) break;
      TRY(pieces->read_next());
    }
    got.copied.read = pieces->read();
  } else {
    bool rest = true;
    if (pieces) {
      while (pieces->waiting()) {
        Piece& p = pieces->front();
        TRY(write_piece(sink, std::string_view(reinterpret_cast<const char*>(p.data()), p.length), p, got));
        pieces->recycle();
      }
      got.copied.read = pieces->read();
      rest = !pieces->ended();
    }
    auto raw = [&](std::span<const uint8_t> in) {
      return sink(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
    };
    if (rest) got.copied = TRY(copy_data(fd, stop, progress, raw, got.copied));
    got.compressed = got.copied.read;
  }
  pieces.reset();
  return got;
}

}  // namespace

Result<void> add_file(PackWriter& w, const EntryInfo& info, int fd, uint64_t size, bool deflate, int level,
                      const std::atomic<bool>& stop, const Progress& progress) {
  const Stamp before = TRY(stamp_of(fd));
  const uint64_t start = w.next_;
  bool try_deflate = deflate;
  std::optional<PieceReader> pieces;
  if (deflate) {
    pieces.emplace(fd, size, level, piece_threads(size), stop, progress);
    try_deflate = TRY(first_pieces_shrink(*pieces, size));
  }
  for (bool first = true;; first = false, try_deflate = false) {
    CentralEntry c = begin_entry(info, start, info.mode << 16);
    c.method = try_deflate ? zip::METHOD_DEFLATE : zip::METHOD_STORED;
    c.zip64 = w.zip64_ || needs_zip64(size, try_deflate, level);
    const std::vector<uint8_t> header = TRY(zip::local_header(c));
    TRY(w.write(as_text(header)));
    const uint64_t data_start = start + header.size();
    const Written got = TRY(entry_data(pieces, try_deflate, fd, stop, first ? progress : Progress(no_progress),
                                       [&](std::string_view b) { return w.write(b); }));
    c.compressed = got.compressed;
    TRY(check_unchanged(info.name, size, got.copied.read, before, fd));
    // Stored again first: the sync flushes of the pieces may pass the bound
    // the header was sized by, but only for data that did not shrink.
    if (try_deflate && c.compressed > size) {
      TRY(w.seek(start));
      w.next_ = start;
      TRY(rewind(fd));
      continue;
    }
    if (!c.zip64 && c.compressed > MAX_32)
      return fail(io_other(text::format("'{}' came out larger than its header was sized for", info.name)));
    c.crc = got.copied.crc;
    c.size = got.copied.read;
    for (const zip::HeaderPatch& fix : zip::local_header_completion(c)) {
      TRY(w.seek(start + fix.offset));
      TRY(platform::write_all(w.file_.get(), std::span<const uint8_t>(fix.bytes)));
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
  Prepared p;
  auto append = [&p](std::string_view b) -> Result<void> {
    p.data.append(b);
    return {};
  };
  // The workers compress a file each, so its pieces are deflated in turn.
  std::optional<PieceReader> pieces;
  bool deflated = false;
  if (deflate) {
    pieces.emplace(fd, size, level, 0u, stop, progress);
    deflated = TRY(first_pieces_shrink(*pieces, size));
  }
  p.data.reserve(std::min<uint64_t>(deflated ? deflate_bound(size, level) : size, 64 << 20));
  Written got = TRY(entry_data(pieces, deflated, fd, stop, progress, append));
  TRY(check_unchanged(name, size, got.copied.read, before, fd));
  if (deflated && got.compressed > size) {
    const uint32_t crc = got.copied.crc;
    TRY(rewind(fd));
    p.data.clear();
    got = TRY(entry_data(pieces, false, fd, stop, Progress(no_progress), append));
    TRY(check_unchanged(name, size, got.copied.read, before, fd));
    if (got.copied.crc != crc) return fail(written_meanwhile(name));
    deflated = false;
  }
  p.size = got.copied.read;
  p.crc = got.copied.crc;
  p.method = deflated ? zip::METHOD_DEFLATE : zip::METHOD_STORED;
  p.zip64 = needs_zip64(size, deflated, level);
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
  const std::vector<uint8_t> header = TRY(zip::local_header(c));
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
  const std::vector<uint8_t> header = TRY(zip::local_header(c));
  TRY(w.write(as_text(header)));
  TRY(w.write(data));
  w.next_ += header.size() + data.size();
  w.entries_.push_back(std::move(c));
  return {};
}

Result<uint64_t> finish(PackWriter& w) {
  std::vector<uint8_t> out;
  for (const CentralEntry& e : w.entries_) zip::put_central(out, e, w.zip64_, TRY(zip::name_length(e.name)));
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
