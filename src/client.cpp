#include "client.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <thread>

#include "clock.h"
#include "format_time.h"

const char kPlatformRoot[] = TAVRIN_API_ROOT;
const char kInterruptedText[] = "已中断";

namespace {

bool PlainSleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return true;
}

// A response's body as an object; a body that could not be read whole fails
// with its reading failure.
Result<json::Value> DecodeObject(const HttpResponse& r) {
  if (r.bodyFailure) return Failure{*r.bodyFailure};
  return DecodeObjectBody(r.body);
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// True when `url` names a scheme (it is not a relative reference).
bool HasScheme(const std::string& url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (char c : url) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

}  // namespace

Result<json::Value> DecodeObjectBody(std::string_view body) {
  Result<json::Value> v = json::ParseFirstValue(body);
  if (!v.ok()) return v;
  if (v.value().IsNull()) return json::Value(json::Object{});
  if (!v.value().IsObject()) return Failure{"the JSON value is not an object"};
  return v;
}

std::string EncodePathSegment(const std::string& id) {
  // "." and ".." would be taken as dot segments and change the path.
  bool dotsOnly = !id.empty() && id.find_first_not_of('.') == std::string::npos;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    if (IsUnreserved(c) && !(dotsOnly && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

double ParseRetryAfter(const std::string& value) {
  // The grammar of a decimal (or hexadecimal, with a 'p' exponent)
  // floating-point number, or Inf/Infinity/NaN; no blanks.
  const std::string& s = value;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string rest;
  for (size_t k = i; k < s.size(); ++k)
    rest.push_back(std::tolower(static_cast<unsigned char>(s[k])));
  if (rest == "inf" || rest == "infinity") {
    return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  }
  if (rest == "nan" && i == 0) return std::numeric_limits<double>::quiet_NaN();
  bool hex = rest.size() > 2 && rest[0] == '0' && rest[1] == 'x';
  size_t k = hex ? 2 : 0;
  auto isDigit = [&](char c) {
    return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
               : std::isdigit(static_cast<unsigned char>(c)) != 0;
  };
  size_t digits = 0;
  while (k < rest.size() && isDigit(rest[k])) ++k, ++digits;
  if (k < rest.size() && rest[k] == '.') {
    ++k;
    while (k < rest.size() && isDigit(rest[k])) ++k, ++digits;
  }
  if (digits == 0) return 1;
  char expMark = hex ? 'p' : 'e';
  if (k < rest.size() && rest[k] == expMark) {
    ++k;
    if (k < rest.size() && (rest[k] == '+' || rest[k] == '-')) ++k;
    size_t expDigits = 0;
    while (k < rest.size() && std::isdigit(static_cast<unsigned char>(rest[k]))) ++k, ++expDigits;
    if (expDigits == 0) return 1;
  } else if (hex) {
    return 1;
  }
  if (k != rest.size()) return 1;
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(v)) return 1;
  return v;
}

SimulationSettings MergeSettings(const json::Value* settings) {
  SimulationSettings s;
  if (settings == nullptr || !settings->IsObject()) return s;
  auto text = [&](const char* name, std::string* field) {
    const json::Value* v = settings->Find(name);
    if (v != nullptr && v->AsString() != nullptr) *field = *v->AsString();
  };
  text("region", &s.Region);
  text("universe", &s.Universe);
  text("instrumentType", &s.InstrumentType);
  if (const json::Value* v = settings->Find("decay"); v != nullptr && v->IsNumber()) {
    double d = std::trunc(v->NumberValue());
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (d >= kLimit) {
      s.Decay = std::numeric_limits<int64_t>::max();
    } else if (d < -kLimit) {
      s.Decay = std::numeric_limits<int64_t>::min();
    } else {
      s.Decay = static_cast<int64_t>(d);
    }
  }
  if (const json::Value* v = settings->Find("truncation"); v != nullptr && v->IsNumber()) {
    s.Truncation = v->NumberValue();
  }
  text("neutralization", &s.Neutralization);
  return s;
}

PerformanceMetrics ExtractMetrics(const json::Value& alphaData) {
  PerformanceMetrics metrics;
  struct NumberFigure {
    const char* member;
    std::optional<double> PerformanceMetrics::*field;
  };
  struct Group {
    const char* name;
    std::vector<NumberFigure> figures;
  };
  using PM = PerformanceMetrics;
  const Group groups[] = {
      {"returns",
       {{"sharpe", &PM::SharpeRatio},
        {"annualReturn", &PM::AnnualReturn},
        {"annualVolatility", &PM::AnnualVolatility},
        {"maxDrawdown", &PM::MaxDrawdown},
        {"informationRatio", &PM::InformationRatio},
        {"tailRatio", &PM::TailRatio},
        {"commonRatio", &PM::CommonRatio}}},
      {"riskAdjustment",
       {{"score", &PM::Score},
        {"turnover", &PM::Turnover},
        {"specificReturn", &PM::SpecificReturn},
        {"specificRisk", &PM::SpecificRisk}}},
      {"quantiles",
       {{"topMinusBottom", &PM::TopMinusBottom},
        {"topDecileReturn", &PM::TopDecileReturn},
        {"bottomDecileReturn", &PM::BottomDecileReturn},
        {"ic", &PM::IC},
        {"icDecay", &PM::ICDecay}}},
  };
  auto takeNumbers = [&](const json::Value& from, const std::vector<NumberFigure>& figures) {
    for (const NumberFigure& f : figures) {
      const json::Value* v = from.Find(f.member);
      if (v != nullptr && v->IsNumber()) metrics.*f.field = v->NumberValue();
    }
  };
  for (const Group& g : groups) {
    const json::Value* group = alphaData.Find(g.name);
    if (group != nullptr && group->IsObject()) takeNumbers(*group, g.figures);
  }
  takeNumbers(alphaData, {{"totalReturn", &PM::TotalReturn},
                          {"capacity", &PM::Capacity},
                          {"fitness", &PM::Fitness},
                          {"instrumentCount", &PM::InstrumentCount}});
  for (auto [member, field] :
       {std::pair{"startDate", &PM::StartDate}, std::pair{"endDate", &PM::EndDate}}) {
    const json::Value* v = alphaData.Find(member);
    if (v != nullptr && v->AsString() != nullptr) metrics.*field = *v->AsString();
  }
  return metrics;
}

FinalAnswer JudgeFinalAnswer(const json::Value& finalResp) {
  const json::Value* state = finalResp.Find("status");
  if (state != nullptr && state->AsString() != nullptr && *state->AsString() == "ERROR") {
    const json::Value* message = finalResp.Find("message");
    bool isText = message != nullptr && message->AsString() != nullptr;
    return {FinalAnswer::kError, isText ? *message->AsString() : "未知错误"};
  }
  const json::Value* alphaID = finalResp.Find("alpha");
  if (alphaID != nullptr && !alphaID->IsNull()) return {FinalAnswer::kAlpha, json::Text(*alphaID)};
  return {FinalAnswer::kNoAlpha, json::Text(finalResp)};
}

TavrinClient::TavrinClient(std::string username, std::string password, ClientOptions opts)
    : httpClient(opts.timeoutMs, opts.caFile, opts.interrupted),
      baseURL(opts.baseURL),
      username(std::move(username)),
      password(std::move(password)),
      options(std::move(opts)),
      out(options.out != nullptr ? *options.out : std::cout) {
  if (!options.now) options.now = MonotonicSeconds;
  if (!options.sleep) options.sleep = PlainSleep;
}

std::unique_ptr<TavrinClient> NewTavrinClient(const std::string& username,
                                              const std::string& password, ClientOptions options) {
  return std::make_unique<TavrinClient>(username, password, std::move(options));
}

HttpRequest TavrinClient::newRequest(const std::string& method, const std::string& url) const {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.username = username;
  r.password = password;
  return r;
}

bool TavrinClient::stopRequested() const { return options.interrupted && options.interrupted(); }

Status TavrinClient::Login() {
  std::string url = baseURL + "/authentication";
  if (Result<UrlParts> u = ParseUrl(url); !u.ok()) {
    return Failure{"创建登录请求失败: " + u.failure()};
  }
  HttpRequest req = newRequest("POST", url);
  auto wantBody = [](const HttpResponse& r) { return r.status != 201; };
  Result<HttpResponse> resp = httpClient.Send(req, wantBody);
  if (!resp.ok()) return Failure{"发送登录请求失败: " + resp.failure()};
  long status = resp.value().status;
  out << "登录状态: " << status << "\n";
  if (status == 201) {
    out << "登录成功!\n";
    isLoggedIn = true;
    return Status::Ok();
  }
  Result<json::Value> errorResp = DecodeObject(resp.value());
  if (!errorResp.ok()) return Failure{"登录失败，状态码: " + std::to_string(status)};
  return Failure{"登录失败: " + json::Text(errorResp.value())};
}

Result<PerformanceMetrics> TavrinClient::getAlphaMetrics(const std::string& alphaID) {
  std::string url = baseURL + "/alphas/" + EncodePathSegment(alphaID);
  if (Result<UrlParts> u = ParseUrl(url); !u.ok()) return Failure{"创建请求失败: " + u.failure()};
  auto wantBody = [](const HttpResponse& r) { return r.status == 200; };
  Result<HttpResponse> resp = httpClient.Send(newRequest("GET", url), wantBody);
  if (!resp.ok()) return Failure{"请求失败: " + resp.failure()};
  if (resp.value().status != 200) {
    return Failure{"HTTP状态码: " + std::to_string(resp.value().status)};
  }
  Result<json::Value> decoded = DecodeObject(resp.value());
  if (!decoded.ok()) return Failure{"解析JSON失败: " + decoded.failure()};
  return ExtractMetrics(decoded.value());
}

Result<SimulationResult> TavrinClient::SimulateAlpha(const std::string& expression,
                                                     const json::Value* settings) {
  if (!isLoggedIn) return Failure{"请先调用Login()登录"};
  const double start = options.now();

  SimulationRequest simRequest;
  simRequest.Settings = MergeSettings(settings);
  simRequest.Regular = expression;
  std::string simData = json::WriteCompact(ToJson(simRequest));

  std::string url = baseURL + "/simulations";
  if (Result<UrlParts> u = ParseUrl(url); !u.ok()) {
    return Failure{"创建模拟请求失败: " + u.failure()};
  }
  HttpRequest req = newRequest("POST", url);
  req.body = simData;
  req.contentType = "application/json";
  auto wantBody = [](const HttpResponse& r) { return r.status != 201 && r.status != 200; };
  Result<HttpResponse> resp = httpClient.Send(req, wantBody);
  if (stopRequested()) return Failure{kInterruptedText};
  if (!resp.ok()) return Failure{"发送模拟请求失败: " + resp.failure()};
  long status = resp.value().status;
  out << "模拟提交状态: " << status << "\n";
  if (status != 201 && status != 200) {
    Result<json::Value> errorResp = DecodeObject(resp.value());
    json::Value shown = errorResp.ok() ? errorResp.value() : json::Value(json::Object{});
    return Failure{"模拟请求失败: " + json::Text(shown)};
  }
  std::string location = resp.value().Header("Location");
  if (location.empty()) return Failure{"未获取到模拟进度URL"};
  out << "进度URL: " << location << "\n";

  // The progress address is followed only on the platform's own https
  // origin: the credentials go with every request.
  if (!HasScheme(location)) {
    return Failure{"轮询请求失败: 进度地址不是完整的 https 地址: " + location};
  }
  Result<UrlParts> where = ParseUrl(location);
  if (!where.ok()) return Failure{"创建轮询请求失败: " + where.failure()};
  Result<UrlParts> home = ParseUrl(baseURL);
  if (!home.ok() || !EqualIgnoringCase(where.value().scheme, "https") ||
      !EqualIgnoringCase(where.value().host, home.value().host) ||
      where.value().port != home.value().port) {
    return Failure{"轮询请求失败: 进度地址不在平台的 https 地址上，已拒绝访问: " + location};
  }

  for (;;) {
    auto pollPolicy = [](const HttpResponse& r) { return r.Header("Retry-After").empty(); };
    Result<HttpResponse> pollResp = httpClient.Send(newRequest("GET", location), pollPolicy);
    if (stopRequested()) return Failure{kInterruptedText};
    if (!pollResp.ok()) return Failure{"轮询请求失败: " + pollResp.failure()};
    std::string retryAfter = pollResp.value().Header("Retry-After");
    if (!retryAfter.empty()) {
      double waitSeconds = ParseRetryAfter(retryAfter);
      out << "等待 " << json::FormatFixed(waitSeconds, 2) << " 秒...\n";
      // Values that are not a finite wait of at most 2^63 nanoseconds wait
      // one second.
      double sleepFor = waitSeconds;
      if (!std::isfinite(sleepFor) || sleepFor > 9.2e9) sleepFor = 1;
      if (sleepFor > 0 && !options.sleep(sleepFor)) return Failure{kInterruptedText};
      if (stopRequested()) return Failure{kInterruptedText};
      continue;
    }
    Result<json::Value> finalResp = DecodeObject(pollResp.value());
    if (!finalResp.ok()) return Failure{"解析轮询响应失败: " + finalResp.failure()};
    FinalAnswer answer = JudgeFinalAnswer(finalResp.value());
    if (answer.kind == FinalAnswer::kError) return Failure{"因子模拟失败: " + answer.text};
    SimulationResult result;
    result.Expression = expression;
    if (answer.kind == FinalAnswer::kAlpha) {
      const std::string& alphaIDStr = answer.text;
      out << "生成的Alpha ID: " << alphaIDStr << "\n";
      // An interrupt here cuts the figures request short like any failure
      // of it: the alpha was made, and its record keeps its identifier.
      Result<PerformanceMetrics> metrics = getAlphaMetrics(alphaIDStr);
      if (!metrics.ok()) {
        out << "警告: 获取Alpha指标失败: " << metrics.failure() << "\n";
      } else {
        result.Metrics = metrics.value();
      }
      result.Status = "success";
      result.AlphaID = alphaIDStr;
    } else {
      out << "当前状态: " << answer.text << "\n";
      result.Status = "failed";
      result.Message = "轮询超时或状态异常";
    }
    double elapsed = options.now() - start;
    result.TimeCost = elapsed;
    result.FormattedTime = formatTime(elapsed);
    result.Timestamp = LocalTimestamp();
    return result;
  }
}
