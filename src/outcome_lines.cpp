/*
 * Turns finished records into marked console text, one record at a time or as a closing summary.
 * Both forms take success from the same test on State and the time from the same helper, so a
 * record reads alike in either place. Nothing is printed here: the caller gets a StyledText whose
 * coloured parts are marked. Chinese output shows the stored time text, while English builds its
 * own from the seconds.
 */
#include "outcome_lines.h"

#include <cstdint>

#include "format.h"

const char kSeparator[] = "============================================";

bool IsSuccess(const SimulationResult& r) { return r.State == "success"; }

std::string DurationText(double seconds, Language lang) {
  if (lang == Language::kZh) return formatTime(seconds);
  // As formatTime: too large for whole minutes in 64 bits (and NaN), seconds.
  if (seconds < 60 || !(seconds / 60 < 9.2e18)) {
    return Say(lang, Msg::kSeconds, {FormatFixed(seconds, 2)});
  }
  // For 125.5 s the quotient 2.09 is cut to 2 minutes and 125.5 - 120 leaves 5.50 s. The limit
  // tested above keeps the quotient within int64_t, as a cast from beyond it would be undefined.
  int64_t minutes = static_cast<int64_t>(seconds / 60);
  double remainingSeconds = seconds - static_cast<double>(minutes) * 60;
  return Say(lang, Msg::kMinutesSeconds,
             {std::to_string(minutes), FormatFixed(remainingSeconds, 2)});
}

std::string ShownTime(const SimulationResult& r, Language lang) {
  if (lang == Language::kZh) return r.FormattedTime;
  // Told by the stored text, since the TimeCost of 0 in such a record would otherwise come out as
  // a measured time with two decimals.
  if (r.FormattedTime == "0秒") return Say(lang, Msg::kSeconds, {"0"});
  return DurationText(r.TimeCost, lang);
}

StyledText ResultLines(const SimulationResult& r, Language lang) {
  StyledText out;
  const std::string time = ShownTime(r, lang);
  if (!IsSuccess(r)) {
    // The line break is added as plain text, which keeps it outside the red part.
    out.In(Colour::kRed, Say(lang, Msg::kOutcomeFailed, {r.Expression})).Plain("\n");
    out.Plain("  ")
        .In(Colour::kRed, Say(lang, Msg::kOutcomeFailedDetail, {time, r.Message}))
        .Plain("\n");
    return out;
  }
  out.In(Colour::kGreen, "✓").Plain(Say(lang, Msg::kOutcomeSucceeded, {r.Expression}));
  out.Plain(Say(lang, Msg::kOutcomeSucceededDetail, {time, r.AlphaID}));
  if (r.Metrics) {
    out.Plain(Say(lang, Msg::kKeyFigures));
    // Each figure is tested by itself, because a record can have figures and still lack this one.
    if (r.Metrics->SharpeRatio) {
      out.Plain(Say(lang, Msg::kKeySharpe, {FormatFixed(*r.Metrics->SharpeRatio, 4)}));
    }
    if (r.Metrics->AnnualReturn) {
      out.Plain(Say(lang, Msg::kKeyReturn, {FormatFixed(*r.Metrics->AnnualReturn, 4)}));
    }
  }
  return out;
}

StyledText SummaryLines(const std::vector<SimulationResult>& results, double totalTime,
                        Language lang) {
  StyledText out;
  out.Plain("\n").Plain(kSeparator).Plain("\n");
  out.Plain(Say(lang, Msg::kSummaryTitle));
  out.Plain(kSeparator).Plain("\n");
  size_t success = 0;
  // Counted ahead of the entries because the totals are shown first. Whatever is not a success
  // counts as failed, so the two counts add up to the number of records.
  for (const SimulationResult& r : results) success += IsSuccess(r) ? 1 : 0;
  out.Plain(Say(lang, Msg::kSummaryCount, {std::to_string(results.size())}));
  out.Plain(Say(lang, Msg::kSummarySucceeded, {std::to_string(success)}));
  out.Plain(Say(lang, Msg::kSummaryFailed, {std::to_string(results.size() - success)}));
  out.Plain(Say(lang, Msg::kSummaryTime, {DurationText(totalTime, lang)}));
  out.Plain(kSeparator).Plain("\n");
  for (size_t i = 0; i < results.size(); ++i) {
    const SimulationResult& r = results[i];
    out.Plain(std::to_string(i + 1) + ". ");
    if (IsSuccess(r)) {
      out.In(Colour::kGreen, "✓").Plain(" " + r.Expression + "\n");
    } else {
      out.In(Colour::kRed, "✗ " + r.Expression).Plain("\n");
    }
    // Shown as stored: a record read back with some third text as its State shows that text here,
    // though it was counted as failed above.
    out.Plain(Say(lang, Msg::kSummaryStatus, {r.State}));
    out.Plain(Say(lang, Msg::kSummaryEntryTime, {ShownTime(r, lang)}));
    out.Plain("   Alpha ID: " + r.AlphaID + "\n");
    if (!IsSuccess(r)) {
      out.Plain("   ").In(Colour::kRed, Say(lang, Msg::kSummaryReason, {r.Message})).Plain("\n");
    }
    out.Plain("\n");
  }
  return out;
}
