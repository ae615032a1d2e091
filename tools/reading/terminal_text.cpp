/*
 * Makes text fit for a terminal in two steps: conversion to UTF-8 where wanted, then caret
 * notation over the result, so control characters are judged in the bytes that will be shown.
 */
#include "tools/reading/terminal_text.h"

#include "platform/text_converter.h"

namespace tq {
namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string CaretControls(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The LF is copied on the next turn; a CR ending the text has none and becomes ^M.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (!IsControl(c) || c == '\t' || c == '\n') {
      shown.push_back(static_cast<char>(c));
      continue;
    }
    shown.push_back('^');
    // ESC, 0x1B, becomes 0x5B, which is '['.
    shown.push_back(c == 0x7F ? '?' : static_cast<char>(c ^ 0x40));
  }
  return shown;
}

std::string TextForTerminal(std::string_view sjis, bool utf8) {
  if (!utf8) return CaretControls(sjis);
  TextConverter converter(TextConverter::Direction::kCp932ToUtf8);
  std::string converted;
  converter.Convert(sjis.data(), sjis.size(), converted);
  converter.Flush(converted);
  return CaretControls(converted);
}

}  // namespace tq
