#include "signing/pem_blocks.h"

#include <string>

namespace orvel::signing {

Result<std::vector<std::string_view>> pem_blocks(std::string_view text, std::string_view label) {
  const std::string begin_line = "-----BEGIN " + std::string(label) + "-----";
  const std::string end_line = "-----END " + std::string(label) + "-----";
  std::vector<std::string_view> blocks;
  std::size_t from = 0;
  for (;;) {
    const std::size_t begin = text.find(begin_line, from);
    if (begin == std::string_view::npos) return blocks;
    const std::size_t end = text.find(end_line, begin);
    const std::size_t next_begin = text.find(begin_line, begin + begin_line.size());
    if (end == std::string_view::npos || next_begin < end) {
      return fail(ErrorKind::InvalidInput, "\"" + begin_line + "\" block " + std::to_string(blocks.size() + 1) +
                                               " has no \"" + end_line + "\" line");
    }
    from = end + end_line.size();
    blocks.push_back(text.substr(begin, from - begin));
  }
}

}  // namespace orvel::signing
