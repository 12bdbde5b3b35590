// The regular text view over a string stream, for the tests that read what
// a client or a run shows: its lines (standard output's and standard
// error's alike unless `errors` is given) go to `out`.
#ifndef TAVRIN_TESTS_TEXT_TO_H_
#define TAVRIN_TESTS_TEXT_TO_H_

#include <ostream>

#include "console.h"
#include "text_view.h"

namespace text_to_internal {
struct Consoles {
  Consoles(std::ostream& out, std::ostream& errors, Env* env)
      : stdout_(out, Console::Terminal(), env), stderr_(errors, Console::Terminal(), env) {}
  Console stdout_, stderr_;
};
}  // namespace text_to_internal

class TextTo : private text_to_internal::Consoles, public TextView {
 public:
  explicit TextTo(std::ostream& out, Env* env = Env::Default()) : TextTo(out, out, env) {}
  TextTo(std::ostream& out, std::ostream& errors, Env* env = Env::Default(),
         Language lang = Language::kZh)
      : Consoles(out, errors, env), TextView(&stdout_, &stderr_, lang) {}
};

#endif  // TAVRIN_TESTS_TEXT_TO_H_
