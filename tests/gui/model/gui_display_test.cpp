// Display texts: sizes, the space plan, typed gigabytes, sentences, the
// natural order of names and the extraction driver's path checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gui/model/display.hpp"

using namespace kestrune;
using namespace kestrune::gui;

namespace {

// Units step by 1000 and carry one decimal, rounded to nearest. Rounding can lift a size into the
// next unit: 999949 stays 999.9 KB, while 999950 would round to 1000.0 KB and so reads 1.0 MB. TB
// is the last unit, so larger sizes just grow in digits.
TEST(SizeText, Table) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {999949, "999.9 KB"},
      {999950, "1.0 MB"},
      {1234567890, "1.2 GB"},
      {1'500'000'000'000'000ull, "1500.0 TB"},
      {2'000'000'000'000'000ull, "2000.0 TB"},
      {18446744073709551615ull, "18446744.1 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

// Builds a plan from four inputs and derives the rest, with the kept mode costing twice the
// in-place mode. With required at 10 GB, a removing plan gets a standard need of 20 GB and an
// in-place need of 10 GB, a keeping plan 10 GB and 5 GB.
session::SpacePlan plan(uint64_t available, uint64_t required, uint64_t reserve, bool keep) {
  session::SpacePlan p;
  p.available = available;
  p.required = required;
  p.reserve = reserve;
  p.keep_archive = keep;
  p.standard_need = keep ? required : required * 2;
  p.in_place_need = keep ? required / 2 : required;
  p.fits = session::fits_within(available, required, reserve);
  // The difference is taken only for a plan that fits, because with required above available the
  // unsigned subtraction would wrap to a huge number.
  p.available_after = p.fits ? available - required : 0;
  // These two are defaults that tests overwrite on the returned plan. Changing a field afterwards
  // does not recompute fits or available_after.
  p.other_mode_possible = true;
  p.on_destination_drive = true;
  return p;
}

// The missing size counts the reserve: 12 GB + 2 GB - 10 GB = 4.0 GB. A plan that does not fit has
// a full bar and a dash in place of the space left.
TEST(PlanSizeTexts, ShortPlanShowsWhatIsMissing) {
  const SpacePlanDisplay d = work::plan_size_texts(plan(10'000'000'000, 12'000'000'000, 2'000'000'000, false));
  EXPECT_EQ(d.missing_text, "4.0 GB");
  EXPECT_EQ(d.fill, 1.0f);
  EXPECT_EQ(d.after_text, "-");
  EXPECT_FALSE(d.fits);
  EXPECT_TRUE(d.known);
  EXPECT_EQ(d.available_text, "10.0 GB");
  EXPECT_EQ(d.required_text, "12.0 GB");
  EXPECT_EQ(d.reserve_text, "2.0 GB");
}

TEST(PlanSizeTexts, CouldKeepAndOtherDrive) {
  // Removing the archive, with room to keep it too.
  session::SpacePlan p = plan(100'000'000'000, 10'000'000'000, 1'000'000'000, false);
  SpacePlanDisplay d = work::plan_size_texts(p);
  EXPECT_TRUE(d.could_keep);
  EXPECT_FALSE(d.other_drive);
  // The space left is 100 - 10 GB, with the reserve not taken off, whereas the bar below counts
  // it: (10 + 1) / 100 = 0.11.
  EXPECT_EQ(d.after_text, "90.0 GB");
  EXPECT_EQ(d.missing_text, "");
  EXPECT_FLOAT_EQ(d.fill, 0.11f);
  p.on_destination_drive = false;
  EXPECT_TRUE(work::plan_size_texts(p).other_drive);
  // Not enough to keep it: standard need 20 GB + 1 GB reserve > 20.5 GB.
  p = plan(20'500'000'000, 10'000'000'000, 1'000'000'000, false);
  EXPECT_FALSE(work::plan_size_texts(p).could_keep);
  // Keeping the archive: never could_keep, never other_drive.
  p = plan(100'000'000'000, 10'000'000'000, 0, true);
  p.on_destination_drive = false;
  d = work::plan_size_texts(p);
  EXPECT_FALSE(d.could_keep);
  EXPECT_FALSE(d.other_drive);
  EXPECT_TRUE(d.keeps_archive);
  // A kept plan whose format refuses removal shows no in-place need.
  p.in_place_refusal = "solid";
  d = work::plan_size_texts(p);
  // The plan still carries an in-place need of 5 GB, so the dash comes from the refusal and not
  // from a need of zero.
  EXPECT_EQ(d.in_place_text, "-");
  EXPECT_EQ(d.standard_text, "10.0 GB");
  // Removing chosen where the archive must be kept (one compressed frame):
  // the removed row has no need, the kept row the need there is.
  p = plan(100'000'000'000, 10'000'000'000, 0, false);
  p.in_place_refusal = "nothing can be freed before the end";
  d = work::plan_size_texts(p);
  EXPECT_EQ(d.in_place_text, "-");
  EXPECT_EQ(d.standard_text, "20.0 GB");
  // The kept row must not depend on this flag: its 20 GB is standard_need, twice the required 10
  // GB.
  p.other_mode_possible = false;
  EXPECT_EQ(work::plan_size_texts(p).standard_text, "20.0 GB");
}

TEST(PlanSizeTexts, OnlyTextAndBigFile) {
  // Kept, does not fit, but removing the archive would: the "only" size.
  session::SpacePlan p = plan(8'000'000'000, 10'000'000'000, 0, true);
  // Removal would need 5 GB, which the 8 GB available can hold. Raising the reserve to 4 GB below
  // makes that 9 GB, so no size is offered any more.
  EXPECT_EQ(work::plan_size_texts(p).only_text, "5.0 GB");
  p.reserve = 4'000'000'000;
  EXPECT_EQ(work::plan_size_texts(p).only_text, "");
  p = plan(1'000'000'000, 10'000'000'000, 0, false);
  // The part count of 5,000,000,000 does not fit a 32-bit int, so the display value is expected to
  // stop at 2147483647 instead of wrapping.
  p.largest_unit = session::LargestUnit{3'000'000'000, 5'000'000'000ull, true};
  p.solid_block_too_large = true;
  const SpacePlanDisplay d = work::plan_size_texts(p);
  EXPECT_EQ(d.big_file_text, "3.0 GB");
  EXPECT_EQ(d.big_file_parts, 2147483647);
  EXPECT_TRUE(d.whole_archive);
  EXPECT_TRUE(d.solid_block);
  // With nothing available the filled share has a zero divisor, so the bar must come out as
  // plainly full.
  EXPECT_EQ(work::plan_size_texts(plan(0, 10, 0, false)).fill, 1.0f);
}

// The third argument is either a byte count or a text saying why there is none yet. With a count,
// the missing size is 6 + 1 - 5 = 2 GB, and the fill is (4 + 1) / 10 = 0.5. With a text, the
// required size stays empty and the plan counts as not fitting.
TEST(SizeTexts, ByteCountOrReason) {
  SpacePlanDisplay d = work::size_texts(5'000'000'000, 1'000'000'000, uint64_t{6'000'000'000});
  EXPECT_FALSE(d.fits);
  EXPECT_EQ(d.missing_text, "2.0 GB");
  EXPECT_EQ(d.required_text, "6.0 GB");
  EXPECT_EQ(d.fill, 1.0f);
  EXPECT_TRUE(d.known);
  d = work::size_texts(10'000'000'000, 1'000'000'000, uint64_t{4'000'000'000});
  EXPECT_TRUE(d.fits);
  EXPECT_EQ(d.missing_text, "");
  EXPECT_FLOAT_EQ(d.fill, 0.5f);
  d = work::size_texts(10'000'000'000, 0, std::string("the folder is still being read"));
  EXPECT_EQ(d.reason_text, "the folder is still being read");
  EXPECT_EQ(d.fill, 1.0f);
  EXPECT_FALSE(d.fits);
  EXPECT_EQ(d.required_text, "");
}

// The typed number is in gigabytes, with comma or point as the decimal mark. Blank input means
// zero, but a lone mark or sign is refused. Digits beyond the ninth decimal are cut, not rounded,
// so 0.0000000019 gives 1 byte. Whole parts from 1000000 up are refused, also behind leading
// zeros, as are exponents, hex and any minus sign, even on zero.
TEST(CommaToPoint, Table) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"1,5", 1'500'000'000},
      {"1.5", 1'500'000'000},
      {" 2 ", 2'000'000'000},
      {"0", 0},
      {"", 0},
      {"   ", 0},
      {"+3", 3'000'000'000},
      {"1.001", 1'001'000'000},
      {"0,25", 250000000},
      {".5", 500'000'000},
      {"7.", 7'000'000'000},
      {"999999.9999999999", 999'999'999'999'999},
      {"0.0000000019", 1},
      {"1e3", std::nullopt},
      {"1e2", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"1000000", std::nullopt},
      {"0001000000", std::nullopt},
      {"inf", std::nullopt},
      {"NaN", std::nullopt},
      {"abc", std::nullopt},
      {"1,5,5", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"1 5", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& [typed, bytes] : cases) EXPECT_EQ(texts::comma_to_point(typed), bytes) << "'" << typed << "'";
}

// Trailing blanks go, the first letter is raised and a full stop is added unless the text already
// ends in a mark such as a colon, an ellipsis or a closing quote; a closing bracket still gets
// one. A first word with a dot inside it is taken for a file name, whereas the dot in "done. then"
// ends the word. Raising can lengthen the text, as ß becomes SS.
TEST(AsSentence, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cannot read it  ", "Cannot read it."},
      {"ends in (a note)", "Ends in (a note)."},
      {"part 3", "Part 3."},
      {"done.", "Done."},
      {"really?", "Really?"},
      {"see:", "See:"},
      {"wait…", "Wait…"},
      {"   ", ""},
      {"", ""},
      {"ßig", "SSig."},
      {"élan", "Élan."},
      {" leading", " leading."},
      {"quoted \"x\"", "Quoted \"x\""},
      // A file's name that starts the message is kept as written.
      {"c.zip is a cabinet file", "c.zip is a cabinet file."},
      {"c.zip: damaged", "c.zip: damaged."},
      {"photos/a.jpg could not be read", "photos/a.jpg could not be read."},
      {"done. then more", "Done. then more."},
      {"etc, and so on", "Etc, and so on."},
  };
  for (const auto& [message, sentence] : cases) EXPECT_EQ(texts::as_sentence(message), sentence) << message;
}

// Folders come before files, digit runs compare by value and letters compare without case first.
// Ties are then broken so that two different names never count as equal: fewer leading zeros first
// (img7 before img007), and File before file.
TEST(NaturalOrder, Pairs) {
  struct Case {
    std::string a;
    bool a_dir;
    std::string b;
    bool b_dir;
  };
  // Each pair: a sorts strictly before b.
  const std::vector<Case> cases = {
      {"Track 9.flac", false, "Track 10.flac", false},
      {"img7", false, "img007", false},
      {"IMG2", false, "img10", false},
      {"z", true, "a", false},
      {"file2", false, "file10", false},
      {"File", false, "file", false},
      {"a1", false, "a01", false},
      {"a", false, "ab", false},
      {"a", false, "a1", false},
      {"x9y", false, "x10a", false},
      {"Ärger", false, "ärger2", false},
      {"b", false, "Č", false},
      {"000", false, "1", false},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(natural_less(c.a, c.a_dir, c.b, c.b_dir)) << c.a << " < " << c.b;
    // The reverse must be false as well, since std::sort needs a strict order; a comparison that
    // is true both ways would break it.
    EXPECT_FALSE(natural_less(c.b, c.b_dir, c.a, c.a_dir)) << c.b << " !< " << c.a;
  }
  EXPECT_FALSE(natural_less("same", false, "same", false));
}

TEST(NaturalOrder, SortsAFolder) {
  std::vector<Entry> entries = {{"b10.txt"}, {"B2.txt"}, {"docs", {}, 0, true}, {"a.txt"}, {"Alpha", {}, 0, true},
                                {"b02.txt"}};
  std::vector<size_t> order = {0, 1, 2, 3, 4, 5};
  // Indices are sorted and the entries stay in place, so the comparison looks each name up through
  // the entry list.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entry_natural_order(entries, a, b); });
  std::vector<std::string> names;
  for (const size_t i : order) names.push_back(entries[i].name);
  const std::vector<std::string> want = {"Alpha", "docs", "a.txt", "B2.txt", "b02.txt", "b10.txt"};
  EXPECT_EQ(names, want);
}

// Of seven paths one is kept. dir/b.7z and d.zip are excluded, c.txt resolves to nothing, a.zip is
// the one to skip, e.zip was already seen, and both x parts resolve to the same first volume,
// which is taken once.
TEST(FoundArchives, SkipsExcludedSeenAndTheOneToSkip) {
  const std::vector<fs::path> paths = {"a.zip", "dir/b.7z", "c.txt", "x.part1.rar", "x.part2.rar", "d.zip", "e.zip"};
  const std::vector<fs::path> excluded = {"dir//b.7z"};
  const std::set<fs::path> excluded_set = {"d.zip"};
  std::vector<fs::path> asked;
  // Each call is recorded, so the test can also tell which paths were dropped before being
  // resolved.
  const auto resolver = [&](const fs::path& p) -> std::optional<fs::path> {
    asked.push_back(p);
    if (p.extension() == ".txt") return std::nullopt;
    if (p.filename().string().starts_with("x.part")) return fs::path("/out/x.part1.rar");
    return p;
  };
  std::set<fs::path> seen = {"/out/e.zip"};
  const auto kept = work::found_archives(paths, excluded, excluded_set, "/out", resolver, fs::path("/out/a.zip"), seen);
  EXPECT_EQ(kept, std::vector<fs::path>({"/out/x.part1.rar"}));
  // Excluded paths never reach the resolver, while the skipped and the seen archive do, because
  // those two are compared by their resolved path.
  EXPECT_EQ(asked,
            std::vector<fs::path>({"/out/a.zip", "/out/c.txt", "/out/x.part1.rar", "/out/x.part2.rar", "/out/e.zip"}));
  // The seen set is updated in place, so a later call with the same set would not return this
  // archive again.
  EXPECT_TRUE(seen.contains("/out/x.part1.rar"));
}

// True when some path of the first list is absent from the second, so extra paths in the second do
// not matter and an empty first list gives false.
TEST(AnyNewPath, ComparesByComponent) {
  EXPECT_FALSE(work::any_new_path({"a/b", "c"}, {"c", "a//b", "d"}));
  EXPECT_TRUE(work::any_new_path({"a/b", "e"}, {"a/b"}));
  EXPECT_FALSE(work::any_new_path({}, {"a"}));
}

// The shortfall includes what is kept free: 5 + 1 - 3 = 3.0 GB. When the copy would fit, as with
// 2000 of 5000 bytes, it must read 0 B and not a wrapped difference, and a reserve of zero drops
// its clause.
TEST(NoSpaceMessage, WithAndWithoutKeptFree) {
  EXPECT_EQ(no_space_message({"/tmp/k", 5'000'000'000, 3'000'000'000, 1'000'000'000}),
            "the temporary copy needs 5.0 GB free on the drive of /tmp/k, which has 3.0 GB with 1.0 GB kept free, so "
            "3.0 GB more is required. Extract selected… writes straight to the destination without a temporary copy");
  EXPECT_EQ(no_space_message({"/tmp/k", 2000, 5000, 0}),
            "the temporary copy needs 2.0 KB free on the drive of /tmp/k, which has 5.0 KB, so 0 B more is required. "
            "Extract selected… writes straight to the destination without a temporary copy");
}

}  // namespace
