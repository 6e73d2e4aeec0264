// Tar archives as tests need them: any entry name, also ones tar itself would refuse or rewrite
// ("../x", "..\x", "/x"), each a regular file with mode 0644.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wdl::testing {

// A ustar archive of the files, in order: (entry name, content). Names are below 100 bytes.
inline std::string ustarArchive(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string tar;
  for (const auto& [name, content] : files) {
    std::string header(512, '\0');
    header.replace(0, name.size() < 100 ? name.size() : 99, name);
    auto octal = [&header](size_t at, size_t width, unsigned long long value) {
      std::string digits(width - 1, '0');
      for (size_t i = width - 1; i-- > 0; value /= 8) digits[i] = char('0' + value % 8);
      header.replace(at, width - 1, digits);
    };
    octal(100, 8, 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, content.size());
    octal(136, 12, 0);
    header[156] = '0';
    header.replace(257, 6, std::string("ustar\0", 6));
    header.replace(263, 2, "00");
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    octal(148, 7, sum);
    tar += header + content + std::string((512 - content.size() % 512) % 512, '\0');
  }
  return tar + std::string(1024, '\0');
}

}  // namespace wdl::testing
