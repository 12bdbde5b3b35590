// The installed files (cmake --install into a scratch prefix) and the
// Debian package, checked with the tools that will use them: bash, zsh and
// fish load the completions, groff renders the manual page, dpkg-deb reads
// the package; and with the checkers Debian runs on what it ships: lintian
// on the package, mandoc and groff's warnings on the manual page,
// shellcheck on the scripts. A tool that is missing skips its test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The program `name` on PATH; "" when there is none.
std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

const std::set<std::string> kInstalled = {
    "bin/tavrin-batch",
    "share/man/man1/tavrin-batch.1.gz",
    "share/doc/tavrin-batch/copyright",
    "share/doc/tavrin-batch/changelog.gz",
    "share/bash-completion/completions/tavrin-batch",
    "share/zsh/vendor-completions/_tavrin-batch",
    "share/fish/vendor_completions.d/tavrin-batch.fish",
};

// The bytes of the gzip file `file`, decompressed; "" when gzip fails.
std::string Gunzip(const std::string& file) {
  const std::string gzip = Which("gzip");
  std::string out, err;
  if (gzip.empty() || RunToEnd(gzip, "/", &out, &err, {}, 30, {"-dc", file}) != 0) return "";
  return out;
}

// A gzip file made without the original's name and time in its header
// (gzip -n), so that the same text always gives the same bytes.
void ExpectReproducibleGzip(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string header(10, '\0');
  ASSERT_TRUE(in.read(header.data(), header.size())) << file;
  EXPECT_EQ(header.substr(0, 3), "\x1f\x8b\x08") << file;
  EXPECT_EQ(header[3] & 0x08, 0) << file << ": holds a file name";
  EXPECT_EQ(header.substr(4, 4), std::string(4, '\0')) << file << ": holds a time";
}

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new TempDir;
    std::string out, err;
    status_ = RunToEnd(TAVRIN_CMAKE, prefix_->path(), &out, &err, {}, 60,
                       {"--install", TAVRIN_BUILD_DIR, "--prefix", prefix_->path()});
    log_ = out + err;
  }
  static void TearDownTestSuite() { delete prefix_; }
  void SetUp() override { ASSERT_EQ(status_, 0) << log_; }
  static std::string File(const std::string& relative) { return prefix_->File(relative); }
  // The installed manual page, decompressed into `dir`.
  static std::string ManualPage(const TempDir& dir) {
    const std::string page = Gunzip(File("share/man/man1/tavrin-batch.1.gz"));
    EXPECT_NE(page.find(".TH TAVRIN-BATCH 1 "), std::string::npos) << "the page was read";
    dir.Write("tavrin-batch.1", page);
    return dir.File("tavrin-batch.1");
  }

  // Every long option the installed program's usage names (its own and the
  // report's), as "--name".
  static std::set<std::string> OptionsOfTheUsage() {
    std::set<std::string> options;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"report", "--help"}}) {
      std::string out, err;
      EXPECT_EQ(RunToEnd(File("bin/tavrin-batch"), prefix_->path(), &out, &err, {}, 30, args), 0);
      for (size_t at = out.find("--"); at != std::string::npos; at = out.find("--", at + 2)) {
        size_t end = at + 2;
        while (end < out.size() && (std::islower(static_cast<unsigned char>(out[end])) ||
                                    (out[end] == '-' && end > at + 2))) {
          ++end;
        }
        if (end > at + 2) options.insert(out.substr(at, end - at));
      }
    }
    return options;
  }

  static TempDir* prefix_;
  static int status_;
  static std::string log_;
};
TempDir* Installed::prefix_ = nullptr;
int Installed::status_ = -1;
std::string Installed::log_;

TEST_F(Installed, EachFileAndNothingElse) {
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(prefix_->path())) {
    if (e.is_regular_file()) found.insert(fs::relative(e.path(), prefix_->path()).string());
  }
  EXPECT_EQ(found, kInstalled);
  std::string out, err;
  EXPECT_EQ(RunToEnd(File("bin/tavrin-batch"), prefix_->path(), &out, &err, {}, 30, {"--version"}),
            0);
  EXPECT_EQ(out.rfind("tavrin-batch ", 0), 0u) << out;
}

TEST_F(Installed, BashCompletionLoadsAndCompletes) {
  const std::string bash = Which("bash");
  if (bash.empty()) GTEST_SKIP() << "no bash";
  // Each line: the words typed so far (the last one being completed), the
  // candidates offered.
  const std::string script = R"(
source "$1" || exit 1
complete -p tavrin-batch || exit 1
for line in "tavrin-batch --d" "tavrin-batch -j |" "tavrin-batch re" "tavrin-batch --fail" \
            "tavrin-batch report --h" "tavrin-batch -- |" "tavrin-batch report t" \
            "tavrin-batch --sk" "tavrin-batch report -o |"; do
  read -ra COMP_WORDS <<< "${line%|}"
  [[ $line == *'|' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _tavrin_batch
  echo "$line => ${COMPREPLY[*]}"
done
)";
  TempDir dir;
  dir.Write("t1.json", "[]");
  dir.Write("t2.txt", "");
  fs::create_directory(dir.File("sub"));
  std::string out, err;
  ASSERT_EQ(RunToEnd(bash, dir.path(), &out, &err, {}, 30,
                     {"--norc", "-c", script, "bash", File("share/bash-completion/completions/tavrin-batch")}),
            0)
      << out << err;
  EXPECT_EQ(out,
            "complete -F _tavrin_batch tavrin-batch\n"
            "tavrin-batch --d => --dry-run\n"
            "tavrin-batch -j | => 1 2 3 4 5 6 7 8 9 10\n"
            "tavrin-batch re => report\n"
            "tavrin-batch --fail => --fail-on-error\n"
            "tavrin-batch report --h => --help\n"
            "tavrin-batch -- | => \n"
            "tavrin-batch report t => t1.json\n"
            "tavrin-batch --sk => --skip-done\n"
            "tavrin-batch report -o | => sub\n");
  EXPECT_EQ(err, "");
}

// zsh's completion system (compinit in a scratch home) run on a
// pseudo-terminal (zpty), with the completion's directory first in $fpath;
// a tab after each line, and every candidate the completion adds caught at
// compadd.
TEST_F(Installed, ZshCompletionLoadsAndCompletes) {
  const std::string zsh = Which("zsh");
  if (zsh.empty()) GTEST_SKIP() << "no zsh";
  // $1: the completion's directory; then the lines, as for bash.
  const std::string script = R"(
zmodload zsh/zpty || exit 1
dir=$1; shift
for line in "$@"; do
  zpty z 'zsh -f -i' || exit 1
  zpty -w z "fpath=(${(q)dir} \$fpath); autoload -Uz compinit && compinit -u -D"
  # Each word compadd adds, on a line of its own after "<m>"; a query of
  # compadd (-O, -A, -D) adds nothing.
  zpty -w z 'compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi; local -a m; builtin compadd -A m "$@"; print -rl -- "<"m">"${^m}; builtin compadd "$@"; }'
  # The shell ends once the completion is done; no key runs the line.
  zpty -w z "comppostfuncs=(exit); bindkey '^I' complete-word; bindkey '^M' undefined-key; bindkey '^J' undefined-key"
  zpty -w -n z "${line%|}"$'\t'
  typeset -a found=()
  while zpty -r z out; do
    [[ $out == *'<m>'* ]] && { out=${out##*<m>}; found+=("${out%%$'\r'*}"); }
  done
  zpty -d z 2>/dev/null
  found=(${(onu)found})
  print -r -- "$line => $found"
done
)";
  TempDir dir;
  dir.Write("t1.json", "[]");
  dir.Write("t2.txt", "");
  fs::create_directory(dir.File("sub"));
  std::string out, err;
  ASSERT_EQ(RunToEnd(zsh, dir.path(), &out, &err, {{"HOME", dir.path()}, {"TERM", "xterm"}}, 60,
                     {"-f", "-c", script, "zsh", File("share/zsh/vendor-completions"),
                      "tavrin-batch --par", "tavrin-batch --d", "tavrin-batch -j |",
                      "tavrin-batch re", "tavrin-batch --fail", "tavrin-batch report --h",
                      "tavrin-batch report t", "tavrin-batch --sk", "tavrin-batch report -o |",
                      "tavrin-batch --retries |", "tavrin-batch --dry-run --|"}),
            0)
      << out << err;
  EXPECT_EQ(out,
            "tavrin-batch --par => --parallel\n"
            "tavrin-batch --d => --dry-run\n"
            "tavrin-batch -j | => 1 2 3 4 5 6 7 8 9 10\n"
            "tavrin-batch re => report\n"
            "tavrin-batch --fail => --fail-on-error\n"
            "tavrin-batch report --h => --help\n"
            "tavrin-batch report t => t1.json\n"
            "tavrin-batch --sk => --skip-done\n"
            "tavrin-batch report -o | => sub\n"
            "tavrin-batch --retries | => 0 1 2 3 5 10 20\n"
            // Not what cannot go with --dry-run: --resume, --quiet, --json,
            // --fail-on-error.
            "tavrin-batch --dry-run --| => --help --lang --max-wait-full --parallel --retries --set --skip-done --sweep --version --yes\n");
  EXPECT_EQ(err, "");
}

TEST_F(Installed, ZshCompletionParses) {
  const std::string zsh = Which("zsh");
  if (zsh.empty()) GTEST_SKIP() << "no zsh";
  std::string out, err;
  EXPECT_EQ(RunToEnd(zsh, prefix_->path(), &out, &err, {}, 30,
                     {"-n", File("share/zsh/vendor-completions/_tavrin-batch")}),
            0)
      << err;
  EXPECT_EQ(err, "");
}

// Each shell's completions offer every option the usage names.
TEST_F(Installed, CompletionsKnowEveryOption) {
  std::set<std::string> options = OptionsOfTheUsage();
  EXPECT_GE(options.size(), 11u) << "the usage was read";
  const std::string bash = prefix_->Read("share/bash-completion/completions/tavrin-batch");
  const std::string zsh = prefix_->Read("share/zsh/vendor-completions/_tavrin-batch");
  const std::string fish = prefix_->Read("share/fish/vendor_completions.d/tavrin-batch.fish");
  for (const std::string& option : options) {
    if (option == "--") continue;
    EXPECT_NE(bash.find(option), std::string::npos) << "bash: " << option;
    EXPECT_NE(zsh.find(option), std::string::npos) << "zsh: " << option;
    EXPECT_NE(fish.find("-l " + option.substr(2) + " "), std::string::npos) << "fish: " << option;
  }
}

TEST_F(Installed, FishCompletionLoadsAndCompletes) {
  const std::string fish = Which("fish");
  if (fish.empty()) GTEST_SKIP() << "no fish";
  TempDir dir;
  dir.Write("t1.json", "[]");
  dir.Write("t2.txt", "");
  std::string out, err;
  ASSERT_EQ(RunToEnd(fish, dir.path(), &out, &err, {{"HOME", dir.path()}}, 30,
                     {"--no-config", "-c",
                      "source $argv[1]; and complete -C 'tavrin-batch --dr'; and "
                      "complete -C 'tavrin-batch report '",
                      File("share/fish/vendor_completions.d/tavrin-batch.fish")}),
            0)
      << out << err;
  EXPECT_EQ(out,
            "--dry-run\tCheck the input and show each submission, send nothing\n"
            "t1.json\tResults file\n");
}

TEST_F(Installed, ManualPageRendersWithoutWarnings) {
  if (Which("gzip").empty()) GTEST_SKIP() << "no gzip";
  TempDir dir;
  const std::string page = ManualPage(dir);
  std::string out, err;
  const std::string groff = Which("groff"), mandoc = Which("mandoc");
  if (!groff.empty()) {
    EXPECT_EQ(RunToEnd(groff, prefix_->path(), &out, &err, {{"LC_ALL", "C.UTF-8"}}, 30,
                       {"-man", "-Tutf8", "-ww", "-rLL=80n", page}),
              0);
  } else if (!mandoc.empty()) {
    EXPECT_EQ(RunToEnd(mandoc, prefix_->path(), &out, &err, {}, 30, {"-T", "lint", page}), 0);
    RunToEnd(mandoc, prefix_->path(), &out, &err, {}, 30, {"-T", "utf8", page});
  } else {
    GTEST_SKIP() << "neither groff nor mandoc";
  }
  EXPECT_EQ(err, "");
  // What it must say: every option and command, the files, the exit
  // statuses, the environment, examples.
  std::string plain;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1] == '\b') {
      ++i;  // overstrike: keep the second character
      continue;
    }
    plain += out[i];
  }
  std::set<std::string> options = OptionsOfTheUsage();
  EXPECT_GE(options.size(), 11u) << "the usage was read";
  for (const std::string& word : options) EXPECT_NE(plain.find(word), std::string::npos) << word;
  for (const char* word : {"report", "-j N", "account.json", "alphas.json", "EXIT STATUS",
                           "ENVIRONMENT", "TAVRIN_USERNAME", "XDG_CONFIG_HOME", "EXAMPLES"}) {
    EXPECT_NE(plain.find(word), std::string::npos) << word;
  }
}

// mandoc's lint (a date it can read, lines of at most 80 bytes, ...) and
// groff's warnings on its default device (a glyph every device has) find
// nothing in the installed page.
TEST_F(Installed, ManualPagePassesMandocLintAndGroffWarnings) {
  const std::string mandoc = Which("mandoc"), groff = Which("groff");
  if (Which("gzip").empty() || (mandoc.empty() && groff.empty())) {
    GTEST_SKIP() << "no gzip, or neither mandoc nor groff";
  }
  TempDir dir;
  const std::string page = ManualPage(dir);
  std::string out, err;
  if (!mandoc.empty()) {
    EXPECT_EQ(RunToEnd(mandoc, dir.path(), &out, &err, {}, 30, {"-T", "lint", "-W", "all", page}),
              0)
        << out << err;
    EXPECT_EQ(out + err, "");
  }
  if (!groff.empty()) {
    EXPECT_EQ(RunToEnd(groff, dir.path(), &out, &err, {}, 30, {"-man", "-ww", "-z", page}), 0)
        << err;
    EXPECT_EQ(out + err, "");
  }
}

// shellcheck (at its default severity: every finding) on every script and
// the bash completion. The zsh and fish completions are in languages it
// does not read; the tests above load them in their shells.
TEST(Shellcheck, ScriptsAndBashCompletion) {
  const std::string shellcheck = Which("shellcheck");
  if (shellcheck.empty()) GTEST_SKIP() << "no shellcheck";
  const std::string source = TAVRIN_SOURCE_DIR;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(source + "/scripts")) {
    if (e.path().extension() == ".sh") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_GE(files.size(), 6u) << "the scripts were found";
  files.push_back(source + "/completions/tavrin-batch.bash");
  for (const std::string& file : files) {
    std::vector<std::string> args = {"--format=gcc"};
    // shellcheck 0.9 takes the body of a function that only a trap calls
    // for unreachable code (SC2317): demo.sh's platform stop.
    if (fs::path(file).filename() == "demo.sh") args.push_back("--exclude=SC2317");
    args.push_back(file);
    std::string out, err;
    EXPECT_EQ(RunToEnd(shellcheck, source, &out, &err, {}, 60, args), 0) << file << "\n" << out << err;
    EXPECT_EQ(out + err, "") << file;
  }
}

// The package of this build, made into `dir` (its path in `deb`).
void MakePackage(const TempDir& dir, std::string* deb) {
  std::string out, err;
  // The configuration of the build, as `cpack -G DEB` in it reads it, but
  // without the step cpack runs first in a Makefile tree ("preinstall":
  // make all, the tests and tools included) and leaves out in a Ninja one:
  // the program is built before this test runs (its dependency), and a
  // make in the tree would build what the other tests run meanwhile.
  ASSERT_EQ(RunToEnd(TAVRIN_CPACK, dir.path(), &out, &err, {}, 100,
                     {"-G", "DEB", "--config", std::string(TAVRIN_BUILD_DIR) + "/CPackConfig.cmake",
                      "-D", "CPACK_CMAKE_GENERATOR=Ninja", "-B", dir.path()}),
            0)
      << out << err;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().extension() == ".deb") *deb = e.path().string();
  }
  ASSERT_FALSE(deb->empty()) << out;
}

// The package rules are the same in every build and run no code of ours
// but the packaged program's --version; a package of an instrumented
// program is none anyone ships. Checked in the plain build.
#ifdef TAVRIN_SANITIZED_BUILD
#define TAVRIN_SKIP_PACKAGE_IN_SANITIZED_BUILD() \
  GTEST_SKIP() << "packaging is checked in the build without sanitizers"
#else
#define TAVRIN_SKIP_PACKAGE_IN_SANITIZED_BUILD() (void)0
#endif

// The package of the same build: its metadata, its files under /usr, its
// documents, and the program in it runs.
TEST(Package, DebianPackage) {
  TAVRIN_SKIP_PACKAGE_IN_SANITIZED_BUILD();
  const std::string dpkgDeb = Which("dpkg-deb");
  if (dpkgDeb.empty()) GTEST_SKIP() << "no dpkg-deb";
  TempDir dir;
  std::string deb, out, err;
  ASSERT_NO_FATAL_FAILURE(MakePackage(dir, &deb));
  ASSERT_EQ(RunToEnd(dpkgDeb, dir.path(), &out, &err, {}, 30, {"-I", deb}), 0) << err;
  EXPECT_NE(out.find("Package: tavrin-batch\n"), std::string::npos) << out;
  std::string depends = out.substr(out.find("Depends: "));
  depends = depends.substr(0, depends.find('\n'));
  for (const char* p : {"libcurl4", "libssl3", "libc6", "ca-certificates"}) {
    EXPECT_NE(depends.find(p), std::string::npos) << depends;
  }
  ASSERT_EQ(RunToEnd(dpkgDeb, dir.path(), &out, &err, {}, 30, {"-f", deb, "Recommends"}), 0);
  EXPECT_EQ(out, "bash-completion\n");
  ASSERT_EQ(RunToEnd(dpkgDeb, dir.path(), &out, &err, {}, 30, {"-c", deb}), 0) << err;
  for (const std::string& f : kInstalled) {
    EXPECT_NE(out.find(" ./usr/" + f + "\n"), std::string::npos) << f << "\n" << out;
  }
  ASSERT_EQ(RunToEnd(dpkgDeb, dir.path(), &out, &err, {}, 30, {"-x", deb, dir.File("root")}), 0);
  EXPECT_EQ(RunToEnd(dir.File("root/usr/bin/tavrin-batch"), dir.path(), &out, &err, {}, 30,
                     {"--version"}),
            0);
  ASSERT_EQ(out.rfind("tavrin-batch ", 0), 0u) << out;
  const std::string version = out.substr(13, out.find('\n') - 13);
  // The changelog's latest entry is this version's; the copyright file is
  // in Debian's machine-readable format.
  const std::string doc = dir.File("root/usr/share/doc/tavrin-batch/");
  ExpectReproducibleGzip(doc + "changelog.gz");
  ExpectReproducibleGzip(dir.File("root/usr/share/man/man1/tavrin-batch.1.gz"));
  EXPECT_EQ(Gunzip(doc + "changelog.gz").rfind("tavrin-batch (" + version + ") ", 0), 0u)
      << version;
  std::ifstream copyright(doc + "copyright");
  std::string first;
  std::getline(copyright, first);
  EXPECT_EQ(first, "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
}

// lintian, pedantic, finds nothing in the package: no error or warning, and
// none of its informational findings either (the hardening of the build,
// sections left in the binary, ...).
TEST(Package, LintianFindsNothing) {
  TAVRIN_SKIP_PACKAGE_IN_SANITIZED_BUILD();
  const std::string lintian = Which("lintian");
  if (lintian.empty()) GTEST_SKIP() << "no lintian";
  TempDir dir;
  std::string deb, out, err;
  ASSERT_NO_FATAL_FAILURE(MakePackage(dir, &deb));
  EXPECT_EQ(RunToEnd(lintian, dir.path(), &out, &err, {}, 100,
                     {"--pedantic", "--display-info", "--tag-display-limit", "0", "--fail-on",
                      "error,warning,info,pedantic", deb}),
            0)
      << out << err;
  EXPECT_EQ(out, "");
}

}  // namespace
