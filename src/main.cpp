// tavrin-batch: runs the batch of alphas.json on the platform.
#include <cstdio>
#include <iostream>

#include "config.h"

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::ostream& out = std::cout << std::unitbuf;
  out << "正在加载账号配置...\n";
  Result<AccountConfig> config = LoadAccountConfig("account.json");
  if (!config.ok()) {
    out << config.failure() << "\n";
    return 1;
  }
  out << "正在加载Alpha表达式...\n";
  Result<std::vector<json::Value>> alphaList = LoadAlphaList("alphas.json");
  if (!alphaList.ok()) {
    out << alphaList.failure() << "\n";
    return 1;
  }
  if (alphaList.value().empty()) {
    out << "alphas.json 文件为空\n";
    return 1;
  }
  return 0;
}
