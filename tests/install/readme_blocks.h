// The README's own lines for the tests that follow its setup: the code
// blocks of its section "Setting up real machines", and text replaced in
// them where a test may not do as written (sudo, fixed places).
#ifndef TQ_TESTS_INSTALL_README_BLOCKS_H_
#define TQ_TESTS_INSTALL_README_BLOCKS_H_

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tq::harness {

inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The code blocks of the README's section on real machines, each without
// the indent of its list item (7 blanks), in their order.
inline std::vector<std::string> SetupBlocks(std::string& error) {
  std::ifstream in(std::string(TQ_SOURCE_DIR) + "/README.md");
  std::string line;
  bool inside = false;
  std::vector<std::string> blocks;
  std::string block;
  while (std::getline(in, line)) {
    if (line.rfind("## Setting up real machines", 0) == 0) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("## ", 0) == 0 || line.rfind("### ", 0) == 0) break;
    if (line.rfind("       ", 0) == 0) {
      block += line.substr(7) + "\n";
    } else if (!block.empty()) {
      blocks.push_back(block);
      block.clear();
    }
  }
  if (!block.empty()) blocks.push_back(block);
  if (!inside) error = "README.md has no section \"Setting up real machines\"";
  return blocks;
}

// The block that starts with `start`; empty (and a failure) when none does.
inline std::string Block(const std::vector<std::string>& blocks, const std::string& start) {
  for (const std::string& b : blocks) {
    if (b.rfind(start, 0) == 0) return b;
  }
  ADD_FAILURE() << "the README's setup has no step that starts with \"" << start << "\"";
  return "";
}

}  // namespace tq::harness

#endif  // TQ_TESTS_INSTALL_README_BLOCKS_H_
