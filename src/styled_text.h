// Text with parts marked for colour: a console on a terminal that takes
// colour shows them so (console.h); everywhere else the text alone is
// written. A value; pure.
#ifndef TAVRIN_STYLED_TEXT_H_
#define TAVRIN_STYLED_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum class Colour { kGreen, kRed };

struct StyledText {
  // Bytes [begin, end) of `text`, shown in `colour`.
  struct Span {
    size_t begin = 0;
    size_t end = 0;
    Colour colour = Colour::kGreen;
  };
  std::string text;
  std::vector<Span> spans;  // in order, never overlapping

  StyledText& Plain(std::string_view s) {
    text += s;
    return *this;
  }
  StyledText& In(Colour colour, std::string_view s) {
    if (!s.empty()) spans.push_back({text.size(), text.size() + s.size(), colour});
    text += s;
    return *this;
  }
  StyledText& Add(const StyledText& other) {
    for (Span s : other.spans) spans.push_back({s.begin + text.size(), s.end + text.size(), s.colour});
    text += other.text;
    return *this;
  }
};

#endif  // TAVRIN_STYLED_TEXT_H_
