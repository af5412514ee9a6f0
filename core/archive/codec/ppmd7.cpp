// PPMd variant H with 7z's range coder.
//
// The model lives in one byte area that it addresses by 32-bit offsets, so
// that the area can be as large as the properties allow and its layout (and
// with it the moment the model runs out of memory and starts again) is the
// encoder's. Every field is read and written through memcpy: the same bytes
// are a context, a state or a free block at different times.
#include "core/archive/codec/ppmd7.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace kestrune::inline archive::ppmd7 {

namespace {

// The unit is the smallest piece the model allocates: one context, or two 6-byte states.
constexpr uint32_t UNIT = 12;
constexpr unsigned MAX_ORDER = 64;
constexpr unsigned NUM_INDEXES = 38;
constexpr unsigned MAX_FREQ = 124;
constexpr unsigned PERIOD_BITS = 7;
constexpr unsigned BIN_SCALE = 1u << 14;
constexpr uint32_t TOP = 1u << 24;
// At this smallest size restart() leaves 1764 bytes for units, which covers the 1548 it lays down
// at once: 1536 for the 256 root states and 12 for the root context.
constexpr uint32_t MIN_MEMORY = 1u << 11;
// The margin of 36 bytes leaves room for up to 4 alignment bytes and the extra unit at the end, so
// every offset still fits in 32 bits.
constexpr uint32_t MAX_MEMORY = 0xFFFFFFFFu - 12 * 3;

inline uint16_t ld16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t ld32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void st16(uint8_t* p, unsigned v) {
  uint16_t x = static_cast<uint16_t>(v);
  std::memcpy(p, &x, 2);
}
inline void st32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// A state: symbol, frequency, successor (6 bytes). A context: number of
// states, total frequency, offset of its states, offset of its suffix (12
// bytes); a context with one state keeps it in place of the last three.
constexpr size_t STATE = 6;
inline uint8_t& sym(uint8_t* s) { return s[0]; }
inline uint8_t& freq(uint8_t* s) { return s[1]; }
inline uint32_t succ(const uint8_t* s) { return ld32(s + 2); }
inline void set_succ(uint8_t* s, uint32_t v) { st32(s + 2, v); }
inline void swap_states(uint8_t* a, uint8_t* b) {
  uint8_t t[STATE];
  std::memcpy(t, a, STATE);
  std::memcpy(a, b, STATE);
  std::memcpy(b, t, STATE);
}

inline unsigned num_stats(const uint8_t* c) { return ld16(c); }
inline void set_num_stats(uint8_t* c, unsigned v) { st16(c, v); }
inline unsigned summ(const uint8_t* c) { return ld16(c + 2); }
inline void set_summ(uint8_t* c, unsigned v) { st16(c + 2, v); }
inline uint32_t stats_ref(const uint8_t* c) { return ld32(c + 4); }
inline void set_stats(uint8_t* c, uint32_t v) { st32(c + 4, v); }
inline uint32_t suffix_ref(const uint8_t* c) { return ld32(c + 8); }
inline void set_suffix(uint8_t* c, uint32_t v) { st32(c + 8, v); }
// The state overlays bytes 2 to 7, so storing it destroys the total and the states offset, and
// set_summ or set_stats destroys it in turn. Code that changes a context between the two forms has
// to copy the state out first. The suffix at byte 8 survives both forms.
inline uint8_t* one_state(uint8_t* c) { return c + 2; }

struct Tables {
  uint8_t indx2units[NUM_INDEXES];
  uint8_t units2indx[128];
  uint8_t ns2indx[256];
  uint8_t ns2bsindx[256];
  uint8_t hb2flag[256];
};

constexpr Tables make_tables() {
  Tables t{};
  unsigned k = 0;
  for (unsigned i = 0; i < NUM_INDEXES; ++i) {
    // Block sizes grow by 1, 2, 3, then 4 units, four steps each but the last.
    unsigned step = i < 4 ? 1 : i < 8 ? 2 : i < 12 ? 3 : 4;
    k += step;
    t.indx2units[i] = static_cast<uint8_t>(k);
  }
  // Each unit count maps to the smallest class that holds it, stored at count - 1. Five units give
  // n = 4, where class 3 (4 units) is too small, so the result is class 4 with 6 units. The last
  // class is exactly 128 units, so i stays within the table.
  for (unsigned n = 0, i = 0; n < 128; ++n) {
    if (t.indx2units[i] < n + 1) ++i;
    t.units2indx[n] = static_cast<uint8_t>(i);
  }
  for (unsigned i = 0; i < 256; ++i)
    t.ns2bsindx[i] = static_cast<uint8_t>(2 * (i == 0 ? 0 : i == 1 ? 1 : i < 11 ? 2 : 3));
  // The first three entries map to themselves; after that bucket m covers m - 2 consecutive
  // values: 3 gets one, 4 gets two, 5 gets three. The 253 remaining entries end exactly with
  // bucket 24, which is why see_ has 25 rows.
  unsigned m = 0, run = 1;
  for (unsigned i = 0; i < 256; ++i) {
    if (i < 3) {
      t.ns2indx[i] = static_cast<uint8_t>(i);
      m = 3;
      continue;
    }
    t.ns2indx[i] = static_cast<uint8_t>(m);
    if (--run == 0) {
      ++m;
      run = m - 2;
    }
  }
  for (unsigned i = 0; i < 256; ++i) t.hb2flag[i] = i < 0x40 ? 0 : 8;
  return t;
}

constexpr Tables T = make_tables();

constexpr uint8_t EXP_ESCAPE[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
constexpr uint16_t INIT_BIN_ESC[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};

inline unsigned i2u(unsigned i) { return T.indx2units[i]; }
inline unsigned u2i(unsigned nu) { return T.units2indx[nu - 1]; }

// Adaptive escape estimation for contexts entered after an escape.
struct See {
  uint16_t summ;
  uint8_t shift;
  uint8_t count;

  // Returns the escape count, at least 1, and takes it out of the running sum; decode() adds the
  // interval total back when another escape follows. A fresh row 0 holds 80 with shift 3, so the
  // first call returns 10 and leaves 70.
  unsigned mean() {
    unsigned r = summ >> shift;
    summ = static_cast<uint16_t>(summ - r);
    return r + (r == 0);
  }
  // Averages over longer periods as evidence grows. From shift 3 and count 4, the fourth call
  // doubles the sum, sets count to 24 and shift to 4; later periods are 48, 96 and 192 calls,
  // until shift reaches PERIOD_BITS and the estimator stops adapting its scale.
  void update() {
    if (shift < PERIOD_BITS && --count == 0) {
      summ = static_cast<uint16_t>(summ << 1);
      count = static_cast<uint8_t>(3 << shift++);
    }
  }
};

// Input is pulled from the source in blocks; a source that ends or fails
// yields zeros and marks the decoder, which stops at the symbol it is in.
class Input {
 public:
  explicit Input(codecs::Source src) : src_(std::move(src)) {}

  inline uint8_t byte() {
    if (cur_ == end_) [[unlikely]]
      return refill();
    return *cur_++;
  }
  bool troubled() const { return trouble_.has_value(); }
  Error trouble() const { return *trouble_; }

 private:
  // Once trouble_ is set, cur_ stays equal to end_, so each later byte() comes back here and gets
  // 0 without asking the source again. An empty read counts as an early end because this is called
  // only when the decoder wants another byte.
  uint8_t refill() {
    if (trouble_) return 0;
    auto got = src_(std::span<uint8_t>(buf_.data(), buf_.size()));
    if (!got) {
      trouble_ = got.error();
      return 0;
    }
    if (*got == 0) {
      trouble_ = codecs::ends_early("PPMd");
      return 0;
    }
    cur_ = buf_.data();
    end_ = cur_ + *got;
    return *cur_++;
  }

  codecs::Source src_;
  std::array<uint8_t, 1 << 16> buf_;
  const uint8_t* cur_ = nullptr;
  const uint8_t* end_ = nullptr;
  std::optional<Error> trouble_;
};

class RangeDecoder {
 public:
  explicit RangeDecoder(Input& in) : in_(in) {}

  // The first byte is always 0; the next four start the code.
  bool init() {
    range_ = 0xFFFFFFFF;
    code_ = 0;
    if (in_.byte() != 0) return false;
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | in_.byte();
    return code_ < range_;
  }
  // Leaves range_ divided by total, and decode() relies on that scaled value, so the two must be
  // called in this order with nothing between them. When the range is smaller than total the
  // result is UINT32_MAX, which is above any total and makes the caller report BAD.
  inline uint32_t threshold(uint32_t total) {
    range_ /= total;
    if (range_ == 0) [[unlikely]]
      return UINT32_MAX;
    return code_ / range_;
  }
  // Narrows to the interval [start, start + size), in the same units as the total passed to
  // threshold().
  inline void decode(uint32_t start, uint32_t size) {
    code_ -= start * range_;
    range_ *= size;
    normalize();
  }
  // 0 when the code falls below size0 of BIN_SCALE.
  inline unsigned bit(uint32_t size0) {
    uint32_t bound = (range_ >> 14) * size0;
    unsigned b;
    if (code_ < bound) {
      range_ = bound;
      b = 0;
    } else {
      code_ -= bound;
      range_ -= bound;
      b = 1;
    }
    normalize();
    return b;
  }
  uint32_t code() const { return code_; }

 private:
  // Refills the range to at least TOP with at most two bytes: 0x300 becomes 0x30000, still below
  // TOP, then 0x3000000.
  inline void normalize() {
    if (range_ < TOP) {
      code_ = (code_ << 8) | in_.byte();
      range_ <<= 8;
      if (range_ < TOP) {
        code_ = (code_ << 8) | in_.byte();
        range_ <<= 8;
      }
    }
  }

  Input& in_;
  uint32_t range_ = 0;
  uint32_t code_ = 0;
};

// The symbol decoded, or one of these.
constexpr int END_MARK = -1;  // an escape out of the order -1 context
constexpr int BAD = -2;       // a count no symbol or escape covers

// Each decode() starts in min_, finds a symbol there or escapes along the suffixes, and leaves
// min_ at the context for the next symbol. max_ is the longest context to be extended, and
// order_fall_ counts how far min_ lies below the maximum order. The text area grows up from align_
// towards units_start_; above that, state blocks are taken from lo_ upwards and contexts from hi_
// downwards until the two meet.
class Model {
 public:
  // `heap` has room for AlignOffset + size + one unit (the glue's list head).
  Model(uint8_t* heap, uint32_t size, unsigned order) : b_(heap), size_(size), max_order_(order) {
    // Alignment is 1 to 4 bytes and not 0, so no block or text position has offset 0, which is
    // free to mean "none" in successors, suffixes and free lists. It also makes align_ + size_ a
    // multiple of 4.
    align_ = 4 - (size & 3);
    // With its shift at PERIOD_BITS this estimator ignores update(); make_esc_freq hands it out
    // for full contexts without reading its sum.
    dummy_ = {0, PERIOD_BITS, 64};
    restart();
  }

  int decode(RangeDecoder& rc);

 private:
  uint8_t* at(uint32_t off) const { return b_ + off; }
  uint32_t ref(const uint8_t* p) const { return static_cast<uint32_t>(p - b_); }
  uint8_t* stats(const uint8_t* c) const { return at(stats_ref(c)); }
  uint8_t* suffix(const uint8_t* c) const { return at(suffix_ref(c)); }

  void restart();
  // Only the first four bytes of a free block are used, as the link to the next one. Anything
  // still needed from the block must be copied before it is inserted.
  void insert_node(uint32_t node, unsigned indx) {
    st32(at(node), free_[indx]);
    free_[indx] = node;
  }
  uint32_t remove_node(unsigned indx) {
    uint32_t node = free_[indx];
    free_[indx] = ld32(at(node));
    return node;
  }
  void split_block(uint32_t ptr, unsigned old_indx, unsigned new_indx);
  void glue_free_blocks();
  uint32_t alloc_units_rare(unsigned indx);
  uint32_t alloc_units(unsigned indx);
  uint32_t shrink_units(uint32_t old, unsigned old_nu, unsigned new_nu);
  uint8_t* create_successors(bool skip);
  void count_in_suffix(uint8_t fsym);
  void update_model();
  void rescale();
  See* make_esc_freq(unsigned num_masked, uint32_t& esc_freq);
  inline void next_context();
  inline void update1();
  inline void update1_0();
  inline void update2();
  inline void update_bin();

  uint8_t* b_;
  uint32_t size_;
  uint32_t align_ = 0;
  uint32_t text_ = 0, units_start_ = 0, lo_ = 0, hi_ = 0;
  uint32_t glue_count_ = 0;
  uint32_t free_[NUM_INDEXES] = {};
  uint8_t* min_ = nullptr;
  uint8_t* max_ = nullptr;
  uint8_t* found_ = nullptr;
  unsigned order_fall_ = 0, init_esc_ = 0, prev_success_ = 0, max_order_, hi_bits_flag_ = 0;
  int32_t run_length_ = 0, init_rl_ = 0;
  See see_[25][16];
  See dummy_;
  uint16_t bin_[128][64];
};

// Drops the whole model and builds the order 0 root with all 256 symbols at frequency 1. It also
// serves as the answer to running out of memory, so callers must return at once: every context or
// state pointer they held is stale.
void Model::restart() {
  std::memset(free_, 0, sizeof(free_));
  text_ = align_;
  hi_ = text_ + size_;
  // About seven eighths of the memory goes to units and the rest to text. For 16777216 bytes,
  // 14680008 are set aside for units.
  lo_ = units_start_ = hi_ - size_ / 8 / UNIT * 7 * UNIT;
  glue_count_ = 0;

  order_fall_ = max_order_;
  run_length_ = init_rl_ = -static_cast<int32_t>(std::min(max_order_, 12u)) - 1;
  prev_success_ = 0;

  hi_ -= UNIT;
  min_ = max_ = at(hi_);
  set_suffix(min_, 0);
  set_num_stats(min_, 256);
  // The extra 1 is the root's escape count.
  set_summ(min_, 256 + 1);
  found_ = at(lo_);
  set_stats(min_, lo_);
  for (unsigned i = 0; i < 256; ++i) {
    uint8_t* s = found_ + i * STATE;
    sym(s) = static_cast<uint8_t>(i);
    freq(s) = 1;
    set_succ(s, 0);
  }
  lo_ += 256 / 2 * UNIT;

  for (unsigned i = 0; i < 128; ++i)
    for (unsigned k = 0; k < 8; ++k) {
      uint16_t v = static_cast<uint16_t>(BIN_SCALE - INIT_BIN_ESC[k] / (i + 2));
      for (unsigned m = 0; m < 64; m += 8) bin_[i][k + m] = v;
    }
  for (unsigned i = 0; i < 25; ++i)
    for (auto& s : see_[i]) {
      s.shift = PERIOD_BITS - 4;
      s.summ = static_cast<uint16_t>((5 * i + 10) << s.shift);
      s.count = 4;
    }
}

// Keeps the first i2u(new_indx) units for the caller and frees the tail. A tail that matches no
// class is cut in two: splitting 24 units for 15 leaves 9, filed as 8 units in class 5 and 1 unit
// in class 0. The small rest is at most 3 units, and classes 0 to 3 hold 1 to 4 units, so its
// class is its size less one.
void Model::split_block(uint32_t ptr, unsigned old_indx, unsigned new_indx) {
  unsigned nu = i2u(old_indx) - i2u(new_indx);
  ptr += i2u(new_indx) * UNIT;
  unsigned i = u2i(nu);
  if (i2u(i) != nu) {
    unsigned k = i2u(--i);
    insert_node(ptr + k * UNIT, nu - k - 1);
  }
  insert_node(ptr, i);
}

// Free blocks as a list while gluing: stamp 0 (where a used unit has a
// nonzero first half-word), size in units, next, previous.
void Model::glue_free_blocks() {
  auto stamp = [&](uint32_t n) { return ld16(at(n)); };
  auto nu_of = [&](uint32_t n) { return ld16(at(n) + 2); };
  auto next_of = [&](uint32_t n) { return ld32(at(n) + 4); };
  auto prev_of = [&](uint32_t n) { return ld32(at(n) + 8); };
  auto set_next = [&](uint32_t n, uint32_t v) { st32(at(n) + 4, v); };
  auto set_prev = [&](uint32_t n, uint32_t v) { st32(at(n) + 8, v); };

  uint32_t head = align_ + size_;
  uint32_t n = head;
  glue_count_ = 255;

  for (unsigned i = 0; i < NUM_INDEXES; ++i) {
    unsigned nu = i2u(i);
    uint32_t next = free_[i];
    free_[i] = 0;
    while (next != 0) {
      uint32_t node = next;
      // The old link lies in the first four bytes, which the stamp and size overwrite below, so it
      // has to be read first.
      next = ld32(at(node));
      set_next(node, n);
      set_prev(n, node);
      n = node;
      st16(at(node), 0);
      st16(at(node) + 2, nu);
    }
  }
  // The head sits in the extra unit behind the area. Its nonzero stamp stops a merge at the end of
  // memory, as the one at lo_ stops a merge into the unallocated gap. If lo_ equals hi_ there is
  // no gap and that unit is already in use.
  st16(at(head), 1);
  set_next(head, n);
  set_prev(n, head);
  if (lo_ != hi_) st16(at(lo_), 1);

  // Absorbs free blocks that directly follow each other in memory. A used unit ends the run
  // because its first half-word is a state count of at least 1, or a symbol with a nonzero
  // frequency. The size field has 16 bits, so a merge reaching 0x10000 units is not made.
  while (n != head) {
    uint32_t node = n;
    uint32_t nu = nu_of(node);
    for (;;) {
      uint32_t node2 = node + nu * UNIT;
      nu += nu_of(node2);
      if (stamp(node2) != 0 || nu >= 0x10000) break;
      set_next(prev_of(node2), next_of(node2));
      set_prev(next_of(node2), prev_of(node2));
      st16(at(node) + 2, nu);
    }
    n = next_of(node);
  }

  for (n = next_of(head); n != head;) {
    uint32_t node = n;
    uint32_t next = next_of(node);
    unsigned nu = nu_of(node);
    // Merged runs go back to the lists in pieces of 128 units, the largest class. This leaves 1 to
    // 128 units, the range u2i accepts.
    for (; nu > 128; nu -= 128, node += 128 * UNIT) insert_node(node, NUM_INDEXES - 1);
    unsigned i = u2i(nu);
    if (i2u(i) != nu) {
      unsigned k = i2u(--i);
      insert_node(node + k * UNIT, nu - k - 1);
    }
    insert_node(node, i);
    n = next;
  }
}

// Tries a larger free block, then the space next to the text area. Gluing happens on the first
// call after a restart and then again once 255 searches have found no larger block. A result of 0
// means memory is exhausted, and the caller restarts the model.
uint32_t Model::alloc_units_rare(unsigned indx) {
  if (glue_count_ == 0) {
    glue_free_blocks();
    if (free_[indx] != 0) return remove_node(indx);
  }
  unsigned i = indx;
  do {
    if (++i == NUM_INDEXES) {
      uint32_t bytes = i2u(indx) * UNIT;
      --glue_count_;
      // Units grow down into the text side here, which moves the limit that update_model checks
      // text_ against.
      if (units_start_ - text_ > bytes) return units_start_ -= bytes;
      return 0;
    }
  } while (free_[i] == 0);
  uint32_t block = remove_node(i);
  split_block(block, i, indx);
  return block;
}

uint32_t Model::alloc_units(unsigned indx) {
  if (free_[indx] != 0) return remove_node(indx);
  uint32_t bytes = i2u(indx) * UNIT;
  if (bytes <= hi_ - lo_) {
    uint32_t r = lo_;
    lo_ += bytes;
    return r;
  }
  return alloc_units_rare(indx);
}

// Prefers moving the states to a block of the right class, which returns the old block whole;
// otherwise the tail is split off in place. The address may change, so the caller has to store the
// result.
uint32_t Model::shrink_units(uint32_t old, unsigned old_nu, unsigned new_nu) {
  unsigned i0 = u2i(old_nu);
  unsigned i1 = u2i(new_nu);
  if (i0 == i1) return old;
  if (free_[i1] != 0) {
    uint32_t p = remove_node(i1);
    std::memmove(at(p), at(old), new_nu * UNIT);
    insert_node(old, i0);
    return p;
  }
  split_block(old, i0, i1);
  return old;
}

// Turns a successor that still points into the text into real contexts. It collects the found
// state and the matching states along the suffixes that share this text position, then gives each
// a one-state context predicting the byte stored there. The first suffix state with a different
// successor already has its context, which becomes the base. Returns the longest context, or null
// when memory runs out. `skip` leaves the found state for the caller to link.
uint8_t* Model::create_successors(bool skip) {
  uint8_t* c = min_;
  uint32_t up_branch = succ(found_);
  uint8_t fsym = sym(found_);
  uint8_t* ps[MAX_ORDER + 1];
  unsigned num = 0;
  if (!skip) ps[num++] = found_;

  while (suffix_ref(c) != 0) {
    c = suffix(c);
    uint8_t* s;
    if (num_stats(c) != 1) {
      // The search has no bound: it relies on a suffix context holding every symbol of the longer
      // one.
      for (s = stats(c); sym(s) != fsym; s += STATE) {
      }
    } else {
      s = one_state(c);
    }
    uint32_t successor = succ(s);
    if (successor != up_branch) {
      c = at(successor);
      if (num == 0) return c;
      break;
    }
    ps[num++] = s;
  }

  uint8_t up_sym = *at(up_branch);
  uint8_t up_freq;
  if (num_stats(c) == 1) {
    up_freq = freq(one_state(c));
  } else {
    uint8_t* s;
    for (s = stats(c); sym(s) != up_sym; s += STATE) {
    }
    // Scales the symbol's share in the base context to a small starting frequency. With cf = 3 and
    // s0 = 10 it becomes 2; with cf = 10 and s0 = 10 it is 1 + 49 / 20 = 3.
    uint32_t cf = freq(s) - 1u;
    uint32_t s0 = summ(c) - num_stats(c) - cf;
    up_freq = static_cast<uint8_t>(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
  }

  // Built from the shortest to the longest, because each new context needs the previous one as its
  // suffix.
  do {
    uint32_t c1;
    if (hi_ != lo_) {
      c1 = hi_ -= UNIT;
    } else if (free_[0] != 0) {
      c1 = remove_node(0);
    } else {
      c1 = alloc_units_rare(0);
      if (c1 == 0) return nullptr;
    }
    uint8_t* cp = at(c1);
    set_num_stats(cp, 1);
    uint8_t* os = one_state(cp);
    sym(os) = up_sym;
    freq(os) = up_freq;
    set_succ(os, up_branch + 1);
    set_suffix(cp, ref(c));
    set_succ(ps[--num], c1);
    c = cp;
  } while (num != 0);
  return c;
}

// The symbol found counted once more in the context below the one it was found in.
void Model::count_in_suffix(uint8_t fsym) {
  uint8_t* c = suffix(min_);
  if (num_stats(c) == 1) {
    uint8_t* s = one_state(c);
    if (freq(s) < 32) ++freq(s);
  } else {
    uint8_t* s = stats(c);
    if (sym(s) != fsym) {
      do s += STATE;
      while (sym(s) != fsym);
      // The symbol moves up by one place before it is counted, keeping frequent symbols near the
      // front where decode() meets them first.
      if (freq(s) >= freq(s - STATE)) {
        swap_states(s, s - STATE);
        s -= STATE;
      }
    }
    if (freq(s) < MAX_FREQ - 9) {
      freq(s) = static_cast<uint8_t>(freq(s) + 2);
      set_summ(c, summ(c) + 2);
    }
  }
}

// Adds the found symbol to every context that was escaped from, max_ down to but not including
// min_, and chooses the next context. Any failed allocation restarts the model, so half-made
// changes are discarded with it.
void Model::update_model() {
  const uint8_t fsym = sym(found_);
  const unsigned ffreq = freq(found_);
  uint32_t f_successor = succ(found_);

  if (ffreq < MAX_FREQ / 4 && suffix_ref(min_) != 0) count_in_suffix(fsym);

  // At the maximum order nothing was escaped from, so there are no contexts to extend; only the
  // next context has to be made and linked.
  if (order_fall_ == 0) {
    min_ = max_ = create_successors(true);
    if (min_ == nullptr) return restart();
    set_succ(found_, ref(min_));
    return;
  }

  *at(text_++) = fsym;
  // A successor at or below text_ is a text position, and one above it is a context. This one
  // names the place where the next symbol will be stored, to be turned into a context if the state
  // is met again.
  uint32_t successor = text_;
  if (text_ >= units_start_) return restart();

  if (f_successor != 0) {
    if (f_successor <= successor) {
      uint8_t* cs = create_successors(false);
      if (cs == nullptr) return restart();
      f_successor = ref(cs);
    }
    // Back at the maximum order, the new states can point straight to the finished context, so the
    // byte just stored is given back when there are states to add.
    if (--order_fall_ == 0) {
      successor = f_successor;
      text_ -= (max_ != min_);
    }
  } else {
    set_succ(found_, successor);
    f_successor = ref(min_);
  }

  const unsigned ns = num_stats(min_);
  const uint32_t s0 = summ(min_) - ns - (ffreq - 1);

  for (uint8_t* c = max_; c != min_; c = suffix(c)) {
    unsigned ns1 = num_stats(c);
    if (ns1 != 1) {
      // Two states fill a unit, so an even count has no free slot in its last unit. The block
      // moves only if the class changes: 8 states go from 4 to 5 units and move to the 6-unit
      // class, while 10 states already sit in a 6-unit block and stay.
      if ((ns1 & 1) == 0) {
        unsigned old_nu = ns1 >> 1;
        unsigned i = u2i(old_nu);
        if (i != u2i(old_nu + 1)) {
          uint32_t p = alloc_units(i + 1);
          if (p == 0) return restart();
          uint32_t old = stats_ref(c);
          std::memcpy(at(p), at(old), old_nu * UNIT);
          insert_node(old, i);
          set_stats(c, p);
        }
      }
      unsigned sf = summ(c);
      set_summ(c, sf + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (sf <= 8 * ns1)));
    } else {
      uint32_t p = alloc_units(0);
      if (p == 0) return restart();
      uint8_t* s = at(p);
      // The state is copied out before set_stats overwrites its successor in the context.
      std::memcpy(s, one_state(c), STATE);
      set_stats(c, p);
      if (freq(s) < MAX_FREQ / 4 - 1) freq(s) = static_cast<uint8_t>(freq(s) << 1);
      else freq(s) = MAX_FREQ - 4;
      set_summ(c, freq(s) + init_esc_ + (ns > 3));
    }
    // The new state's frequency follows the symbol's share in min_. With ffreq = 5, a total of 10
    // here and s0 = 20, cf is 160 and sf is 30; 160 is below 180, so the frequency is 1 + 1 + 1 =
    // 3 and the total grows to 13.
    uint32_t cf = 2 * ffreq * (summ(c) + 6);
    uint32_t sf = s0 + summ(c);
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      set_summ(c, summ(c) + 3);
    } else {
      cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      set_summ(c, summ(c) + cf);
    }
    uint8_t* s = stats(c) + ns1 * STATE;
    set_succ(s, successor);
    sym(s) = fsym;
    freq(s) = static_cast<uint8_t>(cf);
    set_num_stats(c, ns1 + 1);
  }
  max_ = min_ = at(f_successor);
}

// Halves the frequencies of min_ once one exceeds MAX_FREQ, keeping the states sorted and found_
// valid. Below the maximum order the adder rounds up, so a frequency of 1 stays 1; at the maximum
// order it becomes 0 and its state is dropped.
void Model::rescale() {
  uint8_t* st = stats(min_);
  uint8_t* s = found_;
  // The found state moves to the front.
  if (s != st) {
    uint8_t tmp[STATE];
    std::memcpy(tmp, s, STATE);
    std::memmove(st + STATE, st, static_cast<size_t>(s - st));
    std::memcpy(st, tmp, STATE);
    s = st;
  }
  unsigned esc_freq = summ(min_) - freq(s);
  unsigned adder = (order_fall_ != 0);
  freq(s) = static_cast<uint8_t>((freq(s) + 4 + adder) >> 1);
  unsigned sum_freq = freq(s);

  const unsigned old_ns = num_stats(min_);
  unsigned i = old_ns - 1;
  do {
    s += STATE;
    esc_freq -= freq(s);
    freq(s) = static_cast<uint8_t>((freq(s) + adder) >> 1);
    sum_freq += freq(s);
    if (freq(s) > freq(s - STATE)) {
      uint8_t tmp[STATE];
      std::memcpy(tmp, s, STATE);
      uint8_t* s1 = s;
      do {
        std::memcpy(s1, s1 - STATE, STATE);
        s1 -= STATE;
      } while (s1 != st && tmp[1] > freq(s1 - STATE));
      std::memcpy(s1, tmp, STATE);
    }
  } while (--i);

  // Sorting has put the zeros at the end, so they are counted from there. Each dropped state adds
  // one to the escape count.
  if (freq(s) == 0) {
    do {
      ++i;
      s -= STATE;
    } while (freq(s) == 0);
    esc_freq += i;
    unsigned new_ns = old_ns - i;
    set_num_stats(min_, new_ns);
    if (new_ns == 1) {
      uint8_t tmp[STATE];
      // Copied first, since freeing the block overwrites its start. The frequency is halved along
      // with the escape count: 5 with an escape count of 4 goes to 3, then 2.
      std::memcpy(tmp, st, STATE);
      do {
        tmp[1] = static_cast<uint8_t>(tmp[1] - (tmp[1] >> 1));
        esc_freq >>= 1;
      } while (esc_freq > 1);
      insert_node(ref(st), u2i((old_ns + 1) >> 1));
      found_ = one_state(min_);
      std::memcpy(found_, tmp, STATE);
      return;
    }
    unsigned n0 = (old_ns + 1) >> 1, n1 = (new_ns + 1) >> 1;
    if (n0 != n1) set_stats(min_, shrink_units(ref(st), n0, n1));
  }
  set_summ(min_, sum_freq + esc_freq - (esc_freq >> 1));
  // The found state was moved to the front, and shrinking may have moved the block, so the pointer
  // is taken afresh.
  found_ = stats(min_);
}

See* Model::make_esc_freq(unsigned num_masked, uint32_t& esc_freq) {
  unsigned ns = num_stats(min_);
  // After a context with all 256 symbols only the end mark can follow, so its escape has a fixed
  // count of 1.
  if (ns == 256) {
    esc_freq = 1;
    return &dummy_;
  }
  unsigned non_masked = ns - num_masked;
  // Four conditions worth 1, 2, 4 and 8 select one of the 16 estimators in the row.
  See* see = see_[T.ns2indx[non_masked - 1]] + (non_masked < static_cast<unsigned>(num_stats(suffix(min_))) - ns) +
             2 * (summ(min_) < 11 * ns) + 4 * (num_masked > non_masked) + hi_bits_flag_;
  esc_freq = see->mean();
  return see;
}

inline void Model::next_context() {
  uint32_t c = succ(found_);
  // Only a successor above text_ is a finished context; a text position or 0 has to go through
  // update_model.
  if (order_fall_ == 0 && c > text_) min_ = max_ = at(c);
  else update_model();
}

inline void Model::update1() {
  uint8_t* s = found_;
  freq(s) = static_cast<uint8_t>(freq(s) + 4);
  set_summ(min_, summ(min_) + 4);
  if (freq(s) > freq(s - STATE)) {
    swap_states(s, s - STATE);
    found_ = s -= STATE;
    // Checked only after a swap: a frequency no higher than its neighbour's cannot be above
    // MAX_FREQ.
    if (freq(s) > MAX_FREQ) rescale();
  }
  next_context();
}

inline void Model::update1_0() {
  prev_success_ = (2u * freq(found_) > summ(min_));
  run_length_ = static_cast<int32_t>(static_cast<uint32_t>(run_length_) + prev_success_);
  set_summ(min_, summ(min_) + 4);
  freq(found_) = static_cast<uint8_t>(freq(found_) + 4);
  if (freq(found_) > MAX_FREQ) rescale();
  next_context();
}

inline void Model::update2() {
  uint8_t* s = found_;
  freq(s) = static_cast<uint8_t>(freq(s) + 4);
  set_summ(min_, summ(min_) + 4);
  if (freq(s) > MAX_FREQ) rescale();
  run_length_ = init_rl_;
  update_model();
}

inline void Model::update_bin() {
  // Stops at 128, the number of rows in bin_, which is indexed by frequency - 1.
  freq(found_) = static_cast<uint8_t>(freq(found_) + (freq(found_) < 128));
  prev_success_ = 1;
  run_length_ = static_cast<int32_t>(static_cast<uint32_t>(run_length_) + 1);
  next_context();
}

int Model::decode(RangeDecoder& rc) {
  uint8_t mask[256];
  if (num_stats(min_) != 1) {
    uint8_t* s = stats(min_);
    uint32_t total = summ(min_);
    uint32_t count = rc.threshold(total);
    uint32_t hi = freq(s);
    if (count < hi) {
      rc.decode(0, hi);
      found_ = s;
      uint8_t symbol = sym(s);
      update1_0();
      return symbol;
    }
    prev_success_ = 0;
    unsigned i = num_stats(min_) - 1;
    do {
      s += STATE;
      if ((hi += freq(s)) > count) {
        rc.decode(hi - freq(s), freq(s));
        found_ = s;
        uint8_t symbol = sym(s);
        update1();
        return symbol;
      }
    } while (--i);
    if (count >= total) return BAD;
    // Uses the previous symbol, since found_ has not been set for this one yet; on an escape it
    // stays that way until a symbol is found.
    hi_bits_flag_ = T.hb2flag[sym(found_)];
    rc.decode(hi, total - hi);
    std::memset(mask, 0xFF, sizeof(mask));
    mask[sym(s)] = 0;
    i = num_stats(min_) - 1;
    do {
      s -= STATE;
      mask[sym(s)] = 0;
    } while (--i);
  } else {
    uint8_t* os = one_state(min_);
    hi_bits_flag_ = T.hb2flag[sym(found_)];
    // The terms add up to at most 1 + 6 + 8 + 16 + 32 = 63. The last is 32 while run_length_ is
    // negative, as the shift brings its sign down to bit 5.
    uint16_t& prob = bin_[freq(os) - 1][prev_success_ + T.ns2bsindx[num_stats(suffix(min_)) - 1] + hi_bits_flag_ +
                                        2 * T.hb2flag[sym(os)] + ((run_length_ >> 26) & 0x20)];
    if (rc.bit(prob) == 0) {
      // Moves the estimate by about 1/128 towards the outcome. It settles at 16352 at the top and
      // stops falling below 96, so it reaches neither BIN_SCALE nor 0 and both outcomes keep an
      // interval.
      prob = static_cast<uint16_t>(prob + (1 << 7) - ((prob + (1 << 5)) >> 7));
      found_ = os;
      uint8_t symbol = sym(os);
      update_bin();
      return symbol;
    }
    prob = static_cast<uint16_t>(prob - ((prob + (1 << 5)) >> 7));
    init_esc_ = EXP_ESCAPE[prob >> 10];
    std::memset(mask, 0xFF, sizeof(mask));
    mask[sym(os)] = 0;
    prev_success_ = 0;
  }

  for (;;) {
    uint8_t* ps[256];
    unsigned num_masked = num_stats(min_);
    // A suffix with as many states as are already masked has no new symbol to offer, so it is
    // passed over and counted in order_fall_.
    do {
      ++order_fall_;
      if (suffix_ref(min_) == 0) return END_MARK;
      min_ = suffix(min_);
    } while (num_stats(min_) == num_masked);

    uint32_t hi = 0;
    uint8_t* s = stats(min_);
    unsigned i = 0;
    unsigned num = num_stats(min_) - num_masked;
    // Gathers the unmasked states without branching: the mask is 0xFF or 0, so a masked state adds
    // no frequency and its slot in ps is overwritten by the next. It ends once all unmasked states
    // are found, which relies on every masked symbol being present here.
    do {
      unsigned k = mask[sym(s)];
      hi += freq(s) & k;
      ps[i] = s;
      s += STATE;
      i += k & 1;
    } while (i != num);

    uint32_t esc;
    See* see = make_esc_freq(num_masked, esc);
    uint32_t total = esc + hi;
    uint32_t count = rc.threshold(total);
    if (count < hi) {
      uint8_t** pps = ps;
      for (hi = 0; (hi += freq(*pps)) <= count; ++pps) {
      }
      s = *pps;
      rc.decode(hi - freq(s), freq(s));
      see->update();
      found_ = s;
      uint8_t symbol = sym(s);
      update2();
      return symbol;
    }
    if (count >= total) return BAD;
    rc.decode(hi, total - hi);
    see->summ = static_cast<uint16_t>(see->summ + total);
    do mask[sym(ps[--i])] = 0;
    while (i != 0);
  }
}

// The model's memory: anonymous pages the kernel backs only when touched.
class Heap {
 public:
  explicit Heap(size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) p_ = static_cast<uint8_t*>(p);
  }
  ~Heap() {
    if (p_) munmap(p_, size_);
  }
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  uint8_t* data() const { return p_; }

 private:
  uint8_t* p_ = nullptr;
  size_t size_;
};

class PpmdReader final : public codecs::Reader {
 public:
  PpmdReader(const Props& props, codecs::Source source, uint64_t size)
      : props_(props), in_(std::move(source)), rc_(in_), left_(size) {}

  // Decodes up to out.size() symbols. After a failure the bytes already written to `out` are not
  // reported, and every later call returns the same error. A declared size of 0 ends at once,
  // without touching the source or checking the properties.
  Result<size_t> read(std::span<uint8_t> out) override {
    if (failed_) return fail(*failed_);
    if (left_ == 0) return size_t{0};
    if (!model_) {
      if (auto started = start(); !started) return stop(std::move(started.error()));
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), left_));
    Model& m = *model_;
    uint8_t* o = out.data();
    for (size_t i = 0; i < n; ++i) {
      int symbol = m.decode(rc_);
      if (symbol < 0) [[unlikely]] {
        // Input trouble comes first, because the zeros supplied in its place may be what led to
        // the bad symbol.
        if (in_.troubled()) return stop(in_.trouble());
        return stop(codecs::damaged(symbol == END_MARK ? "the PPMd data ends before its size"
                                                       : "the PPMd data has a symbol its model cannot hold"));
      }
      if (in_.troubled()) [[unlikely]]
        return stop(in_.trouble());
      o[i] = static_cast<uint8_t>(symbol);
    }
    left_ -= n;
    // The encoder's flush leaves nothing of the code behind its last symbol.
    if (left_ == 0 && n > 0 && rc_.code() != 0)
      return stop(codecs::damaged("the PPMd data does not end where its size does"));
    return n;
  }

 private:
  // Runs on the first read with data due. The range is checked again because reader() accepts any
  // Props, and the model comes last since its constructor already writes to the heap.
  Result<void> start() {
    if (props_.order < 2 || props_.order > MAX_ORDER || props_.memory < MIN_MEMORY || props_.memory > MAX_MEMORY)
      return fail(codecs::damaged("the PPMd properties are out of range"));
    // Has to match the model's own align_, or the list head would lie outside the mapping.
    uint32_t align = 4 - (props_.memory & 3);
    heap_ = std::make_unique<Heap>(static_cast<size_t>(align) + props_.memory + UNIT);
    if (!heap_->data()) return fail(Error::out_of_memory());
    if (!rc_.init()) {
      if (in_.troubled()) return fail(in_.trouble());
      return fail(codecs::damaged("the PPMd data does not start as its range coder does"));
    }
    if (in_.troubled()) return fail(in_.trouble());
    model_ = std::make_unique<Model>(heap_->data(), props_.memory, props_.order);
    return {};
  }
  std::unexpected<Error> stop(Error e) {
    failed_ = e;
    return fail(std::move(e));
  }

  Props props_;
  Input in_;
  RangeDecoder rc_;
  uint64_t left_;
  std::unique_ptr<Heap> heap_;
  // Holds a raw pointer into heap_; declared after it, it is destroyed first.
  std::unique_ptr<Model> model_;
  std::optional<Error> failed_;
};

}  // namespace

Result<Props> parse_props(std::span<const uint8_t> props) {
  if (props.size() != 5)
    return fail(codecs::damaged(text::format("the PPMd properties are {} bytes, not 5", props.size())));
  Props p;
  p.order = props[0];
  // Bytes 1 to 4 are read in the host's order: on a little-endian machine 06 00 00 00 01 gives
  // order 6 and 16777216 bytes.
  p.memory = ld32(props.data() + 1);
  if (p.order < 2 || p.order > MAX_ORDER)
    return fail(codecs::damaged(text::format("the PPMd model order {} is out of range", p.order)));
  if (p.memory < MIN_MEMORY || p.memory > MAX_MEMORY)
    return fail(codecs::damaged(text::format("the PPMd memory size {} is out of range", p.memory)));
  return p;
}

std::unique_ptr<codecs::Reader> reader(const Props& props, codecs::Source source, uint64_t size) {
  return std::make_unique<PpmdReader>(props, std::move(source), size);
}

}  // namespace kestrune::inline archive::ppmd7
