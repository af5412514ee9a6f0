/*
 * Finds what an item carries that the ZIP would lose, and turns it either into one refusal text or
 * into counts by kind. Extended attribute names are listed first and sorted into groups; regular
 * files and folders are then opened to read their chattr flags. Both helpers return an errno on
 * failure and treat a file system without support as having nothing to report. The findings are
 * gathered in one list, and `drop` decides at the end whether they are counted or worded.
 */
#include "core/pack/metadata.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/text.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::pack {

namespace {

// These texts serve as keys of the caller's `dropped` map, and the first two also as wording in
// the refusal. Changing one changes both.
constexpr std::string_view ACL = "an access control list";
constexpr std::string_view CAPABILITIES = "file capabilities";
constexpr std::string_view OTHER_ATTRIBUTES = "other extended attributes";
constexpr std::string_view FLAGS = "file flags (chattr)";
constexpr std::string_view UNREADABLE = "attributes that could not be read";

struct FlagLetter {
  unsigned long bit;
  char letter;
};
// Letters come out in table order. A flag bit that is not listed gives no letter and so never
// causes a refusal.
constexpr FlagLetter FLAG_LETTERS[] = {
    {0x1, 's'},     {0x2, 'u'},     {0x4, 'c'},      {0x8, 'S'},      {0x10, 'i'},     {0x20, 'a'},       {0x40, 'd'},
    {0x80, 'A'},    {0x400, 'm'},   {0x4000, 'j'},   {0x10000, 'D'},  {0x20000, 'T'},  {0x800000, 'C'},   {0x20000000, 'P'},
};

// The attribute names of the item itself (a final link not followed); an
// errno when they cannot be listed. No support means no names.
std::expected<std::vector<std::string>, int> attribute_names(const fs::path& path) {
  for (;;) {
    // With a null buffer the call only reports the space needed; the second call fetches the
    // names. The list can grow in between, which fails with ERANGE and starts the loop again with
    // a fresh size.
    const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == EPERM || errno == ENOTSUP) return std::vector<std::string>{};
      return std::unexpected(errno);
    }
    std::vector<char> buf(static_cast<size_t>(size));
    // A size of 0 must not reach the second call, since that would be another size query rather
    // than a read.
    const ssize_t got = size == 0 ? 0 : ::llistxattr(path.c_str(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // grew between the two calls
      if (errno == EPERM || errno == ENOTSUP) return std::vector<std::string>{};
      return std::unexpected(errno);
    }
    std::vector<std::string> names;
    // The names lie back to back, each ended by a zero byte. For "user.a" and "user.b", `got` is
    // 14: the first starts at 0, the second at 7, and `i` ends at 14. `strnlen` keeps the scan
    // inside the bytes received.
    for (size_t i = 0; i < static_cast<size_t>(got);) {
      const size_t n = ::strnlen(buf.data() + i, static_cast<size_t>(got) - i);
      names.emplace_back(buf.data() + i, n);
      i += n + 1;
    }
    return names;
  }
}

// The chattr letters set on a file or folder; an errno when they cannot be read.
std::expected<std::string, int> flag_letters(const fs::path& path) {
  // O_NOFOLLOW makes a final link fail instead of reporting its target's flags, and O_NONBLOCK
  // keeps the open from waiting should the path have become a FIFO.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  // The kernel stores an int for this request, although the macro is defined with a long.
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    if (errno == ENOTSUP || errno == ENOTTY || errno == EINVAL || errno == ENOSYS) return std::string();
    return std::unexpected(errno);
  }
  std::string letters;
  // The flags pass through `unsigned int` so that a set top bit is not sign-extended into the
  // wider type. Flags 0x30 match 0x10 and 0x20 and give "ia".
  for (const FlagLetter& f : FLAG_LETTERS)
    if (static_cast<unsigned long>(static_cast<unsigned int>(flags)) & f.bit) letters += f.letter;
  return letters;
}

}  // namespace

std::optional<std::string> unkeepable_metadata(const fs::path& path, uint32_t mode, bool drop,
                                               std::map<std::string, uint64_t>& dropped, bool* unreadable) {
  auto refuse_unreadable = [&](int err) -> std::optional<std::string> {
    if (drop) {
      ++dropped[std::string(UNREADABLE)];
      return std::nullopt;
    }
    return text::format("its attributes cannot be read: {}", Error::from_errno(err).message());
  };
  auto names = attribute_names(path);
  if (!names) return refuse_unreadable(names.error());

  // (description, kind), in the order the refusal names them.
  std::vector<std::pair<std::string, std::string_view>> found;
  bool acl = false, capabilities = false;
  std::vector<std::string> other;
  for (const std::string& n : *names) {
    // An SELinux label alone neither refuses the item nor counts as a loss.
    if (n == "security.selinux") continue;
    if (n.starts_with("system.posix_acl_")) acl = true;
    else if (n == "security.capability") capabilities = true;
    else other.push_back(n);
  }
  if (acl) found.emplace_back(ACL, ACL);
  if (capabilities) found.emplace_back(CAPABILITIES, CAPABILITIES);
  if (!other.empty()) {
    // Names at most two attributes and counts the rest: five of them read as "a, b and 3 more".
    std::string shown = other[0];
    if (other.size() >= 2) shown += ", " + other[1];
    const std::string tail = other.size() >= 3 ? text::format(" and {} more", other.size() - 2) : std::string();
    found.emplace_back(text::format("extended attributes ({}{})", shown, tail), OTHER_ATTRIBUTES);
  }
  // Other kinds, such as links, FIFOs and devices, are not opened; only their extended attributes
  // are examined.
  if (S_ISREG(mode) || S_ISDIR(mode)) {
    auto letters = flag_letters(path);
    // Tested before `drop`, so such a file is neither refused nor counted, whatever attributes
    // were found. A folder, or a caller that passed no pointer, goes on to the general refusal
    // below. The flag is only ever set to true, so the caller has to initialise it.
    if (!letters && letters.error() == EACCES && S_ISREG(mode) && unreadable) {
      *unreadable = true;
      return std::nullopt;
    }
    if (!letters) return refuse_unreadable(letters.error());
    if (!letters->empty()) found.emplace_back(text::format("file flags set with chattr ({})", *letters), FLAGS);
  }
  if (found.empty()) return std::nullopt;
  if (drop) {
    // Counts items rather than attributes: a file with three other attributes adds 1 to that kind.
    for (const auto& [description, kind] : found) ++dropped[std::string(kind)];
    return std::nullopt;
  }
  std::string all;
  for (const auto& [description, kind] : found) {
    if (!all.empty()) all += ", ";
    all += description;
  }
  return text::format("it has {}, which a ZIP made by pack does not hold; --drop-metadata packs it without", all);
}

}  // namespace kestrune::pack
