// The program's messages in each of its languages: one table, compiled
// in (the binary needs no file beside it). Every message has a Chinese
// form, the default, and an English one. A message's parameters are
// written %1 to %9 in both forms. Pure and thread-safe.
#ifndef TAVRIN_MESSAGES_H_
#define TAVRIN_MESSAGES_H_

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

enum class Language { kZh, kEn };

// "zh" or "en"; nothing for any other text.
std::optional<Language> LanguageNamed(std::string_view name);

enum class Msg {
  // The command line
  kUsage,
  kReportUsage,
  kUsageHint,
  kOptionOnlyForReport,
  kUnknownOption,
  kDidYouMean,
  kFlagTakesNoValue,
  kOptionNeedsValue,
  kOutputNeedsDirectory,
  kCannotParse,
  kExtraArguments,
  kParallelRange,
  kRetriesRange,
  kMaxWaitFullRange,
  kReportWith,
  kReportWithResumeOrParallel,
  kDryRunWith,
  kQuietWithJson,
  kUnknownLanguage,
  kUnknownLanguageVariable,
  // The input files
  kAccountReadFailed,
  kAccountDecodeFailed,
  kAccountHomeDecodeFailed,
  kAccountTemplateMade,
  kPasswordWithoutUser,
  kUserWithoutPassword,
  kAccountHomeOpen,
  kAccountMissing,
  kAccountMissingAlso,
  kAlphaMissing,
  kAlphaExampleMade,
  kAlphaReadFailed,
  kAlphaParseFailed,
  kAccountTemplateNotMade,
  kAlphaExampleNotMade,
  // The dry run
  kDryRunStart,
  kDryRunAccount,
  kDryRunFromEnvironment,
  kDryRunPlaceholderAccount,
  kDryRunEmptyUser,
  kDryRunEmptyPassword,
  kWarning,
  kDryRunEmptyList,
  kDryRunEntries,
  kDryRunSubmission,
  kDryRunChanged,
  kDryRunEnd,
  kOutOfMemory,
  // The entries' warnings
  kKindBoolean,
  kKindNumber,
  kKindText,
  kKindList,
  kKindObject,
  kWantText,
  kWantNumber,
  kUnknownSetting,
  kUnknownMember,
  kIgnoredDidYouMean,
  kSettingRepeated,
  kSettingFixed,
  kSettingWrongKind,
  kDecayNotWhole,
  kMemberRepeated,
  kNoExpression,
  kExpressionNotText,
  kExpressionBlank,
  kSettingsNotObject,
  kTypeIgnored,
  // The report command
  kReportHistoryKeptAside,
  kReportCannotImport,
  kReportCannotImportFile,
  kReportWriteFailed,
  kReportWritten,
  kReportHistoryUnusable,
  kReportSkipped,
  kReportHistoryUnreadable,
  kReportNoFiles,
  kReportNothingRead,
  kReportTotal,
  kReportFromBatches,
  kReportFromFiles,
  kReportBestHeading,
  kReportView,
  kReportNotOpened,
  kReportNoDisplay,
  kReportNoOpener,
  kReportOpenerNotStarted,
  kReportOpenerRunning,
  kReportOpenerFailed,
  kReportOpened,
  kBestNone,
  kBestSharpe,
  kBestFitness,
  kBestTurnover,
  kBestReturn,
  kBestExpression,
  // The report's page
  kPageLang,
  kPageTitle,
  kPageHeading,
  kPageBatchesMade,
  kPageCardRecords,
  kPageCardSuccesses,
  kPageCardFailures,
  kPageCardFigures,
  kPageNoScriptTable,
  kPagePlots,
  kPagePlotsNeedScript,
  kPagePlotTurnover,
  kPagePlotTurnoverLabel,
  kPagePlotFitness,
  kPagePlotFitnessLabel,
  kPageLegendFitness,
  kPageLegendTurnover,
  kPagePlotHistogram,
  kPagePlotHistogramLabel,
  kPageRecords,
  kPageFilterRecords,
  kPageFilter,
  kPageFilterPlaceholder,
  kPageStatus,
  kPageAllStatuses,
  kPageBatch,
  kPageAllBatches,
  kPageRanges,
  kPageLatest,
  kPagePlotColour,
  kPageColourFigure,
  kPageColumns,
  kPageDownload,
  kPageShown,
  kPageShownRest,
  kPageFailures,
  kPageNoFailures,
  kPageReason,
  kPageCount,
  kPageEmptyMessage,
  kPageMoreReasons,
  kColExpression,
  kColStatus,
  kColMessage,
  kColSettings,
  kColTimeCost,
  kColTimestamp,
  kColBatch,
  kColFile,
  kFigSharpe,
  kFigAnnualReturn,
  kFigAnnualVolatility,
  kFigMaxDrawdown,
  kFigInformationRatio,
  kFigTailRatio,
  kFigCommonRatio,
  kFigScore,
  kFigTurnover,
  kFigSpecificReturn,
  kFigSpecificRisk,
  kFigTopMinusBottom,
  kFigTopDecile,
  kFigBottomDecile,
  kFigIc,
  kFigIcDecay,
  kFigTotalReturn,
  kFigCapacity,
  kFigFitness,
  kFigInstrumentCount,
  kFigStartDate,
  kFigEndDate,
  // Added with the sweeps and the robustness view
  kDryRunCombinations,
  kDryRunTooMany,
  kDryRunEndPlan,
  kBestVariants,
  kBestSharpeRange,
  kPageShowAllExpressions,
  kPageRobustTitle,
  kPageRobustAbout,
  kPageRobustNeedsScript,
  kPlanNotNameValue,
  kPlanUnknownSetting,
  kPlanKnownSettings,
  kPlanWrongKind,
  kPlanKindWhole,
  kPlanKindBoolean,
  kPlanSweptTwice,
  kPlanValueTwice,
  kCount  // not a message
};

// One message of the table, as the tests see it.
struct MessageForms {
  Msg id;
  const char* zh;
  const char* en;
};

// The whole table, in the order of Msg.
const MessageForms* AllMessages();

// The text of `id` in `lang`, its %1 to %9 replaced by `args` (a missing
// argument is empty).
std::string Say(Language lang, Msg id, std::initializer_list<std::string_view> args = {});

// Whether `text` holds a Chinese, Japanese or Korean character or a
// full-width form (the ideographs, the kana, the hangul, their
// punctuation). A byte that is not well-formed UTF-8 is not one.
bool ContainsCjk(std::string_view text);

#endif  // TAVRIN_MESSAGES_H_
