#include "core/archive/sevenz/filters.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace kestrune::inline archive::sevenz {

namespace {

uint32_t load32le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t load32be(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void store32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One input of a filter, read through a buffer of its own.
class Input {
 public:
  Input(codecs::Source src, size_t buffer, std::string_view name) : src_(std::move(src)), buf_(buffer), name_(name) {}

  // Refills an empty buffer; false when the input has ended.
  Result<bool> fill() {
    if (pos_ < end_) return true;
    if (ended_) return false;
    pos_ = end_ = 0;
    end_ = TRY(src_(buf_));
    if (!end_) ended_ = true;
    return end_ > 0;
  }
  Result<uint8_t> byte() {
    if (pos_ == end_ && !TRY(fill())) return fail(codecs::ends_early(name_));
    return buf_[pos_++];
  }
  Result<uint32_t> big_endian32() {
    if (end_ - pos_ >= 4) {
      pos_ += 4;
      return load32be(buf_.data() + pos_ - 4);
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | TRY(byte());
    return v;
  }
  // Whether bytes are left that nothing asked for.
  Result<bool> has_more() { return fill(); }

  const uint8_t* data() const { return buf_.data() + pos_; }
  size_t available() const { return end_ - pos_; }
  void skip(size_t n) { pos_ += n; }
  std::string_view name() const { return name_; }

 private:
  codecs::Source src_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  bool ended_ = false;
  std::string_view name_;
};

// The opcodes whose following 32 bits BCJ2 may have moved: CALL (E8), JMP
// (E9) and the near conditional jumps (0F 80..8F).
bool is_branch(uint8_t prev, uint8_t b) { return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80); }

class Bcj2Reader final : public codecs::Reader {
 public:
  Bcj2Reader(std::array<codecs::Source, 4> in, uint64_t size)
      : main_(std::move(in[0]), 1 << 16, "BCJ2 main"),
        call_(std::move(in[1]), 1 << 14, "BCJ2 call"),
        jump_(std::move(in[2]), 1 << 14, "BCJ2 jump"),
        rc_(std::move(in[3]), 1 << 12, "BCJ2 range coder"),
        size_(size) {
    probs_.fill(PROB_INIT);
  }

  Result<size_t> read(std::span<uint8_t> out) override {
    if (out_pos_ == size_) {
      TRY(check_end());
      return 0;
    }
    if (!started_) {
      // The range coder's first byte is always 0 and its code below the
      // initial range: anything else is not a range coder's output.
      if (TRY(rc_.byte()) != 0) return fail(codecs::damaged("the BCJ2 range coder data is damaged (bad first byte)"));
      for (int i = 0; i < 4; ++i) code_ = code_ << 8 | TRY(rc_.byte());
      if (code_ == range_) return fail(codecs::damaged("the BCJ2 range coder data is damaged (bad first bytes)"));
      started_ = true;
    }
    size_t done = 0;
    while (done < out.size() && out_pos_ < size_) {
      if (pending_len_) {
        size_t n = std::min<size_t>(pending_len_, out.size() - done);
        std::memcpy(out.data() + done, pending_.data() + (4 - pending_len_), n);
        pending_len_ -= n;
        done += n;
        out_pos_ += n;
        continue;
      }
      if (!main_.available() && !TRY(main_.fill())) return fail(codecs::ends_early(main_.name()));
      // Plain bytes up to and including the next branch opcode go out in one copy.
      size_t limit = static_cast<size_t>(std::min<uint64_t>({main_.available(), out.size() - done, size_ - out_pos_}));
      const uint8_t* p = main_.data();
      uint8_t prev = prev_;
      size_t n = 0;
      bool branch = false;
      while (n < limit) {
        uint8_t b = p[n++];
        if (is_branch(prev, b)) {
          branch = true;
          break;
        }
        prev = b;
      }
      std::memcpy(out.data() + done, p, n);
      main_.skip(n);
      done += n;
      out_pos_ += n;
      if (!branch) {
        prev_ = prev;
        continue;
      }
      uint8_t op = p[n - 1];
      // An opcode in the last byte has nothing after it to convert.
      if (out_pos_ == size_) break;
      size_t slot = op == 0xE8 ? prev : op == 0xE9 ? 256 : 257;
      if (!TRY(bit(probs_[slot]))) {
        prev_ = op;
        continue;
      }
      if (size_ - out_pos_ < 4)
        return fail(codecs::damaged("the BCJ2 data is damaged (a branch address runs past the end of the data)"));
      uint32_t target = TRY((op == 0xE8 ? call_ : jump_).big_endian32());
      uint32_t rel = target - static_cast<uint32_t>(out_pos_ + 4);
      store32le(pending_.data(), rel);
      pending_len_ = 4;
      prev_ = static_cast<uint8_t>(rel >> 24);
    }
    return done;
  }

 private:
  static constexpr uint32_t PROB_BITS = 11;
  static constexpr uint16_t PROB_INIT = 1 << (PROB_BITS - 1);
  static constexpr int MOVE_BITS = 5;
  static constexpr uint32_t TOP = 1u << 24;

  Result<bool> bit(uint16_t& prob) {
    if (range_ < TOP) {
      range_ <<= 8;
      code_ = code_ << 8 | TRY(rc_.byte());
    }
    uint32_t bound = (range_ >> PROB_BITS) * prob;
    bool one = code_ >= bound;
    if (!one) {
      range_ = bound;
      prob = static_cast<uint16_t>(prob + (((1u << PROB_BITS) - prob) >> MOVE_BITS));
    } else {
      range_ -= bound;
      code_ -= bound;
      prob = static_cast<uint16_t>(prob - (prob >> MOVE_BITS));
    }
    // A range coder's code stays below its range; damaged data may not.
    if (code_ >= range_) return fail(codecs::damaged("the BCJ2 range coder data is damaged"));
    return one;
  }

  // Every byte of the main, call and jump streams belongs to the output.
  Result<void> check_end() {
    if (checked_) return {};
    for (Input* in : {&main_, &call_, &jump_})
      if (TRY(in->has_more()))
        return fail(codecs::damaged(text::format("the {} data is longer than the output needs", in->name())));
    checked_ = true;
    return {};
  }

  Input main_, call_, jump_, rc_;
  uint64_t size_;
  uint64_t out_pos_ = 0;
  std::array<uint16_t, 258> probs_;
  uint32_t range_ = 0xFFFFFFFF, code_ = 0;
  bool started_ = false, checked_ = false;
  uint8_t prev_ = 0;
  std::array<uint8_t, 4> pending_{};
  size_t pending_len_ = 0;
};

// The RISC-V filter's decoder over buf[from, end); `pc` is the stream
// position of buf[0]. Only positions with 8 bytes after them are looked at;
// the answer is where the next call has to go on.
size_t riscv_decode(uint8_t* buf, size_t from, size_t end, uint32_t pc) {
  size_t i = from;
  while (end - i >= 8) {
    uint8_t* p = buf + i;
    uint32_t here = pc + static_cast<uint32_t>(i);
    if (p[0] == 0xEF) {
      // JAL with rd = x1 or x5: the encoder stored the target's bits 1..20
      // in order; back to the J-type immediate relative to the instruction.
      if (p[1] & 0x0D) {
        i += 2;
        continue;
      }
      uint32_t addr = (uint32_t{p[1]} >> 4) << 17 | uint32_t{p[2]} << 9 | uint32_t{p[3]} << 1;
      uint32_t rel = addr - here;
      p[1] = static_cast<uint8_t>((p[1] & 0x0F) | ((rel >> 8) & 0xF0));
      p[2] = static_cast<uint8_t>(((rel >> 16) & 0x0F) | ((rel >> 7) & 0x10) | ((rel << 4) & 0xE0));
      p[3] = static_cast<uint8_t>(((rel >> 4) & 0x7F) | ((rel >> 13) & 0x80));
      i += 4;
      continue;
    }
    if ((p[0] & 0x7F) != 0x17) {
      i += 2;
      continue;
    }
    uint32_t auipc = load32le(p);
    uint32_t next = load32le(p + 4);
    uint32_t rd = (auipc >> 7) & 0x1F;
    if (rd != 0 && rd != 2) {
      // An AUIPC with an ordinary rd was left alone, unless it is the
      // encoder's escape of an AUIPC x2 that looked converted: then it is
      // followed by a 32-bit instruction reading rd.
      bool pair = (next & 3) == 3 && ((next >> 15) & 0x1F) == rd;
      if (!pair) {
        // The encoder goes on after the first half of the next word, and so must we.
        i += 6;
        continue;
      }
      uint32_t first = 0x117 | (next << 12);
      uint32_t second = (auipc & 0xFFFFF000) + (next >> 20);
      store32le(p, first);
      store32le(p + 4, second);
      i += 8;
      continue;
    }
    // AUIPC x2 with a 32-bit-instruction tail and a register above its
    // immediate bits: a converted pair, whose second word is the absolute
    // target and whose upper bits are the second instruction's lower ones.
    uint32_t reg = auipc >> 27;
    if ((auipc & 0x3FFF) != 0x3117 || (reg & 0x1D) == 0) {
      i += 4;
      continue;
    }
    uint32_t rel = load32be(p + 4) - here;
    uint32_t second = (auipc >> 12) | (rel << 20);
    uint32_t first = 0x17 | (reg << 7) | ((rel + 0x800) & 0xFFFFF000);
    store32le(p, first);
    store32le(p + 4, second);
    i += 8;
  }
  return i;
}

class RiscvReader final : public codecs::Reader {
 public:
  RiscvReader(codecs::Source src, uint32_t start) : src_(std::move(src)), pc_(start), buf_(1 << 16) {}

  Result<size_t> read(std::span<uint8_t> out) override {
    while (out_ == ready_) {
      if (ended_ && ready_ == end_) return 0;
      // What is left is fewer than 8 undecoded bytes: they go in front of the next input.
      std::memmove(buf_.data(), buf_.data() + out_, end_ - out_);
      pc_ += static_cast<uint32_t>(out_);
      ready_ -= out_;
      end_ -= out_;
      out_ = 0;
      if (!ended_) {
        size_t got = TRY(src_(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_)));
        if (!got) ended_ = true;
        end_ += got;
      }
      ready_ = riscv_decode(buf_.data(), ready_, end_, pc_);
      // The last few bytes of the stream stay as they are.
      if (ended_) ready_ = end_;
    }
    size_t n = std::min(out.size(), ready_ - out_);
    std::memcpy(out.data(), buf_.data() + out_, n);
    out_ += n;
    return n;
  }

 private:
  codecs::Source src_;
  uint32_t pc_;  // the stream position of buf_[0], counted from the start offset
  std::vector<uint8_t> buf_;
  size_t out_ = 0, ready_ = 0, end_ = 0;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<codecs::Reader> bcj2_reader(std::array<codecs::Source, 4> inputs, uint64_t size) {
  return std::make_unique<Bcj2Reader>(std::move(inputs), size);
}

std::unique_ptr<codecs::Reader> riscv_reader(codecs::Source input, uint32_t start) {
  return std::make_unique<RiscvReader>(std::move(input), start);
}

}  // namespace kestrune::inline archive::sevenz
