#include "driver.h"

#include <iostream>

#include "config.h"
#include "format.h"
#include "report.h"
#include "results_file.h"

std::vector<json::Value> BuildExpressions(std::vector<json::Value> alphaList) {
  std::vector<json::Value> expressions;
  expressions.reserve(alphaList.size());
  for (json::Value& item : alphaList) {
    json::Value expr(json::Object{});
    json::Object* members = item.AsObject();
    for (auto [from, to] : {std::pair{"regular", "expression"}, std::pair{"settings", "settings"},
                            std::pair{"type", "type"}}) {
      json::Value value;
      if (members != nullptr) {
        // The last member of the name, as lookups see it; the entry is
        // consumed, so its value moves over.
        for (auto it = members->rbegin(); it != members->rend(); ++it) {
          if (it->first == from) {
            value = std::move(it->second);
            break;
          }
        }
      }
      expr.Append(to, std::move(value));
    }
    expressions.push_back(std::move(expr));
    item = json::Value();
  }
  return expressions;
}

namespace {

SimulationResult FailedRecord(const std::string& expression, const std::string& message,
                              double timeCost, std::string formattedTime) {
  SimulationResult r;
  r.Status = "failed";
  r.Expression = expression;
  r.Message = message;
  r.TimeCost = timeCost;
  r.FormattedTime = std::move(formattedTime);
  r.Timestamp = LocalTimestamp();
  return r;
}

}  // namespace

int RunProgram(DriverOptions o) {
  std::ostream& out = o.out != nullptr ? *o.out : std::cout;
  if (!o.now) o.now = MonotonicSeconds;
  auto interrupted = [&] { return o.interruptSignal && o.interruptSignal() != 0; };

  out << "正在加载账号配置...\n";
  Result<AccountConfig> config = LoadAccountConfig(o.accountFile);
  if (!config.ok()) {
    out << config.failure() << "\n";
    return 1;
  }
  out << "正在加载Alpha表达式...\n";
  Result<std::vector<json::Value>> alphaList = LoadAlphaList(o.alphaFile);
  if (!alphaList.ok()) {
    out << alphaList.failure() << "\n";
    return 1;
  }
  if (alphaList.value().empty()) {
    out << "alphas.json 文件为空\n";
    return 1;
  }
  std::vector<json::Value> expressions = BuildExpressions(std::move(alphaList.value()));

  ClientOptions clientOptions = o.client;
  clientOptions.out = &out;
  if (o.interruptSignal) clientOptions.interrupted = interrupted;
  std::unique_ptr<TavrinClient> client =
      NewTavrinClient(config.value().Username, config.value().Password, clientOptions);
  out << "\n正在登录Tavrin API...\n";
  if (Status s = client->Login(); !s.ok()) {
    out << "登录失败: " << s.failure() << "\n";
    return 1;
  }
  out << "\n开始Alpha因子模拟...\n";

  const double batchStart = o.now();
  if (o.armInterrupts) o.armInterrupts();
  std::vector<SimulationResult> results;
  const size_t n = expressions.size();
  // Set when an interrupt cut the batch short: it came before an entry
  // began or while one ran. One that comes after the last entry finished
  // changes nothing.
  bool cutShort = false;
  for (size_t i = 0; i < n; ++i) {
    if (interrupted()) {
      cutShort = true;
      break;
    }
    const json::Value& item = expressions[i];
    out << "\n" << kSeparator << "\n";
    out << "开始第 " << i + 1 << " 个因子模拟 (共 " << n << " 个)\n";
    out << "因子: " << json::Text(item) << "\n";
    out << kSeparator << "\n";

    const json::Value* e = item.Find("expression");
    std::string expression = e != nullptr && e->AsString() != nullptr ? *e->AsString() : "";
    const json::Value* s = item.Find("settings");
    const json::Value* settings = s != nullptr && s->IsObject() ? s : nullptr;

    const double entryStart = o.now();
    Result<SimulationResult> r = client->SimulateAlpha(expression, settings);
    if (interrupted()) cutShort = true;
    if (!r.ok() && cutShort) {
      double elapsed = o.now() - entryStart;
      results.push_back(FailedRecord(expression, kInterruptedText, elapsed, formatTime(elapsed)));
    } else if (!r.ok()) {
      results.push_back(FailedRecord(expression, r.failure(), 0, "0秒"));
    } else {
      results.push_back(r.value());
    }
    printResult(out, results.back());
    if (cutShort) break;

    if (i + 1 < n) {
      out << "\n等待 " << FormatFixed(kPauseSeconds, 2) << " 秒后开始下一个...\n";
      if (o.pause) o.pause(kPauseSeconds);
    }
  }
  const double totalTime = o.now() - batchStart;
  if (cutShort) out << "\n已中断，正在保存已完成的结果...\n";
  printSummary(out, results, totalTime);
  saveResults(out, results, o.resultDir);
  return cutShort ? 128 + o.interruptSignal() : 0;
}
