// The password probe: which unit it proves the password on, how much it
// decodes, how it tells a wrong password from a failing read, and that it
// changes nothing. Real ZIPs come from `zip -P`; an I/O error is injected
// with strace into a run of this binary that only probes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/engine/extraction_run.hpp"
#include "core/engine/open.hpp"
#include "core/engine/probe.hpp"
#include "support/fake_reader.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using archive::EntryKind;

constexpr uint64_t MiB = 1048576;

// An empty optional becomes "proven", and that covers the case where there was nothing to prove.
// An error of any other type keeps its full display text, so the expectations below also pin
// context such as "opening the pass: ".
std::string outcome(const std::optional<Error>& e) {
  if (!e) return "proven";
  if (holds<WrongPassword>(*e)) return "WrongPassword";
  if (holds<PasswordNeeded>(*e)) return "PasswordNeeded";
  return "error: " + display(*e);
}

// ------------------------------------------------------------ a driver for strace

const int driver_hook = [] {
  // This lambda initialises a namespace-scope constant, so it runs before gtest starts any test.
  // Without the variable it returns 0 and the tests run as usual; with it, each path ends the
  // process in _Exit.
  const char* mode = std::getenv("KESTRUNE_PROBE_DRIVE");
  if (!mode) return 0;
  const char* password = std::getenv("KESTRUNE_PROBE_PASSWORD");
  // The result of getenv is passed on without a null check, so whoever sets the mode must set the
  // archive too. An unset password stays nullopt, which differs from an empty one.
  auto s = engine::open_for_extraction(std::getenv("KESTRUNE_PROBE_ARCHIVE"), false,
                                       password ? std::optional<std::string>(password) : std::nullopt, std::nullopt,
                                       nullptr);
  if (!s) {
    std::printf("open failed: %s\n", display(s.error()).c_str());
    std::fflush(stdout);
    // _Exit runs no destructors and need not flush stdio, hence the fflush before it. Status 2
    // marks a failed open, which the tests can tell from a probe that ran and reported an error.
    std::_Exit(2);
  }
  // Another mode, such as "open", stops after the opening. A trace of that run counts the
  // opening's reads alone.
  if (std::string(mode) == "probe") {
    std::optional<Error> e = engine::probe_password(*s);
    std::printf("%s\n", outcome(e).c_str());
    // The number goes on a line of its own so that a test can check the errno survived the layers
    // of context around it.
    if (e && os_errno(*e)) std::printf("errno %d\n", *os_errno(*e));
  }
  std::fflush(stdout);
  std::_Exit(0);
}();

// The link is resolved here, in the test process. Left to the child command, /proc/self/exe would
// name whichever program looked at it, such as strace.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// ------------------------------------------------------------ choosing the unit

TEST(SmallestEncryptedUnit, BytesFirstThenSizeThenOrder) {
  // The expected unit is given by its start, not its index, because the starts within one case all
  // differ.
  struct Case {
    std::string name;
    std::vector<archive::Unit> units;
    std::optional<uint64_t> chosen;  // start of the chosen unit
  };
  // In "sizes saturate", UINT64_MAX + 5 would wrap round to 4 and make unit 3 look the smallest;
  // held at UINT64_MAX it loses to UINT64_MAX - 1. In "the smaller", the 2-byte unit is the
  // smallest of all but is not encrypted, so the 4-byte one wins.
  const Case cases[] = {
      {"nothing encrypted", {fake::unit(1, {fake::entry("a", 5)})}, std::nullopt},
      {"equal sizes: the first",
       {fake::unit(3, {fake::entry("a", 5)}, true), fake::unit(2, {fake::entry("b", 5)}, true)},
       3},
      {"the smaller",
       {fake::unit(3, {fake::entry("a", 9)}, true), fake::unit(2, {fake::entry("b", 4)}, true),
        fake::unit(1, {fake::entry("c", 2)}, false)},
       2},
      {"an empty one only when all are empty",
       {fake::unit(3, {fake::entry("a", 0)}, true), fake::unit(2, {fake::entry("b", 7)}, true)},
       2},
      {"all empty", {fake::unit(3, {fake::entry("a", 0)}, true), fake::unit(2, {}, true)}, 3},
      {"sizes saturate",
       {fake::unit(3, {fake::entry("a", UINT64_MAX), fake::entry("b", 5)}, true),
        fake::unit(2, {fake::entry("c", UINT64_MAX - 1)}, true)},
       2},
  };
  for (const Case& c : cases) {
    const archive::UnitTable units = c.units;
    const std::optional<size_t> u = engine::smallest_encrypted_unit(units);
    if (!c.chosen) {
      EXPECT_EQ(u, std::nullopt) << c.name;
    } else {
      // This must be an ASSERT: the next line dereferences the optional, which is undefined when
      // it is empty.
      ASSERT_NE(u, std::nullopt) << c.name;
      EXPECT_EQ(units.start(*u), *c.chosen) << c.name;
    }
  }
}

// ------------------------------------------------------------ how much is decoded

TEST(ProbePassword, DecodesAtMost64MiBWithoutCheckValues) {
  auto reader = std::make_shared<fake::Reader>();
  reader->scripts["big"].length = 100 * MiB;
  reader->scripts["small"].length = 10 * MiB;
  {
    // The limit is checked twice: as the bytes the reader served, and as the number the probe
    // passed to it.
    auto s = fake::session(reader, {fake::unit(20, {fake::entry("big", 100 * MiB)}, true)});
    EXPECT_EQ(outcome(engine::probe_password(s)), "proven");
    EXPECT_EQ(reader->bytes_served.load(), 64 * MiB);
    ASSERT_EQ(reader->probed, std::vector<uint64_t>{20});
    EXPECT_EQ(reader->limits, std::vector<uint64_t>{64 * MiB});
  }
  // One reader serves all three sessions. Only the byte counter is reset; the lists of decoded
  // units and limits keep growing, so the later blocks look at their last element.
  reader->bytes_served = 0;
  {
    // The smaller unit stands second in the table, so taking the first one would show. Its 10 MiB
    // lie below the limit of 64 MiB, so nothing is cut short.
    auto s = fake::session(reader, {fake::unit(20, {fake::entry("big", 100 * MiB)}, true),
                                    fake::unit(10, {fake::entry("small", 10 * MiB)}, true)});
    EXPECT_EQ(outcome(engine::probe_password(s)), "proven");
    EXPECT_EQ(reader->bytes_served.load(), 10 * MiB) << "the smaller unit, decoded to its end";
    EXPECT_EQ(reader->decoded.back(), 10u);
  }
  reader->bytes_served = 0;
  // The probe still passes the limit of 64 MiB, yet all 100 MiB are served. With only some entries
  // carrying check values, one without them may be proven by its data alone, so stopping early
  // could miss the mismatch.
  reader->check_kind = archive::PasswordCheck::Some;
  {
    auto s = fake::session(reader, {fake::unit(20, {fake::entry("big", 100 * MiB)}, true)});
    EXPECT_EQ(outcome(engine::probe_password(s)), "proven");
    EXPECT_EQ(reader->bytes_served.load(), 100 * MiB) << "only some entries carry check values: the whole unit";
    EXPECT_EQ(reader->limits.back(), 64 * MiB);
  }
}

TEST(ProbePassword, CheckRecordsAloneWhenEveryEntryHasOne) {
  auto reader = std::make_shared<fake::Reader>();
  reader->check_kind = archive::PasswordCheck::All;
  reader->scripts["a"].length = 1000;
  auto s = fake::session(reader, {fake::unit(1, {fake::entry("a", 1000)}, true)});
  EXPECT_EQ(outcome(engine::probe_password(s)), "proven");
  // The same session is probed again with another answer from the reader. The changed verdict and
  // the count of 2 show that the first result was not remembered.
  reader->records_answer = std::unexpected(Error::of(WrongPassword{}));
  EXPECT_EQ(outcome(engine::probe_password(s)), "WrongPassword");
  EXPECT_EQ(reader->records_checked.load(), 2);
  EXPECT_EQ(reader->passes_started.load(), 0) << "nothing decoded";
  EXPECT_EQ(reader->bytes_served.load(), 0u);
}

TEST(ProbePassword, NothingEncryptedNothingDecoded) {
  auto reader = std::make_shared<fake::Reader>();
  // The unit is built without the encrypted flag, so the probe returns no error, and the empty
  // lists show that the reader was not asked to decode.
  auto s = fake::session(reader, {fake::unit(1, {fake::entry("a", 1000)})});
  EXPECT_EQ(outcome(engine::probe_password(s)), "proven");
  EXPECT_EQ(reader->passes_started.load(), 0);
  EXPECT_TRUE(reader->probed.empty());
}

TEST(ProbePassword, TheSelectionsOwnVersionIsDecoded) {
  auto reader = std::make_shared<fake::Reader>();
  auto s = fake::session(reader, {fake::unit(7, {fake::entry("b", 3)}, true)});
  // The session's table knows unit 7 with one entry, while the selection holds a fuller version
  // under the same start. Two entries must reach the reader: a decoder given only "b" would be
  // told of a unit that lacks the data of "a" before it.
  s.only.emplace();
  s.only->paths = {"b"};
  s.only->whole_units[7] = fake::unit(7, {fake::entry("a", 3), fake::entry("b", 3)}, true);
  EXPECT_EQ(outcome(engine::probe_password(s)), "proven");
  ASSERT_EQ(reader->unit_entries.size(), 1u);
  EXPECT_EQ(reader->unit_entries[0], 2u);
}

// ------------------------------------------------------------ what a failure means

TEST(ProbePassword, WrongPasswordOnlyForDecodingFailures) {
  struct Case {
    std::string name;
    Error error;
    std::string expected;
  };
  // Garbage from a wrong key shows up as a checksum mismatch or as invalid data, so both count as
  // a wrong password. Errors with an errno say nothing about the password and must come through
  // with their text unchanged.
  const Case cases[] = {
      {"checksum mismatch", Error::of(WrongChecksum{}), "WrongPassword"},
      {"a decoder's complaint", Error::io(IoKind::InvalidData, "invalid stored block lengths"), "WrongPassword"},
      {"the reader's own verdict", Error::of(WrongPassword{}), "WrongPassword"},
      {"missing password", Error::of(PasswordNeeded{}), "PasswordNeeded"},
      {"an I/O error reading the archive", Error::from_errno(EIO).context("reading the archive"),
       "error: reading the archive: Input/output error"},
      {"no memory", Error::from_errno(ENOMEM), "error: Cannot allocate memory"},
  };
  for (const Case& c : cases) {
    auto reader = std::make_shared<fake::Reader>();
    reader->scripts["a"] = fake::Script{std::nullopt, 5000, 'x', c.error, 100, nullptr};
    auto s = fake::session(reader, {fake::unit(1, {fake::entry("a", 5000)}, true)});
    const std::optional<Error> e = engine::probe_password(s);
    EXPECT_EQ(outcome(e), c.expected) << c.name;
  }
  auto reader = std::make_shared<fake::Reader>();
  // This error arises when the pass is started, before an entry is decoded. It has to be reported
  // like a failing read, not taken for a verdict on the password.
  reader->start_error = Error::from_errno(EMFILE).context("opening the pass");
  auto s = fake::session(reader, {fake::unit(1, {fake::entry("a", 5)}, true)});
  EXPECT_EQ(outcome(engine::probe_password(s)), "error: opening the pass: Too many open files");
}

// A unit that no password decodes says nothing of it, and neither does one
// whose own records disagree, damaged whatever the password: the next one
// is asked.
TEST(ProbePassword, AUnitNoPasswordDecodesIsPassedOver) {
  // The second error is a checksum fault on the outside with RecordsDisagree within, so it pins
  // that such a fault is not read as a wrong password.
  const Error passed_over[] = {
      Error::wrap(Unsupported{}, Error("'u' is compressed with PPMd (method 98), which this build does not decode")),
      Error::wrap(DamagedData{Fault::Checksum},
                  Error::wrap(RecordsDisagree{}, Error("its local header records another CRC-32 than the central "
                                                       "directory"))),
  };
  struct Case {
    std::string name;
    std::optional<Error> next;  // the error of the next smallest unit, if it has one
    // A nullopt in next could mean a unit that decodes or no unit at all; this flag separates the
    // two.
    bool with_next;
    std::string expected;
  };
  const Case cases[] = {
      {"the next one decodes", std::nullopt, true, "proven"},
      {"the next one fails its check", Error::of(WrongChecksum{}), true, "WrongPassword"},
      {"the next one needs the password", Error::of(PasswordNeeded{}), true, "PasswordNeeded"},
      {"no other: nothing to prove", std::nullopt, false, "proven"},
  };
  for (const Error& first : passed_over) {
    SCOPED_TRACE(display(first));
    for (const Case& c : cases) {
      auto reader = std::make_shared<fake::Reader>();
      reader->scripts["u"] = fake::Script{std::nullopt, 10, 'x', first, 0, nullptr};
      reader->scripts["a"] = fake::Script{std::nullopt, 5000, 'x', c.next, 100, nullptr};
      // "u" has 10 bytes and "a" has 5000, so "u" is asked first. The expected order {2, 1}
      // depends on that.
      std::vector<archive::Unit> units{fake::unit(2, {fake::entry("u", 10)}, true)};
      if (c.with_next) units.push_back(fake::unit(1, {fake::entry("a", 5000)}, true));
      auto s = fake::session(reader, units);
      EXPECT_EQ(outcome(engine::probe_password(s)), c.expected) << c.name;
      const std::vector<uint64_t> decoded = c.with_next ? std::vector<uint64_t>{2, 1} : std::vector<uint64_t>{2};
      EXPECT_EQ(reader->decoded, decoded) << c.name;
    }
  }
}

// ------------------------------------------------------------ real archives

struct Zipped {
  // dir must stay declared before zip, whose initialiser reads it.
  TempDir dir;
  fs::path zip = dir / "secret.zip";
  std::string before;
  // A directory iterator gives no fixed order, so the paths are sorted before two listings are
  // compared.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Returns null when zip fails, so callers assert on the pointer before using it.
std::unique_ptr<Zipped> make_encrypted_zip() {
  auto z = std::make_unique<Zipped>();
  fs::create_directories(z->dir / "src");
  write_file(z->dir / "src/small.txt", "tiny secret\n");
  std::string big;
  // 20000 lines make this file far larger than the 12 bytes of small.txt, so the choice of the
  // smallest unit is clear.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " of the larger file\n";
  write_file(z->dir / "src/large.txt", big);
  Ran r = run("cd " + sh_quote((z->dir / "src").string()) + " && zip -q -P secret " + sh_quote(z->zip.string()) +
              " small.txt large.txt");
  if (r.status != 0) return nullptr;
  fs::remove_all(z->dir / "src");
  z->before = read_file(z->zip);
  return z;
}

TEST(ProbePasswordZip, ProvesTheRightPasswordAndRefusesAWrongOneChangingNothing) {
  NEED_TOOLS("zip");
  auto z = make_encrypted_zip();
  ASSERT_TRUE(z);
  const auto listed = z->listing();
  // "Secret" differs from the right password only in the case of one letter. The nullopt case is a
  // missing password, not an empty one.
  struct Case {
    std::optional<std::string> password;
    std::string expected;
  };
  for (const Case& c : {Case{"secret", "proven"}, Case{"wrong", "WrongPassword"}, Case{"Secret", "WrongPassword"},
                        Case{std::nullopt, "PasswordNeeded"}}) {
    auto s = engine::open_for_extraction(z->zip, true, c.password, std::nullopt, nullptr);
    if (!s) {
      // A reader may refuse a missing password while opening.
      EXPECT_EQ(c.expected, "PasswordNeeded");
      EXPECT_TRUE(holds<PasswordNeeded>(s.error())) << display(s.error());
      continue;
    }
    EXPECT_EQ(outcome(engine::probe_password(*s)), c.expected) << c.password.value_or("(none)");
  }
  // The bytes catch a change made within the archive; the listing catches a file left beside it.
  EXPECT_EQ(read_file(z->zip), z->before);
  EXPECT_EQ(z->listing(), listed) << "nothing written";
}

TEST(ProbePasswordZip, AnInjectedReadErrorIsNotAWrongPassword) {
  NEED_TOOLS("zip", "strace");
  auto z = make_encrypted_zip();
  ASSERT_TRUE(z);
  const std::string env =
      "env KESTRUNE_PROBE_ARCHIVE=" + sh_quote(z->zip.string()) + " KESTRUNE_PROBE_PASSWORD=secret ";
  // How many reads of the archive opening takes: the probe's reads come after.
  const fs::path log = z->dir.path().parent_path() / (z->dir.path().filename().string() + ".log");
  // -P keeps only calls on the archive and the filter only pread64, so each line of the log stands
  // for one read.
  Ran opened = run("strace -f -qq -o " + sh_quote(log.string()) + " -e trace=pread64 -P " + sh_quote(z->zip.string()) +
                   " " + env + "KESTRUNE_PROBE_DRIVE=open " + sh_quote(self_exe()));
  ASSERT_EQ(opened.status, 0) << opened.output;
  size_t reads = 0;
  for (char ch : read_file(log))
    if (ch == '\n') ++reads;
  fs::remove(log);
  // With no read seen, the position computed below would not separate the opening from the probe.
  ASSERT_GT(reads, 0u);
  // A control run: the same driver proves the password when nothing is injected, so the failure
  // below comes from the injection.
  Ran clean = run(env + "KESTRUNE_PROBE_DRIVE=probe " + sh_quote(self_exe()));
  EXPECT_EQ(clean.output, "proven\n");
  // "when=N+" fails the N-th matching call and each one after it. If opening took 12 reads, 13+
  // lets the opening through and fails the probe from its first read.
  Ran injected =
      run("strace -f -qq -o /dev/null -e trace=pread64 -e inject=pread64:error=EIO:when=" + std::to_string(reads + 1) +
          "+ -P " + sh_quote(z->zip.string()) + " " + env + "KESTRUNE_PROBE_DRIVE=probe " + sh_quote(self_exe()));
  // The driver exits with 2 when opening fails, so status 0 shows that the error was met in the
  // probe.
  ASSERT_EQ(injected.status, 0) << injected.output;
  EXPECT_EQ(injected.output.find("WrongPassword"), std::string::npos) << injected.output;
  EXPECT_NE(injected.output.find("Input/output error"), std::string::npos) << injected.output;
  EXPECT_NE(injected.output.find("errno 5"), std::string::npos) << injected.output;
  EXPECT_EQ(read_file(z->zip), z->before);
}

}  // namespace
