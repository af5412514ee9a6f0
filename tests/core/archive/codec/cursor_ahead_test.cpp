// Threads: the cursor decodes ahead on a thread of its own; the TSan build runs this suite.
// The cursor that decodes ahead on a thread of its own: the same events,
// restart points and decoded spans as the cursor it wraps, within its budget.
#include "core/archive/codec/cursor_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/archive/filter/gzip.hpp"
#include "support/support.hpp"

using namespace kestrune;
using namespace testing_support;

namespace {

// What a walk saw, flattened to text so two walks compare as a whole.
struct Walk {
  std::vector<std::string> events;
  std::string error;
};

Walk walk(stream::StreamCursor& c, size_t limit) {
  Walk out;
  std::string data;
  for (;;) {
    auto ev = c.next(limit);
    if (!ev) {
      out.error = display(ev.error());
      break;
    }
    if (auto* h = std::get_if<stream::HeaderEvent>(&*ev)) {
      out.events.push_back("header " + h->entry.path + " " + std::to_string(h->entry.size));
    } else if (auto* d = std::get_if<stream::DataEvent>(&*ev)) {
      EXPECT_LE(d->bytes.size(), limit);
      data.append(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
    } else if (std::holds_alternative<stream::EntryEndEvent>(*ev)) {
      out.events.push_back("data " + data);
      out.events.push_back("end");
      data.clear();
    } else if (std::holds_alternative<stream::RestartPointEvent>(*ev)) {
      auto r = c.resume_point();
      std::string text;
      if (r) {
        EXPECT_TRUE(stream::write_resume(text, *r));
      }
      auto span = c.take_decoded_span();
      out.events.push_back("point " + (r ? text : display(r.error())) + " at " +
                           std::to_string(c.byte_position().value_or(UINT64_MAX)) + " span " +
                           (span ? std::to_string(span->bytes) + "/" + std::to_string(span->crc) : "none"));
    } else {
      out.events.push_back("end of stream");
      break;
    }
  }
  return out;
}

std::string text_of(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, ' ');
  for (char& ch : s) ch = static_cast<char>('a' + rng() % 20);
  return s;
}

// A cursor that plays a script: `pieces` data pieces of `piece` bytes, then
// the end or an error, counting what it was asked for.
class Scripted final : public stream::StreamCursor {
 public:
  Scripted(size_t pieces, size_t piece, bool fails, std::atomic<size_t>* asked)
      : left_(pieces), bytes_(piece, 'x'), fails_(fails), asked_(asked) {}
  Result<stream::CursorEvent> next(size_t) override {
    ++*asked_;
    if (!header_sent_) {
      header_sent_ = true;
      return stream::CursorEvent{stream::HeaderEvent{archive::UnitEntry{.path = "f"}, 0}};
    }
    if (left_ > 0) {
      --left_;
      return stream::CursorEvent{
          stream::DataEvent{std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size())}};
    }
    if (fails_) return fail("the archive's block 3 fails its CRC-64 check; it is damaged");
    return stream::CursorEvent{stream::EndEvent{}};
  }
  Result<stream::Resume> resume_point() override { return fail("not here"); }
  std::optional<uint64_t> byte_position() const override { return std::nullopt; }

 private:
  size_t left_;
  std::string bytes_;
  bool fails_;
  bool header_sent_ = false;
  std::atomic<size_t>* asked_;
};

// A stream of empty files: a header and an entry's end, `entries` times,
// counting what it was asked for.
class EmptyFiles final : public stream::StreamCursor {
 public:
  EmptyFiles(size_t entries, std::atomic<size_t>* asked) : left_(entries), asked_(asked) {}
  Result<stream::CursorEvent> next(size_t) override {
    ++*asked_;
    if (left_ == 0) return stream::CursorEvent{stream::EndEvent{}};
    header_next_ = !header_next_;
    if (!header_next_)
      return stream::CursorEvent{stream::HeaderEvent{archive::UnitEntry{.path = "folder/a-file-of-no-bytes"}, 0}};
    --left_;
    return stream::CursorEvent{stream::EntryEndEvent{}};
  }
  Result<stream::Resume> resume_point() override { return fail("not here"); }
  std::optional<uint64_t> byte_position() const override { return std::nullopt; }

 private:
  size_t left_;
  bool header_next_ = true;
  std::atomic<size_t>* asked_;
};

}  // namespace

// Events count against the budget, not only data: on a stream of empty files
// the worker stops for it while its caller has taken one event, instead of
// queueing the whole stream.
TEST(CursorAhead, EventsWithoutDataCountAgainstTheBudget) {
  constexpr size_t entries = 1000000;
  std::atomic<size_t> asked{0};
  stream::AheadStats stats;
  auto ahead = stream::decode_ahead_of(std::make_unique<EmptyFiles>(entries, &asked), 4096, 65536, &stats);
  ASSERT_TRUE(ahead->next(SIZE_MAX));
  // Either the worker is held up, or it has walked to the stream's end.
  while (stats.held_up.load() == 0 && asked.load() <= 2 * entries) std::this_thread::yield();
  EXPECT_GT(stats.held_up.load(), 0u);
  EXPECT_LT(asked.load(), 5000u);
}

// A tar.gz of several members, walked with pieces and a budget far below its
// size: every event, every restart point with its resume point, position
// and decoded span, as the gzip cursor gives them itself.
TEST(CursorAhead, GivesWhatTheCursorItWrapsGives) {
  TempDir dir;
  ASSERT_EQ(run("mkdir -p " + sh_quote((dir / "t/sub").string())).status, 0);
  write_file(dir / "t/a.txt", text_of(700000, 1));
  write_file(dir / "t/sub/b.txt", text_of(5000, 2));
  write_file(dir / "t/empty", "");
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && tar cf t.tar t && " +
                "head -c 200192 t.tar | gzip -n > a.gz && tail -c +200193 t.tar | gzip -n > b.gz && " +
                "cat a.gz b.gz > t.tar.gz")
                .status,
            0);
  auto s = storage::open(dir / "t.tar.gz", false);
  ASSERT_TRUE(s) << display(s.error());
  auto opened = gzip::open_reader(*s, nullptr, false);
  ASSERT_TRUE(opened) << display(opened.error());

  auto plain = opened->reader->open_cursor(nullptr);
  ASSERT_TRUE(plain);
  Walk expected = walk(**plain, 3000);
  ASSERT_EQ(expected.error, "");
  size_t points = 0;
  for (const std::string& e : expected.events) points += e.starts_with("point ");
  ASSERT_GE(points, 1u);

  for (size_t piece : {size_t{1024}, size_t{65536}}) {
    SCOPED_TRACE(piece);
    auto inner = opened->reader->open_cursor(nullptr);
    ASSERT_TRUE(inner);
    stream::AheadStats stats;
    const size_t budget = 8192;
    auto ahead = stream::decode_ahead_of(std::move(*inner), piece, budget, &stats);
    Walk got = walk(*ahead, 3000);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.events, expected.events);
    // The budget is at least one piece, and the piece that crosses it is let in.
    EXPECT_LE(stats.most_held, std::max(budget, piece) + piece);
    EXPECT_GT(stats.most_held, 0u);
  }
}

// The inner cursor's error comes after everything it gave before it, and
// again on the next call; the worker never runs further ahead than the budget.
TEST(CursorAhead, AnErrorComesInItsPlaceAndTheBudgetHolds) {
  std::atomic<size_t> asked{0};
  stream::AheadStats stats;
  auto ahead = stream::decode_ahead_of(std::make_unique<Scripted>(50, 1000, true, &asked), 1000, 10000, &stats);
  auto first = ahead->next(SIZE_MAX);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<stream::HeaderEvent>(*first));

  size_t bytes = 0;
  for (;;) {
    auto ev = ahead->next(300);
    if (!ev) {
      EXPECT_EQ(display(ev.error()), "the archive's block 3 fails its CRC-64 check; it is damaged");
      break;
    }
    auto* d = std::get_if<stream::DataEvent>(&*ev);
    ASSERT_NE(d, nullptr);
    bytes += d->bytes.size();
  }
  EXPECT_EQ(bytes, 50u * 1000u);
  EXPECT_FALSE(ahead->next(300));
  EXPECT_FALSE(ahead->resume_point());
  EXPECT_LE(stats.most_held, 11000u);
}

// Dropped in the middle of a walk, with its worker held up by the budget:
// the worker ends and is joined.
TEST(CursorAhead, DroppedMidWalkEndsItsWorker) {
  std::atomic<size_t> asked{0};
  {
    auto ahead = stream::decode_ahead_of(std::make_unique<Scripted>(1000000, 4096, false, &asked), 4096, 65536);
    ASSERT_TRUE(ahead->next(SIZE_MAX));
    ASSERT_TRUE(ahead->next(SIZE_MAX));
  }
  // Held up by the budget, it asked for little more than 64 KiB's worth.
  EXPECT_LT(asked.load(), 40u);
}
