// core_dir.h - a fresh temporary directory holding a copy of the core
// executable, laid out the way the core expects: plugins/ and
// protected-plugins/ beside the executable, configuration files in the
// directory the test chooses as working directory (usually this one).
//
// The executable is copied, not linked, because the core finds its plugin
// directories beside its canonical (symlink-resolved) path.
//
// Failures of the file operations throw std::runtime_error naming the path.
// Not thread-safe; one owner.
#ifndef DVR_TESTS_HARNESS_CORE_DIR_H
#define DVR_TESTS_HARNESS_CORE_DIR_H

#include <string>

namespace harness {

class CoreDir {
 public:
  // Creates <$TMPDIR or /tmp>/dvrcore-test-XXXXXX. When coreExecutable is
  // non-empty it is copied into the directory under its own file name with
  // mode 0755. makePluginDirs also creates plugins/ and protected-plugins/.
  explicit CoreDir(const std::string& coreExecutable = std::string(), bool makePluginDirs = true);
  // Removes the whole tree, unless the environment has DVR_KEEP_TEST_DIRS=1:
  // then the tree stays and its path is printed to standard error.
  ~CoreDir();
  CoreDir(const CoreDir&) = delete;
  CoreDir& operator=(const CoreDir&) = delete;

  // Absolute path of the directory.
  std::string path() const { return path_; }
  // Absolute path of the copied executable (empty when none was copied).
  std::string exe() const { return exe_; }
  // Creates plugins/ and protected-plugins/ if missing.
  void createPluginDirs();
  // Copies sourceSo to <dir>/<fileName> (mode 0755) and, when conf is not
  // empty, writes conf to <dir>/<fileName>.conf. Returns the destination path.
  std::string addPlugin(const std::string& sourceSo, const std::string& fileName,
                        const std::string& conf = std::string(),
                        const std::string& dir = "plugins");
  // Writes content to rel (relative to path()), creating parent directories.
  void writeFile(const std::string& rel, const std::string& content, unsigned mode = 0644);
  // Content of rel; empty when it does not exist or cannot be read.
  std::string readFile(const std::string& rel) const;
  // True when an entry exists at rel (a dangling symbolic link counts).
  bool exists(const std::string& rel) const;
  // Creates a symbolic link at rel pointing to target (taken literally).
  void symlink(const std::string& target, const std::string& rel);
  // Creates the directory rel and its parents.
  void mkdir(const std::string& rel);
  // Removes the entry at rel (recursively for a directory); no error if
  // missing. rel must not be empty.
  void remove(const std::string& rel);
  // Absolute path of rel.
  std::string abs(const std::string& rel) const;
  // Keep (true) or remove (false, the default) the tree at destruction,
  // whatever DVR_KEEP_TEST_DIRS says; a kept tree's path goes to stderr.
  void keep(bool keepTree = true) { keep_ = keepTree ? 1 : 0; }

 private:
  std::string path_;
  std::string exe_;
  int keep_ = -1;  // -1: decided by DVR_KEEP_TEST_DIRS
};

}  // namespace harness

#endif  // DVR_TESTS_HARNESS_CORE_DIR_H
