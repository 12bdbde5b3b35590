// A temporary directory for one test, removed with everything in it.
#ifndef TAVRIN_TESTS_TEMP_DIR_H_
#define TAVRIN_TESTS_TEMP_DIR_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the six X's in place, so it needs a buffer of its own
    // that can be changed.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // A test may have taken away the owner's rights to the directory, which would stop the removal,
  // so they are added back first. The error_code forms keep the destructor from throwing.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  void Write(const std::string& name, const std::string& data) const {
    // Replaces an existing file. The stream is a temporary, so the file is closed when the
    // statement ends.
    std::ofstream(File(name), std::ios::binary) << data;
  }
  // A file that cannot be opened reads as "", the same as an empty one; Exists tells them apart.
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }

 private:
  std::string path_;
};

#endif  // TAVRIN_TESTS_TEMP_DIR_H_
