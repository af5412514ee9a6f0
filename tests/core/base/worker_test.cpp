#include "core/base/worker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

using namespace kestrune;

namespace {

// What a job holds is gone once wait() returns, and every job runs on the
// one thread the worker started.
TEST(Worker, JobsShareOneThreadAndDropWhatTheyHeld) {
  Worker w;
  std::thread::id first;
  for (int k = 0; k < 3; ++k) {
    auto held = std::make_shared<int>(k);
    std::weak_ptr<int> watch = held;
    std::thread::id ran;
    ASSERT_TRUE(w.post([held = std::move(held), &ran, k]() -> Result<void> {
      ran = std::this_thread::get_id();
      if (k == 1) return fail("job {} failed", k);
      return {};
    }));
    EXPECT_TRUE(w.posted());
    std::optional<Result<void>> r = w.wait();
    EXPECT_FALSE(w.posted());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->has_value(), k != 1);
    if (k == 1) {
      EXPECT_EQ(r->error().message(), "job 1 failed");
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_NE(ran, std::this_thread::get_id());
    if (k == 0) first = ran;
    EXPECT_EQ(ran, first);
  }
}

// A job that throws is told apart from one that failed, and the worker goes on.
TEST(Worker, UncaughtFaultIsNoResult) {
  Worker w;
  ASSERT_TRUE(w.post([]() -> Result<void> { throw std::runtime_error("fault"); }));
  EXPECT_FALSE(w.wait().has_value());
  ASSERT_TRUE(w.post([]() -> Result<void> { return {}; }));
  auto r = w.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
}

}  // namespace
