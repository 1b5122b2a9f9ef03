// DisplayRecord: one column of a command's table and the operations that
// size it and format its cells.
// Input:  a column's default title, its catalog set and number, its width:
//         above 0 the column is exactly that wide (longer text is cut),
//         below 0 at least the magnitude wide (text never cut), 0 the text
//         unchanged.
// Action: resize_disp_rec widens a column to a text (keeping the sign);
//         print_with_width formats a cell; print_separator repeats the
//         separator text to the column's width.
// Caveat: widths change as a listing runs and stay changed.
#pragma once

#include <string>
#include <string_view>

struct DISPLAY_RECORD {
  const char* title = nullptr;
  int title_set_number = 0;
  int title_msg_number = 0;
  int width = 0;
};

void set_disp_rec(DISPLAY_RECORD& record, const char* title, int set, int number, int width);
void resize_disp_rec(DISPLAY_RECORD& record, const std::string& text);
// Sets `buffer` to the text in the column (left-adjusted when right is 0).
void print_with_width(std::string& buffer, const DISPLAY_RECORD& record, const std::string& text, int right);
// The same cell appended to `line`.
void append_with_width(std::string& line, const DISPLAY_RECORD& record, std::string_view text, int right);
void print_separator(std::string& buffer, const DISPLAY_RECORD& record, const std::string& text);
// The text itself when shorter than n characters, else its first n (at most
// 4095) characters.
std::string trunc_string(const std::string& text, int n);
