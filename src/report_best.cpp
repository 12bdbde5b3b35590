/*
 * Keeps a running ranking of expressions by Sharpe and prints it as an aligned table. Each row
 * first updates its expression's group, which collects variants and the Sharpe range, and only a
 * new best Sharpe then touches the short ranked list. The list holds cells already formatted, so
 * rows need not outlive the call that adds them. Row order matters, because ties go to the earlier
 * record.
 */
#include "report_best.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>

#include "console.h"
#include "format.h"

using PM = PerformanceMetrics;

namespace {

// FNV-1a, 64 bits: the second half of an expression's key.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (char c : s) {
    // Without the cast, a byte above 127 would be sign-extended where char is signed and would
    // disturb the high bits of the hash.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

void BestAlphas::Add(const ReportRow& r) {
  // With n of 0 the list stays empty, and the call to back() below must not be reached.
  if (n_ == 0) return;
  const std::string& e = r.record.Expression;
  const Key key{std::hash<std::string_view>{}(e), Fnv1a(e)};
  // The size is taken before the insertion, so new texts are numbered 0, 1, 2 and so on; a text
  // already known yields its earlier number.
  const uint32_t settings =
      settingsIndex_.emplace(r.settings, static_cast<uint32_t>(settingsIndex_.size())).first->second;
  auto [at, fresh] = groups_.try_emplace(key);
  Group& g = at->second;
  if (fresh) {
    g.settings = settings;
  } else if (settings != g.settings) {
    if (!g.more) g.more = std::make_unique<std::vector<uint32_t>>();
    // The list stays sorted and free of duplicates, and the group's first settings are kept
    // outside it. Settings arriving as 3, 1, 3, 2 leave 3 as the first and {1, 2} in the list, so
    // 3 variants.
    auto place = std::lower_bound(g.more->begin(), g.more->end(), settings);
    if (place == g.more->end() || *place != settings) g.more->insert(place, settings);
  }

  auto s = r.FigureValue(&PM::SharpeRatio);
  // Comes after the settings were noted, so a record without a usable Sharpe still counts as a
  // variant. NaN must not get further, as it would break the ordering of the list.
  if (!s || !std::isfinite(*s)) return;
  const bool better = !g.hasSharpe || *s > g.best;
  if (!g.hasSharpe) {
    g.hasSharpe = true;
    g.min = g.max = *s;
  }
  g.min = std::min(g.min, *s);
  g.max = std::max(g.max, *s);
  if (!better) return;
  g.best = *s;
  // The expression's place among the best goes to its new best record.
  auto old = std::find_if(best_.begin(), best_.end(), [&](const Entry& b) { return b.key == key; });
  // The old entry goes before the size test, which frees a place, so an expression already listed
  // is not turned away by a full list.
  if (old != best_.end()) best_.erase(old);
  if (best_.size() == n_ && !(*s > best_.back().sharpe)) return;
  auto fig = [&](std::optional<double> PM::*f) {
    auto v = r.FigureValue(f);
    return v ? FormatFixed(*v, 4) : std::string("—");
  };
  // Expressions are cut to 48 columns.
  Entry entry{key,
              *s,
              {fig(&PM::SharpeRatio), fig(&PM::Fitness), fig(&PM::Turnover),
               fig(&PM::AnnualReturn), r.record.AlphaID,
               DisplayWidth(e) <= 48 ? e : CutToWidth(e, 45) + "..."}};
  // The list runs downward, hence the reversed comparison, and the place found is after equal
  // values: into 2.0, 1.5, 1.5, 1.0 a new 1.5 goes at index 3.
  auto place = std::upper_bound(best_.begin(), best_.end(), *s,
                                [](double v, const Entry& b) { return v > b.sharpe; });
  best_.insert(place, std::move(entry));
  if (best_.size() > n_) best_.pop_back();
}

namespace {

// A cell on one row of the table: a line feed in a text (an alpha ID or an
// expression read from a file) shown as \n, as the console shows the other
// controls, so that no cell starts a line of its own.
std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string BestAlphas::Table() const {
  if (best_.empty()) return Say(lang_, Msg::kBestNone) + "\n";
  std::vector<std::vector<std::string>> table = {
      {"#", Say(lang_, Msg::kBestSharpe), Say(lang_, Msg::kBestFitness),
       Say(lang_, Msg::kBestTurnover), Say(lang_, Msg::kBestReturn), Say(lang_, Msg::kBestVariants),
       Say(lang_, Msg::kBestSharpeRange), "Alpha ID", Say(lang_, Msg::kBestExpression)}};
  for (size_t k = 0; k < best_.size(); ++k) {
    const std::vector<std::string>& c = best_[k].cells;
    // Read from the group at this point because later records can change the variants and the
    // range without renewing the entry. Groups are not erased, so the key is there.
    const Group& g = groups_.at(best_[k].key);
    table.push_back({std::to_string(k + 1), c[0], c[1], c[2], c[3], std::to_string(g.Variants()),
                     FormatFixed(g.min, 4) + " ~ " + FormatFixed(g.max, 4), OneLine(c[4]),
                     OneLine(c[5])});
  }
  std::vector<int> widths(table[0].size(), 0);
  for (const auto& row : table) {
    // Measured in display columns rather than bytes, since "—" and Chinese headings take more
    // bytes than columns.
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  }
  std::string out;
  for (const auto& row : table) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      int pad = widths[c] - DisplayWidth(row[c]);
      bool right = c >= 1 && c <= 6;  // the figures
      if (c > 0) line += "  ";
      if (right) line += std::string(static_cast<size_t>(pad), ' ');
      line += row[c];
      // The last column is left unpadded, so lines do not end in filler blanks.
      if (!right && c + 1 < row.size()) line += std::string(static_cast<size_t>(pad), ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string BestBySharpe(const std::vector<ReportRow>& rows, size_t n, Language lang) {
  BestAlphas best(n, lang);
  for (const ReportRow& r : rows) best.Add(r);
  return best.Table();
}
