// The text of the batch's status line (pure): its fields, each whole or not
// at all.
#ifndef TAVRIN_STATUS_LINE_H_
#define TAVRIN_STATUS_LINE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "messages.h"

struct StatusFields {
  size_t done = 0, total = 0, succeeded = 0, failed = 0;
  double elapsed = 0;     // seconds since the batch began
  bool estimate = false;  // whether `remaining` is known
  double remaining = 0;   // seconds, estimated
  struct Wait {
    bool betweenEntries = false;  // the pause before the next entry
    size_t entry = 0;             // otherwise: the entry waiting (from 0)
    double left = 0;              // seconds
  };
  std::vector<Wait> waits;  // in the order shown; those over are left out
  bool parallel = false;    // entries' waits are marked with their number
};

// A duration as the status line shows it: m:ss, or h:mm:ss.
std::string StatusClock(double seconds);

// The fields "进度 d/n", "成功 s", "失败 f", "已用 t", "预计剩余 t", and one
// per wait ("下一个 等待 t", "[k] 等待 t" in parallel mode, "等待 t"),
// joined by " · " (in English "done d/n", "succeeded s", "failed f",
// "elapsed t", "left about t", "next waiting t", "waiting t"). Fields are dropped whole from the
// right until the text takes at most `columns` display columns (CJK characters take two); "" when
// not even the first fits.
std::string StatusLine(const StatusFields& fields, int columns, Language lang = Language::kZh);

#endif  // TAVRIN_STATUS_LINE_H_
