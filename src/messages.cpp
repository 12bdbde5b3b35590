/*
 * Keeps the program's texts in Chinese and English in one constant table and turns an entry into a
 * finished string. A Msg value is the position of its entry in the table, so the order of the
 * entries must follow the enumerators. Both forms of Say go through SayWith, which picks the entry
 * and the language and puts the arguments in place of %1 to %9. LanguageNamed maps a language's
 * short name to the enumerator that Say takes. ContainsCjk stands apart from the table and
 * examines whatever text it is given. Nothing here changes after start-up, so calls share no
 * mutable state.
 */
#include "messages.h"

#include "utf8.h"

namespace {

// In the order of Msg (a test checks each entry's id).
const MessageForms kMessages[] = {
    {Msg::kUsage,
     "用法:\n"
     "  tavrin-batch [选项]             运行 alphas.json 中的全部表达式\n"
     "  tavrin-batch --dry-run          只检查输入，显示将要提交的内容\n"
     "  tavrin-batch report [文件...]   把结果文件整理成 result/report.html 和 "
     "result/report.csv\n"
     "\n"
     "命令:\n"
     "  （无）              运行批次\n"
     "  report              整理结果文件；用 tavrin-batch report --help 查看 report 的用法\n"
     "\n"
     "选项:\n"
     "  --resume            完成当前 alphas.json 被中断的批次：已完成的不再运行，\n"
     "                      进行中的接着查询进度，不重复提交（默认: 从头运行）\n"
     "  --skip-done         不再运行历史记录中已用同样设置成功过的表达式，沿用其记录\n"
     "  -j, --parallel N    同时运行至多 N 个模拟（1 到 10，默认 1）\n"
     "  --dry-run           读取并检查账号和 alphas.json，显示每个表达式将提交的内容\n"
     "                      及其警告；不发送请求，不写文件（默认: 运行）\n"
     "  -q, --quiet         每个完成的表达式一行（位置、✓/✗、Alpha ID、夏普比率、\n"
     "                      适应度、换手率或失败原因、耗时），然后是结果文件名和一行\n"
     "                      汇总；没有状态行和其他进度（默认: 输出全部进度）\n"
     "  --json              标准输出为 JSON Lines，每个事件一个对象（批次开始、提交、\n"
     "                      重试、等待、跳过、完成、批次结束；失败带 code；启动失败时\n"
     "                      一个 error），见 man tavrin-batch\n"
     "                      （默认: 中文进度）；不能与 --quiet 同用\n"
     "  --fail-on-error     批次运行完且有表达式失败时退出状态为 3（默认: 0；中断仍为\n"
     "                      128+N，启动失败仍为 1）\n"
     "  --retries N         请求因网络或平台临时故障失败时至多重试 N 次\n"
     "                      （0 到 20，默认 0：不重试）\n"
     "  --max-wait-full SECONDS\n"
     "                      同时运行时，平台说模拟已满（429）而本批次没有运行中的模拟，\n"
     "                      至多等待这么多秒，然后该表达式以平台的消息失败\n"
     "                      （0 到 86400，默认 180）\n"
     "  --set NAME=VALUE    给列表中每个表达式这个设置，表达式自己给出的优先；NAME 是\n"
     "                      提交的 12 个设置之一（如 region、universe、delay、decay、\n"
     "                      truncation、neutralization），VALUE 按其类型读（文字、\n"
     "                      整数、数字、true 或 false）；可重复\n"
     "  --sweep NAME=V1,V2,...\n"
     "                      每个表达式用这些值各运行一次，取代表达式自己的该设置；\n"
     "                      可重复，按给出的顺序取全部组合；结果文件的每条记录带上\n"
     "                      提交的 settings；--resume 沿用批次开始时的 --set 和\n"
     "                      --sweep（本次给出不同的只警告并忽略）\n"
     "  --yes               扫描超过 1000 次提交时不再询问，直接发送（默认: 在终端上\n"
     "                      询问，不在终端上时不发送）\n"
     "  --lang zh|en        输出的语言：zh 中文（默认），en 英文；未给出时取环境变量\n"
     "                      TAVRIN_LANG\n"
     "  -h, --help          显示本说明\n"
     "  --version           显示版本\n"
     "  --                  选项到此为止\n"
     "\n"
     "文件（在当前目录）:\n"
     "  account.json        账号的用户名和密码（见下文）\n"
     "  alphas.json         要运行的表达式列表；不存在时创建示例\n"
     "  result/             结果文件 simulation_results-<时间>.json，中断批次的记录\n"
     "\n"
     "账号依次取自:\n"
     "  1. 环境变量 TAVRIN_USERNAME 和 TAVRIN_PASSWORD（两个都设置时）\n"
     "  2. 当前目录的 account.json\n"
     "  3. $XDG_CONFIG_HOME/tavrin-batch/account.json\n"
     "     （未设置时为 ~/.config/tavrin-batch/account.json）\n"
     "都没有时在当前目录创建模板 account.json。\n"
     "\n"
     "退出状态:\n"
     "  0      批次运行完毕；试运行没有警告\n"
     "  1      启动失败（文件、登录）；试运行有警告\n"
     "  2      命令行有误\n"
     "  3      有表达式失败（仅在 --fail-on-error 时）\n"
     "  128+N  被信号 N 中断\n"
     "\n"
     "示例:\n"
     "  tavrin-batch --dry-run         运行前检查输入\n"
     "  tavrin-batch -j 4              同时运行 4 个模拟\n"
     "  tavrin-batch --resume -j 4     完成被中断的批次\n"
     "  tavrin-batch --dry-run --sweep decay=4,8,12 --sweep region=USA,CHN\n"
     "                                 每个表达式 6 种设置组合，先看要提交的内容\n"
     "  tavrin-batch report            整理 result/ 中的全部结果文件\n",
     "Usage:\n"
     "  tavrin-batch [options]          run every expression of alphas.json\n"
     "  tavrin-batch --dry-run          check the input only, show what would be sent\n"
     "  tavrin-batch report [file...]   gather results files into result/report.html\n"
     "                                  and result/report.csv\n"
     "\n"
     "Commands:\n"
     "  (none)              run the batch\n"
     "  report              gather results files; see tavrin-batch report --help\n"
     "\n"
     "Options:\n"
     "  --resume            finish the interrupted batch of the current alphas.json:\n"
     "                      what finished is not run again, what is in flight is\n"
     "                      polled, not sent again (default: run from the start)\n"
     "  --skip-done         do not run again the expressions that succeeded in the\n"
     "                      history with the same settings; their records stand\n"
     "  -j, --parallel N    run at most N simulations at once (1 to 10, default 1)\n"
     "  --dry-run           read and check the account and alphas.json, show what\n"
     "                      each expression would send and its warnings; no request\n"
     "                      is sent, no file written (default: run)\n"
     "  -q, --quiet         one line per finished expression (position, ✓/✗, alpha\n"
     "                      ID, Sharpe, fitness, turnover or the reason it failed,\n"
     "                      time), then the results file's name and a line of\n"
     "                      summary; no status line nor other progress (default:\n"
     "                      all the progress)\n"
     "  --json              standard output as JSON Lines, one object per event\n"
     "                      (batch start, submission, retry, wait, skip,\n"
     "                      completion, batch end; a failure with its code; an\n"
     "                      error when the start fails), see man tavrin-batch\n"
     "                      (default: the progress as text); not with --quiet\n"
     "  --fail-on-error     exit status 3 when the batch ran to its end and an\n"
     "                      expression failed (default: 0; an interrupt is still\n"
     "                      128+N, a failed start still 1)\n"
     "  --retries N         send a request again at most N times when it failed for\n"
     "                      a passing fault of the network or the platform\n"
     "                      (0 to 20, default 0: none)\n"
     "  --max-wait-full SECONDS\n"
     "                      with several at once, when the platform says the\n"
     "                      simulations are full (429) and none of this batch is in\n"
     "                      flight, wait at most this long, then the expression\n"
     "                      fails with the platform's message (0 to 86400,\n"
     "                      default 180)\n"
     "  --set NAME=VALUE    give every expression of the list this setting, unless\n"
     "                      it gives it itself; NAME is one of the 12 settings of a\n"
     "                      submission (such as region, universe, delay, decay,\n"
     "                      truncation, neutralization), VALUE is read by its kind\n"
     "                      (text, whole number, number, true or false); repeatable\n"
     "  --sweep NAME=V1,V2,...\n"
     "                      run every expression once per value, replacing its own\n"
     "                      setting; repeatable, every combination in the order\n"
     "                      given; each record of the results file carries the\n"
     "                      settings sent; --resume keeps the --set and --sweep the\n"
     "                      batch began with (others given are warned of, ignored)\n"
     "  --yes               send a sweep of more than 1000 submissions without\n"
     "                      asking (default: ask on a terminal, elsewhere send\n"
     "                      nothing)\n"
     "  --lang zh|en        the language of the output: zh Chinese (default), en\n"
     "                      English; when not given, the variable TAVRIN_LANG\n"
     "  -h, --help          show this text\n"
     "  --version           show the version\n"
     "  --                  end of the options\n"
     "\n"
     "Files (in the current directory):\n"
     "  account.json        the account's user name and password (see below)\n"
     "  alphas.json         the expressions to run; a sample is made when missing\n"
     "  result/             results files simulation_results-<time>.json, the\n"
     "                      record of interrupted batches\n"
     "\n"
     "The account comes from, in order:\n"
     "  1. the variables TAVRIN_USERNAME and TAVRIN_PASSWORD (when both are set)\n"
     "  2. account.json in the current directory\n"
     "  3. $XDG_CONFIG_HOME/tavrin-batch/account.json\n"
     "     (when unset, ~/.config/tavrin-batch/account.json)\n"
     "When there is none, a template account.json is made in the current directory.\n"
     "\n"
     "Exit status:\n"
     "  0      the batch ran to its end; the dry run had no warning\n"
     "  1      the start failed (files, login); the dry run had warnings\n"
     "  2      the command line is wrong\n"
     "  3      an expression failed (only with --fail-on-error)\n"
     "  128+N  interrupted by signal N\n"
     "\n"
     "Examples:\n"
     "  tavrin-batch --dry-run         check the input before a run\n"
     "  tavrin-batch -j 4              run 4 simulations at once\n"
     "  tavrin-batch --resume -j 4     finish an interrupted batch\n"
     "  tavrin-batch --dry-run --sweep decay=4,8,12 --sweep region=USA,CHN\n"
     "                                 6 combinations of settings per expression;\n"
     "                                 see what would be sent first\n"
     "  tavrin-batch report            gather every results file of result/\n"},
    {Msg::kReportUsage,
     "用法:\n"
     "  tavrin-batch report [-o 目录] [--open] [文件...]\n"
     "\n"
     "读取结果文件（不改动它们，不需要账号，不发送请求），写出两个文件:\n"
     "  result/report.html  全部记录的表格（可按任一列排序，可按文字、状态、批次和指标\n"
     "                      的阈值筛选，所选记录可下载为 CSV）、夏普比率与换手率及与\n"
     "                      适应度的散点图、夏普比率的直方图、每个表达式在各设置下的\n"
     "                      稳健性、按信息归类的失败\n"
     "  result/report.csv   同样的记录，每条一行（UTF-8，带表头）\n"
     "并在控制台列出夏普比率最高的十个表达式（每个一次，带变体数和夏普比率的范围），\n"
     "最后是报告页面的 file:// 地址。\n"
     "\n"
     "参数:\n"
     "  文件...             要读取的结果文件；不带文件时读取\n"
     "                      result/simulation_results-*.json。\n"
     "                      以 - 开头的文件名写在 -- 之后\n"
     "\n"
     "选项:\n"
     "  -o, --output 目录   把 report.html 和 report.csv 写到这个目录（默认 result/）\n"
     "  --open              写完后用 xdg-open 在浏览器中打开报告页面（需要图形界面:\n"
     "                      DISPLAY 或 WAYLAND_DISPLAY；没有时只提示一行）\n"
     "  --lang zh|en        输出的语言（默认 zh；也可用环境变量 TAVRIN_LANG）\n"
     "  -h, --help          显示本说明\n"
     "\n"
     "读不了的文件只提示一行并跳过；一个也读不了时退出状态为 1。\n",
     "Usage:\n"
     "  tavrin-batch report [-o DIR] [--open] [file...]\n"
     "\n"
     "Reads results files (without changing them, with no account and no request)\n"
     "and writes two files:\n"
     "  result/report.html  a table of every record (sorted by any column, filtered\n"
     "                      by text, status, batch and ranges of the figures, the\n"
     "                      records chosen downloaded as CSV), plots of Sharpe\n"
     "                      against turnover and against fitness, a histogram of\n"
     "                      Sharpe, the robustness of each expression across its\n"
     "                      settings, the failures grouped by message\n"
     "  result/report.csv   the same records, one a line (UTF-8, with a header)\n"
     "and lists on the console the ten expressions of highest Sharpe (each once,\n"
     "with its number of variants and its range of Sharpe), then the file://\n"
     "address of the page.\n"
     "\n"
     "Arguments:\n"
     "  file...             the results files to read; without one,\n"
     "                      result/simulation_results-*.json.\n"
     "                      Names that begin with - go after --\n"
     "\n"
     "Options:\n"
     "  -o, --output DIR    write report.html and report.csv into DIR (default\n"
     "                      result/)\n"
     "  --open              open the page in a browser with xdg-open once written\n"
     "                      (needs a display: DISPLAY or WAYLAND_DISPLAY; without\n"
     "                      one, one line says so)\n"
     "  --lang zh|en        the language of the output (default zh; or TAVRIN_LANG)\n"
     "  -h, --help          show this text\n"
     "\n"
     "A file that cannot be read gets one line and is skipped; when none can be\n"
     "read the exit status is 1.\n"},
    {Msg::kUsageHint, "（用 tavrin-batch --help 查看用法）", " (see tavrin-batch --help)"},
    {Msg::kOptionOnlyForReport, "选项 %1 只用于 report，写在 report 之后",
     "the option %1 is for report only, and goes after report"},
    {Msg::kUnknownOption, "未知的选项: %1", "unknown option: %1"},
    {Msg::kDidYouMean, "；是否想写 --%1？", "; did you mean --%1?"},
    {Msg::kFlagTakesNoValue, "选项 %1 不接受值", "the option %1 takes no value"},
    {Msg::kOptionNeedsValue, "选项 %1 需要一个值", "the option %1 needs a value"},
    {Msg::kOutputNeedsDirectory, "选项 -o 需要一个目录", "the option -o needs a directory"},
    {Msg::kCannotParse, "无法解析命令行: %1", "cannot parse the command line: %1"},
    {Msg::kExtraArguments, "多余的参数: %1", "extra arguments: %1"},
    {Msg::kParallelRange, "--parallel 的值必须是 1 到 %1 的整数，而不是 \"%2\"",
     "the value of --parallel must be a whole number from 1 to %1, not \"%2\""},
    {Msg::kRetriesRange, "--retries 的值必须是 0 到 %1 的整数，而不是 \"%2\"",
     "the value of --retries must be a whole number from 0 to %1, not \"%2\""},
    {Msg::kMaxWaitFullRange, "--max-wait-full 的值必须是 0 到 %1 的整数（秒），而不是 \"%2\"",
     "the value of --max-wait-full must be a whole number from 0 to %1 (seconds), not \"%2\""},
    {Msg::kReportWith, "report 不能与 %1 同用", "report cannot be used with %1"},
    {Msg::kReportWithResumeOrParallel, "report 不能与 --resume 或 --parallel 同用",
     "report cannot be used with --resume or --parallel"},
    {Msg::kDryRunWith, "--dry-run 不能与 %1 同用", "--dry-run cannot be used with %1"},
    {Msg::kQuietWithJson, "--quiet 与 --json 不能同用",
     "--quiet and --json cannot be used together"},
    {Msg::kUnknownLanguage, "--lang 的值必须是 zh 或 en，而不是 \"%1\"",
     "the value of --lang must be zh or en, not \"%1\""},
    {Msg::kUnknownLanguageVariable, "TAVRIN_LANG 的值必须是 zh 或 en，而不是 \"%1\"",
     "the value of TAVRIN_LANG must be zh or en, not \"%1\""},

    {Msg::kAccountReadFailed, "读取账号文件失败: %1", "reading the account file failed: %1"},
    {Msg::kAccountDecodeFailed, "解析账号文件失败，请确保是JSON格式: %1",
     "parsing the account file failed (it must be JSON): %1"},
    {Msg::kAccountHomeDecodeFailed, "解析账号文件 %1 失败，请确保是JSON格式: %2",
     "parsing the account file %1 failed (it must be JSON): %2"},
    {Msg::kAccountTemplateMade, "账号文件不存在，已创建模板 %1，请填写后重试",
     "no account file: the template %1 was made; fill it in and try again"},
    {Msg::kPasswordWithoutUser,
     "警告: 设置了 TAVRIN_PASSWORD 而没有设置 TAVRIN_USERNAME，不使用环境变量中的账号",
     "warning: TAVRIN_PASSWORD is set without TAVRIN_USERNAME; the environment's account is "
     "not used"},
    {Msg::kUserWithoutPassword,
     "警告: 设置了 TAVRIN_USERNAME 而没有设置 TAVRIN_PASSWORD，不使用环境变量中的账号",
     "warning: TAVRIN_USERNAME is set without TAVRIN_PASSWORD; the environment's account is "
     "not used"},
    {Msg::kAccountHomeOpen, "警告: 账号文件 %1 可被其他用户访问（权限 %2），建议执行 chmod 600 %1",
     "warning: the account file %1 can be read by other users (mode %2); chmod 600 %1 is "
     "advised"},
    {Msg::kAccountMissing, "账号文件不存在: %1（%2未设置 TAVRIN_USERNAME 和 TAVRIN_PASSWORD）",
     "no account file: %1 (%2TAVRIN_USERNAME and TAVRIN_PASSWORD are not set)"},
    {Msg::kAccountMissingAlso, "也没有 %1，", "nor %1, and "},
    {Msg::kAlphaMissing, "Alpha文件不存在: %1", "no alpha file: %1"},
    {Msg::kAlphaExampleMade, "Alpha文件不存在，已创建示例 %1，请添加表达式后重试",
     "no alpha file: the example %1 was made; add expressions and try again"},
    {Msg::kAlphaReadFailed, "读取Alpha文件失败: %1", "reading the alpha file failed: %1"},
    {Msg::kAlphaParseFailed, "解析Alpha文件失败: %1", "parsing the alpha file failed: %1"},
    {Msg::kAccountTemplateNotMade, "账号文件不存在，无法创建模板: %1",
     "no account file, and the template could not be written: %1"},
    {Msg::kAlphaExampleNotMade, "Alpha文件不存在，无法创建示例: %1",
     "no alpha file, and the example could not be written: %1"},

    {Msg::kDryRunStart, "试运行: 不发送请求，不写文件",
     "Dry run: no request sent, no file written"},
    {Msg::kDryRunAccount, "账号: 用户名 %1，来自%2", "Account: user name %1, from%2"},
    {Msg::kDryRunFromEnvironment, "环境变量 TAVRIN_USERNAME 和 TAVRIN_PASSWORD",
     " the variables TAVRIN_USERNAME and TAVRIN_PASSWORD"},
    {Msg::kDryRunPlaceholderAccount, "账号仍是模板中的占位内容，请填写用户名和密码",
     "the account is still the template's placeholder: fill in the user name and password"},
    {Msg::kDryRunEmptyUser, "用户名为空", "the user name is empty"},
    {Msg::kDryRunEmptyPassword, "密码为空", "the password is empty"},
    {Msg::kWarning, "警告: ", "warning: "},
    {Msg::kDryRunEmptyList, "%1 文件为空", "%1 is empty"},
    {Msg::kDryRunEntries, "Alpha表达式: %1 个，来自 %2", "Alpha expressions: %1, from %2"},
    {Msg::kDryRunSubmission, "提交内容: ", "submission: "},
    {Msg::kDryRunChanged, "Alpha文件在试运行期间被改动，请重试",
     "the alpha file changed during the dry run; try again"},
    {Msg::kDryRunEnd, "试运行结束: %1 个表达式，%2 个有警告",
     "Dry run finished. Expressions: %1, with warnings: %2"},
    {Msg::kOutOfMemory, "内存不足", "out of memory"},

    {Msg::kKindBoolean, "布尔值 %1", "the boolean %1"},
    {Msg::kKindNumber, "数字 %1", "the number %1"},
    {Msg::kKindText, "文字 %1", "the text %1"},
    {Msg::kKindList, "列表", "a list"},
    {Msg::kKindObject, "对象", "an object"},
    {Msg::kWantText, "文字", "a text"},
    {Msg::kWantNumber, "数字", "a number"},
    {Msg::kUnknownSetting, "未知设置 %1，将被忽略", "unknown setting %1, ignored"},
    {Msg::kUnknownMember, "未知成员 %1，将被忽略", "unknown member %1, ignored"},
    {Msg::kIgnoredDidYouMean, "；是否想写 %1？", "; did you mean %1?"},
    {Msg::kSettingRepeated, "设置 %1 出现了 %2 次，只有最后一个有效",
     "the setting %1 is given %2 times; only the last counts"},
    {Msg::kSettingFixed, "设置 %1 不能按条目更改，这里是%2，将被忽略，总是 %3",
     "the setting %1 cannot be changed per entry; here it is %2, ignored: always %3"},
    {Msg::kSettingWrongKind, "设置 %1 应为%2，这里是%3，将被忽略，使用默认值 %4",
     "the setting %1 should be %2; here it is %3, ignored: the default %4 is used"},
    {Msg::kDecayNotWhole, "设置 \"decay\" 的值 %1 不是整数，将提交 %2",
     "the value %1 of the setting \"decay\" is not a whole number; %2 is sent"},
    {Msg::kMemberRepeated, "成员 %1 出现了 %2 次，只有最后一个有效",
     "the member %1 is given %2 times; only the last counts"},
    {Msg::kNoExpression, "缺少表达式 \"regular\"，将提交空表达式",
     "the expression \"regular\" is missing; an empty expression is sent"},
    {Msg::kExpressionNotText, "表达式 \"regular\" 应为文字，这里是%1，将提交空表达式",
     "the expression \"regular\" should be a text; here it is %1: an empty expression is sent"},
    {Msg::kExpressionBlank, "表达式 \"regular\" 为空", "the expression \"regular\" is blank"},
    {Msg::kSettingsNotObject, "\"settings\" 应为对象，这里是%1，将被忽略，全部使用默认设置",
     "\"settings\" should be an object; here it is %1, ignored: every setting is the default"},
    {Msg::kTypeIgnored, "\"type\" 是%1，不影响提交，提交的类型总是 %2",
     "\"type\" is %1, which changes nothing: the type sent is always %2"},

    {Msg::kReportHistoryKeptAside, "%1 已损坏，已移至 %2，新建了历史记录",
     "%1 is damaged, moved to %2; a new history was made"},
    {Msg::kReportCannotImport, "无法导入结果文件到历史记录: %1",
     "cannot import the results files into the history: %1"},
    {Msg::kReportCannotImportFile, "无法导入 %1 到历史记录: %2",
     "cannot import %1 into the history: %2"},
    {Msg::kReportWriteFailed, "写入报告失败: %1", "writing the report failed: %1"},
    {Msg::kReportWritten, "报告已写入 %1", "report written to %1"},
    {Msg::kReportHistoryUnusable, "无法从历史记录生成报告，改为读取结果文件: %1",
     "cannot make the report from the history, reading the results files instead: %1"},
    {Msg::kReportSkipped, "跳过 %1: %2", "skipped %1: %2"},
    {Msg::kReportHistoryUnreadable, "无法读取历史记录，改为读取结果文件: %1",
     "cannot read the history, reading the results files instead: %1"},
    {Msg::kReportNoFiles, "没有结果文件: %1/ 下没有 simulation_results-*.json",
     "no results file: no simulation_results-*.json in %1/"},
    {Msg::kReportNothingRead, "没有可读的结果文件，未生成报告",
     "no results file could be read; no report made"},
    {Msg::kReportTotal, "共 %1 条记录，来自", "Records: %1, from"},
    {Msg::kReportFromBatches, "历史记录的 %1 个批次", " the history (batches: %1)"},
    {Msg::kReportFromFiles, " %1 个结果文件", " results files (%1)"},
    {Msg::kReportBestHeading, "。夏普比率最高的 Alpha:", ". The alphas of highest Sharpe:"},
    {Msg::kReportView, "在浏览器中查看: %1", "View it in a browser: %1"},
    {Msg::kReportNotOpened, "未打开报告页面: %1", "the report's page was not opened: %1"},
    {Msg::kReportNoDisplay, "没有图形界面（DISPLAY 和 WAYLAND_DISPLAY 都未设置）",
     "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
    {Msg::kReportNoOpener, "找不到 %1", "%1 not found"},
    {Msg::kReportOpenerNotStarted, "无法启动 %1: %2", "cannot start %1: %2"},
    {Msg::kReportOpenerRunning, "已让 %1 打开报告页面（它仍在运行，不再等待）",
     "%1 was asked to open the report's page (it is still running, no longer waited for)"},
    {Msg::kReportOpenerFailed, "%1 失败，退出状态 %2", "%1 failed, exit status %2"},
    {Msg::kReportOpened, "已用 %1 打开报告页面", "the report's page opened with %1"},
    {Msg::kBestNone, "没有带夏普比率的 Alpha。", "No alpha has a Sharpe."},
    {Msg::kBestSharpe, "夏普比率", "Sharpe"},
    {Msg::kBestFitness, "Fitness", "Fitness"},
    {Msg::kBestTurnover, "换手率", "Turnover"},
    {Msg::kBestReturn, "年化收益", "Returns"},
    {Msg::kBestExpression, "表达式", "Expression"},

    {Msg::kPageLang, "zh-CN", "en"},
    {Msg::kPageTitle, "tavrin-batch 报告", "tavrin-batch report"},
    {Msg::kPageHeading, "Alpha 模拟报告", "Alpha simulation report"},
    {Msg::kPageBatchesMade, "%1 个批次，生成于 %2", "Batches: %1, made at %2"},
    {Msg::kPageCardRecords, "记录", "Records"},
    {Msg::kPageCardSuccesses, "成功", "Succeeded"},
    {Msg::kPageCardFailures, "失败", "Failed"},
    {Msg::kPageCardFigures, "带指标", "With figures"},
    {Msg::kPageNoScriptTable,
     "本报告有 %1 条记录，没有脚本时表格只列出前 %2 条；筛选、排序和图表需要脚本，"
     "请在允许脚本的浏览器中打开。完整的数据在 report.csv 中。",
     "This report has %1 records; without its script the table lists only the first %2. "
     "Filters, sorting and plots need the script: open the page in a browser that allows "
     "scripts. The whole data is in report.csv."},
    {Msg::kPageLoading, "正在载入全部记录…", "Loading every record…"},
    {Msg::kPagePlots, "图表", "Plots"},
    {Msg::kPagePlotsNeedScript, "图表由页面的脚本绘制。",
     "The plots are drawn by the page's script."},
    {Msg::kPagePlotTurnover, "夏普比率与换手率（当前所选；悬停看表达式，点击找到记录）",
     "Sharpe against turnover (the records chosen; hover for the expression, click to find "
     "the record)"},
    {Msg::kPagePlotTurnoverLabel, "夏普比率与换手率", "Sharpe against turnover"},
    {Msg::kPagePlotFitness, "夏普比率与适应度（当前所选；悬停看表达式，点击找到记录）",
     "Sharpe against fitness (the records chosen; hover for the expression, click to find "
     "the record)"},
    {Msg::kPagePlotFitnessLabel, "夏普比率与适应度", "Sharpe against fitness"},
    {Msg::kPageLegendFitness, "颜色: 适应度（蓝低红高，灰色: 无）",
     "Colour: fitness (blue low, red high, grey: none)"},
    {Msg::kPageLegendTurnover, "颜色: 换手率（蓝低红高，灰色: 无）",
     "Colour: turnover (blue low, red high, grey: none)"},
    {Msg::kPagePlotHistogram, "夏普比率分布（当前所选）",
     "Distribution of Sharpe (the records chosen)"},
    {Msg::kPagePlotHistogramLabel, "夏普比率分布", "Distribution of Sharpe"},
    {Msg::kPageRecords, "全部记录", "All records"},
    {Msg::kPageFilterRecords, "筛选记录", "Filter the records"},
    {Msg::kPageFilter, "筛选", "Filter"},
    {Msg::kPageFilterPlaceholder, "筛选: 表达式、Alpha ID、原因、设置…",
     "Filter: expression, alpha ID, reason, settings…"},
    {Msg::kPageStatus, "状态", "Status"},
    {Msg::kPageAllStatuses, "全部状态", "Every status"},
    {Msg::kPageBatch, "批次", "Batch"},
    {Msg::kPageAllBatches, "全部批次", "Every batch"},
    {Msg::kPageRanges, "指标范围", "Figure ranges"},
    {Msg::kPageLatest, " 每个表达式和设置只看最新一次",
     " Only the latest of each expression and settings"},
    {Msg::kPagePlotColour, "图的颜色 ", "Plot colour "},
    {Msg::kPageColourFigure, "指标", "Figure"},
    {Msg::kPageColumns, "列", "Columns"},
    {Msg::kPageDownload, "下载所选 CSV", "Download the chosen as CSV"},
    {Msg::kPageShown, "显示 ", "Showing "},
    {Msg::kPageShownRest, " 条 · 点击列名排序", " · click a column's name to sort"},
    {Msg::kPageFailures, "失败原因", "Reasons of failure"},
    {Msg::kPageNoFailures, "没有失败的记录。", "No record failed."},
    {Msg::kPageReason, "原因", "Reason"},
    {Msg::kPageCount, "次数", "Count"},
    {Msg::kPageEmptyMessage, "(空)", "(empty)"},
    {Msg::kPageMoreReasons, "另有 %1 种较少见的原因（见 report.csv）。",
     "Rarer reasons not shown: %1 (see report.csv)."},
    {Msg::kColExpression, "表达式", "Expression"},
    {Msg::kColStatus, "状态", "Status"},
    {Msg::kColMessage, "失败原因", "Reason of failure"},
    {Msg::kColSettings, "设置", "Settings"},
    {Msg::kColTimeCost, "耗时（秒）", "Time (s)"},
    {Msg::kColTimestamp, "时间", "Time stamp"},
    {Msg::kColBatch, "批次", "Batch"},
    {Msg::kColFile, "结果文件", "Results file"},
    {Msg::kFigSharpe, "夏普比率", "Sharpe"},
    {Msg::kFigAnnualReturn, "年化收益", "Annual return"},
    {Msg::kFigAnnualVolatility, "年化波动率", "Annual volatility"},
    {Msg::kFigMaxDrawdown, "最大回撤", "Max drawdown"},
    {Msg::kFigInformationRatio, "信息比率", "Information ratio"},
    {Msg::kFigTailRatio, "尾部比率", "Tail ratio"},
    {Msg::kFigCommonRatio, "共性比率", "Common ratio"},
    {Msg::kFigScore, "评分", "Score"},
    {Msg::kFigTurnover, "换手率", "Turnover"},
    {Msg::kFigSpecificReturn, "特质收益", "Specific return"},
    {Msg::kFigSpecificRisk, "特质风险", "Specific risk"},
    {Msg::kFigTopMinusBottom, "多空收益差", "Top minus bottom"},
    {Msg::kFigTopDecile, "头部十分位收益", "Top decile return"},
    {Msg::kFigBottomDecile, "尾部十分位收益", "Bottom decile return"},
    {Msg::kFigIc, "信息系数", "IC"},
    {Msg::kFigIcDecay, "信息系数衰减", "IC decay"},
    {Msg::kFigTotalReturn, "总收益", "Total return"},
    {Msg::kFigCapacity, "容量", "Capacity"},
    {Msg::kFigFitness, "适应度", "Fitness"},
    {Msg::kFigInstrumentCount, "标的数", "Instruments"},
    {Msg::kFigStartDate, "开始日期", "Start date"},
    {Msg::kFigEndDate, "结束日期", "End date"},

    {Msg::kDryRunCombinations, "设置组合: %1 种（%2），共 %3 次提交",
     "Combinations of settings: %1 (%2), submissions: %3"},
    {Msg::kDryRunTooMany, "无法运行: 共 %1 次提交，超过 %2 次",
     "cannot run: %1 submissions, more than %2"},
    {Msg::kDryRunEndPlan, "试运行结束: %1 个表达式，%2 次提交，%3 个有警告",
     "Dry run finished. Expressions: %1, submissions: %2, with warnings: %3"},
    {Msg::kBestVariants, "变体",
     "Variants"},
    {Msg::kBestSharpeRange, "夏普比率范围",
     "Sharpe range"},
    {Msg::kPageShowAllExpressions, "显示全部表达式",
     "Show every expression"},
    {Msg::kPageRobustTitle, "稳健性：每个表达式在各设置下",
     "Robustness: each expression across its settings"},
    {Msg::kPageRobustAbout, "按上面的筛选（表达式本身除外）；变体: 不同设置的个数；最小、中位数、最大: 其有限的夏普比率和适应度；点击表达式只看它的记录",
     "Filtered as above (but for the expression itself); variants: the number of distinct settings; minimum, median, maximum: of its finite Sharpe and fitness; click an expression to see its records only"},
    {Msg::kPageRobustNeedsScript, "稳健性由页面的脚本计算。",
     "The robustness is computed by the page's script."},
    {Msg::kPlanNotNameValue, "%1 的值应写成 名称=值，而不是 \"%2\"",
     "the value of %1 must be written NAME=VALUE, not \"%2\""},
    {Msg::kPlanUnknownSetting, "%1 的设置 \"%2\" 未知",
     "%1: the setting \"%2\" is unknown"},
    {Msg::kPlanKnownSettings, "；可用的设置: %1",
     "; the settings known: %1"},
    {Msg::kPlanWrongKind, "%1 的设置 %2 的值必须是%3，而不是 \"%4\"",
     "%1: the value of the setting %2 must be %3, not \"%4\""},
    {Msg::kPlanKindWhole, "整数",
     "a whole number"},
    {Msg::kPlanKindBoolean, "true 或 false",
     "true or false"},
    {Msg::kPlanSweptTwice, "%1 的设置 %2 给了两次",
     "%1: the setting %2 is given twice"},
    {Msg::kPlanValueTwice, "%1 的设置 %2 的值 \"%3\" 给了两次",
     "%1: the value \"%3\" of the setting %2 is given twice"},

    {Msg::kRequestLogin, "登录请求",
     "the login request"},
    {Msg::kRequestSubmission, "模拟请求",
     "the simulation request"},
    {Msg::kRequestProgress, "轮询请求",
     "the progress request"},
    {Msg::kRequestFigures, "指标请求",
     "the figures request"},
    {Msg::kRequestOther, "请求",
     "the request"},
    {Msg::kRetryLine, "重试 %1/%2: %3 秒后重新发送%4 (原因: %5)\n",
     "retry %1/%2: sending %4 again in %3 s (reason: %5)\n"},
    {Msg::kStatusReason, "状态码 %1",
     "status %1"},
    {Msg::kResuming, "继续未完成的批次 %1: 已完成 %2/%3 个\n",
     "Resuming the unfinished batch %1: %2/%3 done\n"},
    {Msg::kListJoin, "、",
     ", "},
    {Msg::kSubmittedTwice, "注意: 第 %1 个因子在上次中断时正在提交，平台可能已收到；本次重新提交，可能模拟两次\n",
     "note: expressions %1 were being submitted when the last run ended; the platform may have them; they are submitted again and may be simulated twice\n"},
    {Msg::kSaved, "结果已保存到 %1\n",
     "Results saved to %1\n"},
    {Msg::kSaveFailed, "保存结果失败: %1\n",
     "Saving the results failed: %1\n"},
    {Msg::kRecordsKeptAt, "（已完成的记录保存在 %1）",
     " (the finished records are kept in %1)"},
    {Msg::kHalted, "已停止提交: 无法在历史记录中标记提交，未发送的模拟可用 tavrin-batch --resume 继续: %1\n",
     "Submitting stopped: a submission could not be marked in the history; tavrin-batch --resume runs the simulations not sent: %1\n"},
    {Msg::kEntryBegins, "开始第 %1 个因子模拟 (共 %2 个)",
     "Simulating expression %1 (of %2)"},
    {Msg::kEntryShown, "因子: %1",
     "Alpha: %1"},
    {Msg::kEarlier, "已有成功的模拟 (Alpha ID: %1, %2)",
     "already simulated successfully (Alpha ID: %1, %2)"},
    {Msg::kLoadingAccount, "正在加载账号配置...\n",
     "Loading the account...\n"},
    {Msg::kLoadingAlphas, "正在加载Alpha表达式...\n",
     "Loading the alpha expressions...\n"},
    {Msg::kLoggingIn, "\n正在登录Tavrin API...\n",
     "\nLogging in to the Tavrin API...\n"},
    {Msg::kUnfinishedHint, "提示: %1 记录着这份 alphas.json 未完成的批次，可用 tavrin-batch --resume 继续；本次重新运行全部表达式\n",
     "hint: %1 holds an unfinished batch of this alphas.json, which tavrin-batch --resume takes up; this run runs every expression again\n"},
    {Msg::kLoginStatus, "登录状态: %1\n",
     "Login status: %1\n"},
    {Msg::kLoggedIn, "登录成功!\n",
     "Logged in!\n"},
    {Msg::kBatchBegins, "\n开始Alpha因子模拟...\n",
     "\nSimulating the alphas...\n"},
    {Msg::kEntrySkipped, "跳过第 %1 个因子: %2\n",
     "Skipping expression %1: %2\n"},
    {Msg::kEntryRefetching, "第 %1 个因子%2，但没有指标，重新获取指标\n",
     "Expression %1: %2, but without figures; fetching them again\n"},
    {Msg::kPausing, "\n等待 %1 秒后开始下一个...\n",
     "\nWaiting %1 s before the next one...\n"},
    {Msg::kFewerWorkers, "警告: 无法启动更多线程，同时运行 %1 个\n",
     "warning: no more threads could be started; running %1 at once\n"},
    {Msg::kInterruptedSaving, "\n已中断，正在保存已完成的结果...\n",
     "\nInterrupted; saving the finished results...\n"},
    {Msg::kSavingFinished, "正在保存已完成的结果...\n",
     "Saving the finished results...\n"},
    {Msg::kUnfinishedKept, "未完成的批次记录在 %1，可用 tavrin-batch --resume 继续\n",
     "The unfinished batch is kept in %1; tavrin-batch --resume takes it up\n"},
    {Msg::kRepeatSkipped, "跳过第 %1 个因子: 与第 %2 个因子相同，沿用其结果\n",
     "Skipping expression %1: the same as expression %2, whose result it takes\n"},
    {Msg::kBusy, "模拟提交状态: 429\n平台同时运行的模拟已满，%1 秒后重新提交\n",
     "Submission status: 429\nThe platform runs as many simulations as it allows; submitting again in %1 s\n"},
    {Msg::kBusyFirst, "平台的消息: %1（本批次没有运行中的模拟，最多等待 %2 秒）\n",
     "The platform's message: %1 (this batch has no simulation running; waiting at most %2 s)\n"},
    {Msg::kSubmissionStatus, "模拟提交状态: %1\n",
     "Submission status: %1\n"},
    {Msg::kGaveUpFull, "本批次没有运行中的模拟，平台仍然已满 (已等待 %1 秒)，不再重新提交\n",
     "This batch has no simulation running and the platform is still full (waited %1 s); not submitting again\n"},
    {Msg::kFollowingAgain, "继续查询进度: %1\n",
     "Following the progress again: %1\n"},
    {Msg::kFollowing, "进度URL: %1\n",
     "Progress URL: %1\n"},
    {Msg::kWaiting, "等待 %1 秒...\n",
     "Waiting %1 s...\n"},
    {Msg::kUnexpectedAnswer, "当前状态: %1\n",
     "Current status: %1\n"},
    {Msg::kAlphaMade, "生成的Alpha ID: %1\n",
     "Alpha ID made: %1\n"},
    {Msg::kFiguresFailed, "警告: 获取Alpha指标失败: %1\n",
     "warning: fetching the alpha's figures failed: %1\n"},
    {Msg::kOutcomeFailed, "✗ 因子模拟失败: %1",
     "✗ Simulation failed: %1"},
    {Msg::kOutcomeFailedDetail, "耗时: %1，错误: %2",
     "Time: %1, error: %2"},
    {Msg::kOutcomeSucceeded, " 因子模拟成功: %1\n",
     " Simulation succeeded: %1\n"},
    {Msg::kOutcomeSucceededDetail, "  耗时: %1，Alpha ID: %2\n",
     "  Time: %1, Alpha ID: %2\n"},
    {Msg::kKeyFigures, "  关键指标:\n",
     "  Key figures:\n"},
    {Msg::kKeySharpe, "    夏普比率: %1\n",
     "    Sharpe ratio: %1\n"},
    {Msg::kKeyReturn, "    年化收益: %1\n",
     "    Annual return: %1\n"},
    {Msg::kSummaryTitle, "模拟结果汇总\n",
     "Summary of the simulations\n"},
    {Msg::kSummaryCount, "总模拟因子数: %1\n",
     "Expressions simulated: %1\n"},
    {Msg::kSummarySucceeded, "成功: %1 个\n",
     "Succeeded: %1\n"},
    {Msg::kSummaryFailed, "失败: %1 个\n",
     "Failed: %1\n"},
    {Msg::kSummaryTime, "总耗时: %1\n",
     "Total time: %1\n"},
    {Msg::kSummaryStatus, "   状态: %1\n",
     "   Status: %1\n"},
    {Msg::kSummaryEntryTime, "   耗时: %1\n",
     "   Time: %1\n"},
    {Msg::kSummaryReason, "原因: %1",
     "Reason: %1"},
    {Msg::kSeconds, "%1秒",
     "%1 s"},
    {Msg::kMinutesSeconds, "%1分%2秒",
     "%1 min %2 s"},
    {Msg::kQuietFailed, "✗ 错误: %1，耗时: %2",
     "✗ error: %1, time: %2"},
    {Msg::kQuietSucceeded, " Alpha ID: %1，夏普比率: %2，适应度: %3，换手率: %4，耗时: %5\n",
     " Alpha ID: %1, Sharpe: %2, fitness: %3, turnover: %4, time: %5\n"},
    {Msg::kQuietSummary, "模拟结果: 共 %1 个，成功 %2 个，失败 %3 个，总耗时 %4\n",
     "Results: %1 in all, %2 succeeded, %3 failed, total time %4\n"},
    {Msg::kStatusDone, "进度 %1/%2",
     "done %1/%2"},
    {Msg::kStatusSucceeded, "成功 %1",
     "succeeded %1"},
    {Msg::kStatusFailed, "失败 %1",
     "failed %1"},
    {Msg::kStatusElapsed, "已用 %1",
     "elapsed %1"},
    {Msg::kStatusRemaining, "预计剩余 %1",
     "left about %1"},
    {Msg::kStatusNext, "下一个 ",
     "next "},
    {Msg::kStatusWait, "等待 %1",
     "waiting %1"},
    {Msg::kInterrupted, "已中断",
     "interrupted"},
    {Msg::kRequestInterrupted, "请求已中断",
     "request interrupted"},
    {Msg::kLoginNotMade, "创建登录请求失败: %1",
     "making the login request failed: %1"},
    {Msg::kLoginNotSent, "发送登录请求失败: %1",
     "sending the login request failed: %1"},
    {Msg::kLoginRefusedStatus, "登录失败，状态码: %1",
     "login failed, status: %1"},
    {Msg::kLoginFailed, "登录失败: %1",
     "login failed: %1"},
    {Msg::kRequestNotMade, "创建请求失败: %1",
     "making the request failed: %1"},
    {Msg::kRequestFailed, "请求失败: %1",
     "the request failed: %1"},
    {Msg::kHttpStatus, "HTTP状态码: %1",
     "HTTP status: %1"},
    {Msg::kJsonFailed, "解析JSON失败: %1",
     "parsing the JSON failed: %1"},
    {Msg::kNotLoggedIn, "请先调用Login()登录",
     "not logged in: call Login() first"},
    {Msg::kSubmissionNotMade, "创建模拟请求失败: %1",
     "making the simulation request failed: %1"},
    {Msg::kSubmissionNotSent, "发送模拟请求失败: %1",
     "sending the simulation request failed: %1"},
    {Msg::kSubmissionRefused, "模拟请求失败: %1",
     "the simulation request failed: %1"},
    {Msg::kNoProgressUrl, "未获取到模拟进度URL",
     "the answer gave no progress URL"},
    {Msg::kSimulationFailed, "因子模拟失败: %1",
     "the simulation failed: %1"},
    {Msg::kProgressNotHttps, "轮询请求失败: 进度地址不是完整的 https 地址: %1",
     "the progress request failed: the progress address is not a whole https address: %1"},
    {Msg::kProgressNotMade, "创建轮询请求失败: %1",
     "making the progress request failed: %1"},
    {Msg::kProgressElsewhere, "轮询请求失败: 进度地址不在平台的 https 地址上，已拒绝访问: %1",
     "the progress request failed: the progress address is not on the platform's https address; refused: %1"},
    {Msg::kProgressFailed, "轮询请求失败: %1",
     "the progress request failed: %1"},
    {Msg::kProgressParseFailed, "解析轮询响应失败: %1",
     "parsing the progress answer failed: %1"},
    {Msg::kNoOutcome, "轮询超时或状态异常",
     "the progress timed out or ended in an unexpected state"},
    {Msg::kBodyIncomplete, "%1, 响应体不完整: %2",
     "%1, the body incomplete: %2"},
    {Msg::kUnknownError, "未知错误",
     "unknown error"},
    {Msg::kNotSentUnmarked, "模拟请求未发送: 无法在历史记录中标记提交: %1",
     "the simulation request was not sent: its submission could not be marked in the history: %1"},
    {Msg::kHistoryWriteFailed, "警告: 无法写入历史记录，本批次的进度不再完整记录，中断后可能无法继续: %1",
     "warning: the history cannot be written; this batch's progress is no longer recorded in full, and it may not be resumable after an interrupt: %1"},
    {Msg::kBatchName, "%1 批次 %2",
     "%1 batch %2"},
    {Msg::kHistoryUnusable, "警告: 无法使用历史记录，本批次的进度不会被记录: %1",
     "warning: the history cannot be used; this batch's progress is not recorded: %1"},
    {Msg::kHistoryKeptAside, "警告: %1 已损坏，已移至 %2，新建了历史记录",
     "warning: %1 is damaged, moved to %2; a new history was made"},
    {Msg::kListEmpty, "alphas.json 文件为空",
     "alphas.json is empty"},
    {Msg::kConfirmSubmissions, "将提交 %1 次模拟，确定要发送吗？[y/N] ",
     "%1 simulations will be submitted; send them? [y/N] "},
    {Msg::kNotConfirmed, "未发送: 共 %1 次提交，超过 %2 次；确认后加 --yes 运行",
     "not sent: %1 submissions, more than %2; run with --yes once sure"},
    {Msg::kResumeIgnoresPlan, "警告: --resume 按批次开始时的设置继续（%1），忽略本次给出的 %2",
     "warning: --resume goes on with the settings its batch began with (%1) and ignores the %2 given now"},
    {Msg::kNoPlan, "没有 --set 和 --sweep",
     "no --set and no --sweep"},
    {Msg::kResumeSuperseded, "无法继续: %1 未完成，但之后的批次 %2 已运行完这份 alphas.json",
     "cannot resume: %1 is unfinished, but the later batch %2 ran this alphas.json to its end"},
    {Msg::kResumePublished, "无法继续: %1 已完成，结果已保存到 %2",
     "cannot resume: %1 is finished, its results saved to %2"},
    {Msg::kResumeOtherList, "无法继续: %1 属于另一份 alphas.json（列表已更改），没有这份列表未完成的批次",
     "cannot resume: %1 belongs to another alphas.json (the list changed); there is no unfinished batch of this list"},
    {Msg::kResumeNone, "无法继续: %1/ 下没有这份 alphas.json 未完成的批次",
     "cannot resume: %1/ holds no unfinished batch of this alphas.json"},
    {Msg::kCannotResume, "无法继续: %1",
     "cannot resume: %1"},
    {Msg::kSkipDoneUnreadable, "无法使用 --skip-done: 无法读取历史记录: %1",
     "cannot use --skip-done: the history cannot be read: %1"},
    {Msg::kSkipDoneNeedsHistory, "--skip-done 需要历史记录",
     "--skip-done needs the history"},
    {Msg::kSkipDoneBesideRunningBatch,
     "无法使用 --skip-done: %1 正在另一个进程中运行这份 alphas.json，等它结束后再运行",
     "cannot use --skip-done: %1 is running this alphas.json in another process; "
     "run again once it has ended"},
    {Msg::kHistoryRemoved, "警告: 历史记录 %1 已被删除，本批次的记录只在结果文件中",
     "warning: the history %1 was removed; this batch's records are only in the results file"},
    {Msg::kHistoryMissesRecords, "警告: 历史记录缺少本批次的部分记录，%1 保持未完成，可用 tavrin-batch --resume 补全",
     "warning: the history lacks some of this batch's records; %1 stays unfinished, and tavrin-batch --resume completes it"},
    {Msg::kInternalError, "内部错误: %1",
     "internal error: %1"},
    {Msg::kInternalErrorBare, "内部错误",
     "internal error"},
    {Msg::kBatchLabel, "批次 %1",
     "batch %1"},
    {Msg::kBatchBusy, "%1 正由另一个进程运行",
     "%1 is being run by another process"},
    {Msg::kBatchNotTaken, "%1 无法由本进程接管: %2",
     "%1 cannot be taken over by this process: %2"},
    {Msg::kBatchMissing, "%1 不存在",
     "%1 does not exist"},
    {Msg::kBatchFinished, "%1 已经完成",
     "%1 is finished already"},
    {Msg::kBatchOtherLength, "%1 有 %2 个条目，列表有 %3 个",
     "%1 has %2 entries, the list %3"},
    {Msg::kNotJson, "不是 JSON: %1",
     "not JSON: %1"},
    {Msg::kNotRecordList, "不是结果文件: 不是记录的列表",
     "not a results file: not a list of records"},
    {Msg::kNotRecord, "不是结果文件: 第 %1 条记录: %2",
     "not a results file: record %1: %2"},
    {Msg::kRedirectRefused, "重定向到平台之外的地址，已拒绝: %1",
     "a redirect off the platform's address, refused: %1"},
    {Msg::kAddressNul, "地址含有 NUL 字符",
     "the address holds a NUL character"},
    {Msg::kUserNameText, "用户名",
     "the user name"},
    {Msg::kPasswordText, "密码",
     "the password"},
    {Msg::kTextNul, "%1含有 NUL 字符，无法按原样发送",
     "%1 holds a NUL character and cannot be sent as it is"},
    {Msg::kTextTooLong, "%1超过 %2 字节，无法发送",
     "%1 is longer than %2 bytes and cannot be sent"},
    {Msg::kBodyTooLarge, "响应体超过 %1 MiB 上限",
     "the body is over the limit of %1 MiB"},
};

// The array's size is deduced from its entries, so an enumerator added without an entry, or an
// entry without an enumerator, stops the build here. Only the count is compared: two entries in
// swapped places still compile, and each id would then give the other's text, because SayWith goes
// by position and does not read the id stored in the entry. A new message therefore needs its
// entry at the same place in the table as its enumerator has in Msg. kCount is the number of
// messages and has no entry of its own.
static_assert(sizeof(kMessages) / sizeof(kMessages[0]) == static_cast<size_t>(Msg::kCount),
              "every message has its entry");

}  // namespace

// Matches the whole name exactly, with regard to case: "en" is known, while "EN", "en_US",
// "english" and an empty name are not. An unknown name gives nullopt rather than a default
// language, so the caller can tell a wrong name from a valid choice and decide itself whether to
// report it or fall back. A language added here also needs a form in every table entry and a
// branch in SayWith.
std::optional<Language> LanguageNamed(std::string_view name) {
  if (name == "zh") return Language::kZh;
  if (name == "en") return Language::kEn;
  return std::nullopt;
}

// The table is local to this file, and this is how other code reaches the raw entries, with their
// ids and both language forms still holding their %1 placeholders. The pointer carries no length:
// a loop over it must stop before Msg::kCount, which the static_assert above ties to the number of
// entries. The array has static storage, so the pointer stays valid for the whole run and must not
// be freed.
const MessageForms* AllMessages() { return kMessages; }

namespace {

// The common body of both Say functions; Args is an initializer_list of views or a vector of
// strings. It needs only size(), a begin() that an offset can be added to, and elements that can
// be appended to a std::string. The form is read once from left to right, and the text of an
// argument is appended without being scanned again. An expression or file name that itself
// contains "%2" is thus shown as it is, and cannot pull in another argument. With the form "done
// %1/%2" and the arguments "3" and "10" the result is "done 3/10".
template <typename Args>
std::string SayWith(Language lang, Msg id, const Args& args) {
  // The id is used as an index without a range check, so it must be a real message: Msg::kCount,
  // or a number cast to Msg beyond it, would read past the end of the table. The reference avoids
  // copying the entry.
  const MessageForms& m = kMessages[static_cast<size_t>(id)];
  // English is chosen only for kEn; any other value takes the Chinese form, so a further language
  // would silently come out as Chinese until it gets its own branch. The view refers to the
  // table's own text, which outlives the call.
  std::string_view form = lang == Language::kEn ? m.en : m.zh;
  std::string out;
  // The 32 extra bytes are a guess at the arguments' length that spares most short messages a
  // second allocation. They are no limit: the string grows when longer arguments are appended, and
  // the result is the same whatever the number is.
  out.reserve(form.size() + 32);
  // The index counts bytes of the form, not characters. Each pass handles one plain byte or one
  // whole placeholder; the second case moves the index an extra step inside the body.
  for (size_t i = 0; i < form.size(); ++i) {
    // A placeholder is a percent sign directly followed by a digit from 1 to 9. The length test
    // comes before the look at the next byte, so a percent sign at the very end is copied as plain
    // text instead of reading beyond the form. "%0", "% " and "%%" are no placeholders either, and
    // their first percent sign is copied. There is no escape: "%%1" gives a percent sign followed
    // by the first argument, so a form cannot show the literal characters "%1" except through an
    // argument.
    if (form[i] == '%' && i + 1 < form.size() && form[i + 1] >= '1' && form[i + 1] <= '9') {
      // Turns the digit into a zero-based position: '1' gives 0 and '9' gives 8. Only one digit is
      // read, so "%10" means the first argument followed by a plain 0, and a message can use at
      // most nine different arguments.
      const size_t k = static_cast<size_t>(form[i + 1] - '1');
      // Arguments are taken by number, not by the order in which the form mentions them, which
      // lets the two languages differ in word order: in kRetryLine the Chinese form has %3 before
      // %4 and the English one %4 before %3. A number may also be used more than once, as %1 is in
      // kAccountHomeOpen. When the caller gave fewer arguments, the placeholder yields nothing;
      // arguments that the form does not mention are dropped without notice. The iterator is used
      // because initializer_list has no subscript operator.
      if (k < args.size()) out += *(args.begin() + k);
      // Steps onto the digit, and the loop's own increment then steps past it. Without this the
      // digit would be printed after the argument: "done %1" with "3" would become "done 31".
      ++i;
      // Stands outside the test for the argument's presence, so a placeholder without an argument
      // vanishes as a whole instead of being copied as "%1". An unfilled number therefore shows up
      // only as a gap in the sentence.
      continue;
    }
    // Copying byte by byte keeps the Chinese text intact: every byte of a multi-byte UTF-8
    // character is 0x80 or above, so none can be mistaken for a percent sign or a digit. No blank
    // is added around an argument, so spacing belongs to the forms. The English kDryRunAccount
    // ends in "from%2" and kDryRunFromEnvironment begins with a blank, while their Chinese forms
    // join without one; a blank added to or removed from one must be matched in the other.
    out += form[i];
  }
  // The text ends just as its form does. Some forms carry their own final line break, such as
  // kSaved, and others do not, such as kOutOfMemory, where main adds it. Adding or removing a "\n"
  // in the table therefore changes what the callers have to append.
  return out;
}

}  // namespace

// The form for arguments written out at the call, as in main's {e.what()}; a braced list of texts
// prefers this overload to the vector one. The elements are views, so no argument is copied before
// it is appended. The texts behind them have to live until the call returns, which temporaries
// written inside the braces do. The returned string owns its characters and keeps no tie to the
// arguments. A null char pointer must not be among them, since a string_view cannot be made from
// one.
std::string Say(Language lang, Msg id, std::initializer_list<std::string_view> args) {
  return SayWith(lang, id, args);
}

// The form for arguments gathered at run time, when their number or content is not fixed at the
// place of the call. The strings are only read, and the expansion is the same as for a braced
// list: the element at index 0 fills %1, the next one %2, and elements from the tenth on can never
// be shown.
std::string Say(Language lang, Msg id, const std::vector<std::string>& args) {
  return SayWith(lang, id, args);
}

// Decodes the text one code point at a time and stops at the first that lies in one of the East
// Asian ranges below. One such character is enough, wherever it stands, so a mostly English line
// with a single Chinese word or a full-width colon counts. Latin letters with accents, emoji such
// as U+1F600, and the marks ✓, ✗, … and · found in the table's English forms do not. An empty text
// gives false. The argument must be UTF-8; text in another encoding is not recognised as Chinese
// but mostly skipped as undecodable.
bool ContainsCjk(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // Has a value only of use when decoding succeeds; the failure branch below leaves before it is
    // looked at.
    uint32_t cp = 0;
    // The result is the number of bytes that the character at position i takes, and 0 when no
    // well-formed character starts there. WriteString in json_writer.cpp relies on the same
    // convention.
    const size_t n = DecodeUtf8(text, i, &cp);
    // This has to be handled before the index is advanced by n: adding 0 would leave the loop at
    // the same byte forever.
    if (n == 0) {
      // Only one byte is given up, so the search takes hold again at the next character's start.
      // With a stray 0xFF before the bytes E4 B8 AD, the first pass skips the 0xFF and the second
      // decodes U+4E2D, which gives true. Malformed bytes by themselves never make the answer
      // true.
      ++i;
      continue;
    }
    // The index can move on before the test because cp already holds the character. It moves by
    // the whole sequence, three bytes for U+4E2D, so the next pass does not begin in the middle of
    // a character.
    i += n;
    // Both ends of each range count. The first one is wide on purpose of coverage: it spans CJK
    // punctuation, kana and the main ideographs, so "。" (U+3002) is enough by itself. The next two
    // hold Korean letters and syllables, then come compatibility ideographs, vertical forms and
    // the half-width and full-width forms, such as "：" (U+FF1A). The last takes in planes 2 and 3,
    // where the rarer ideographs are. A curly quote, U+201C, lies below the first range and does
    // not count.
    if ((cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xA960 && cp <= 0xA97F) ||
        (cp >= 0xAC00 && cp <= 0xD7FF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
        (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFFEF) ||
        (cp >= 0x20000 && cp <= 0x3FFFF)) {
      // Leaves at the first match, so the rest of the text is neither decoded nor checked; true
      // says nothing about whether what follows is well formed.
      return true;
    }
  }
  // Reached only after the index has passed the last byte, so false means that the whole text was
  // looked through. It covers plain ASCII, an empty text and one made up entirely of undecodable
  // bytes alike.
  return false;
}
