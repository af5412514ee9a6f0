// Archives the desktop program's tests share, made with outside tools.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace testing_support {

// A zip holding `names` (UTF-8 here) with their names in cp866 and no
// UTF-8 flag: the raw bytes an old DOS or Windows zipper wrote.
inline bool make_cp866_zip(const std::filesystem::path& zip,
                           const std::vector<std::string>& names = {"Привет.txt", "Да/Мир.txt"}) {
  std::string args = sh_quote(zip.string());
  for (const std::string& n : names) args += " " + sh_quote(n);
  const auto made = run(
      "python3 -c \"import sys, zipfile\n"
      "names = sys.argv[2:]\n"
      "holders = [chr(65 + i) * len(n.encode('cp866')) for i, n in enumerate(names)]\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    [z.writestr(h, 'x') for h in holders]\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "for h, n in zip(holders, names):\n"
      "    data = data.replace(h.encode(), n.encode('cp866'), 2)\n"
      "open(sys.argv[1], 'wb').write(data)\" " +
      args);
  return made.status == 0;
}

}  // namespace testing_support
