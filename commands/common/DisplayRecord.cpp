// DisplayRecord: one column of a command's table.
#include "commands/common/DisplayRecord.h"

#include <cstdlib>

void set_disp_rec(DISPLAY_RECORD& record, const char* title, int set, int number, int width) {
  // Keeps the pointer without copying, so the title text must outlive the record.
  record.title = title;
  record.title_set_number = set;
  record.title_msg_number = number;
  record.width = width;
}

void resize_disp_rec(DISPLAY_RECORD& record, const std::string& text) {
  // The sign is the column's mode and is put back at the end: with a 12-character text, -8 becomes
  // -12 and 8 becomes 12. A width of 0 turns positive, so the column then pads and cuts.
  int magnitude = std::abs(record.width);
  int len = static_cast<int>(text.size());
  if (len > magnitude) magnitude = len;
  record.width = record.width < 0 ? -magnitude : magnitude;
}

void append_with_width(std::string& line, const DISPLAY_RECORD& record, std::string_view text, int right) {
  const int w = record.width;
  if (w == 0) {
    line += text;
    return;
  }
  const size_t magnitude = static_cast<size_t>(std::abs(w));
  // With "abcdefg", width 5 leaves "abcde", while -5 keeps all seven characters and adds no
  // padding.
  if (w > 0 && text.size() > magnitude) text = text.substr(0, magnitude);
  const size_t pad = text.size() < magnitude ? magnitude - text.size() : 0;
  if (right) line.append(pad, ' ');
  line += text;
  if (!right) line.append(pad, ' ');
}

void print_with_width(std::string& buffer, const DISPLAY_RECORD& record, const std::string& text, int right) {
  // Clearing comes before text is read, so text must not be the same string as buffer.
  buffer.clear();
  append_with_width(buffer, record, text, right);
}

void print_separator(std::string& buffer, const DISPLAY_RECORD& record, const std::string& text) {
  int n = std::abs(record.width);
  // A column of width 0 still gets one copy of the separator.
  if (n < 1) n = 1;
  buffer.clear();
  buffer.reserve(text.size() * static_cast<size_t>(n));
  // The width counts copies, not characters: a two-character separator at width 4 gives 8
  // characters.
  for (int i = 0; i < n; ++i) buffer += text;
}

std::string trunc_string(const std::string& text, int n) {
  if (static_cast<int>(text.size()) < n) return text;
  // The cap applies just to texts that reach n: with n at 5000, a text of 4500 characters has
  // already been returned whole, while one of 6000 is cut to 4095.
  if (n > 4095) n = 4095;
  if (n < 0) n = 0;
  return text.substr(0, static_cast<size_t>(n));
}
