// core_dir.cpp - see core_dir.h.
#include "core_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace harness {

namespace {

// Joins the failed operation, the path in `what` and the system's reason into one exception. It
// does not return, so callers need no code after it for the failed case.
[[noreturn]] void fail(const std::string& what, const std::error_code& ec) {
  throw std::runtime_error("CoreDir: " + what + ": " + ec.message());
}

[[noreturn]] void failErrno(const std::string& what) {
  fail(what, std::error_code(errno, std::generic_category()));
}

// An existing file at `to` is overwritten. The mode is set by a separate chmod because copy_file
// passes on the source's permissions, which may lack the execute bit.
void copyFile(const std::string& from, const std::string& to, unsigned mode) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) fail("copy " + from + " to " + to, ec);
  if (::chmod(to.c_str(), mode) < 0) failErrno("chmod " + to);
}

}  // namespace

CoreDir::CoreDir(const std::string& coreExecutable, bool makePluginDirs) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string tmpl = base + "/dvrcore-test-XXXXXX";
  // mkdtemp() replaces the six X characters in place, so it needs a writable, null-terminated
  // buffer, not the string's constant text.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) failErrno("mkdtemp " + tmpl);
  std::error_code ec;
  // Resolves symbolic links, for example when TMPDIR is itself a link, so that path_ matches the
  // canonical path the core works from. If that fails, the path from mkdtemp() is kept.
  fs::path canonical = fs::canonical(buf.data(), ec);
  path_ = ec ? std::string(buf.data()) : canonical.string();
  // A constructor that throws gets no destructor call, so the half-built tree has to be removed
  // here before the exception goes on.
  try {
    if (!coreExecutable.empty()) {
      exe_ = path_ + "/" + fs::path(coreExecutable).filename().string();
      copyFile(coreExecutable, exe_, 0755);
    }
    if (makePluginDirs) createPluginDirs();
  } catch (...) {
    fs::remove_all(path_, ec);
    throw;
  }
}

CoreDir::~CoreDir() {
  if (path_.empty()) return;
  const char* keepEnv = std::getenv("DVR_KEEP_TEST_DIRS");
  // A call to keep() wins with 1 or 0. While keep_ is -1 the environment decides, and just the
  // exact value "1" keeps the tree.
  bool keepTree = keep_ >= 0 ? keep_ == 1 : (keepEnv && std::strcmp(keepEnv, "1") == 0);
  if (keepTree) {
    std::fprintf(stderr, "CoreDir: keeping %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    // Entries without write or search permission: open them up and retry.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Links are left out because chmod() follows them and would change the mode of a directory
      // outside this tree.
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ec.clear();
    fs::remove_all(path_, ec);
    if (ec) std::fprintf(stderr, "CoreDir: could not remove %s: %s\n", path_.c_str(), ec.message().c_str());
  }
}

std::string CoreDir::abs(const std::string& rel) const {
  if (rel.empty()) return path_;
  return path_ + "/" + rel;
}

void CoreDir::createPluginDirs() {
  mkdir("plugins");
  mkdir("protected-plugins");
}

std::string CoreDir::addPlugin(const std::string& sourceSo, const std::string& fileName,
                               const std::string& conf, const std::string& dir) {
  mkdir(dir);
  std::string dest = abs(dir) + "/" + fileName;
  copyFile(sourceSo, dest, 0755);
  if (!conf.empty()) writeFile(dir + "/" + fileName + ".conf", conf);
  return dest;
}

void CoreDir::writeFile(const std::string& rel, const std::string& content, unsigned mode) {
  std::string full = abs(rel);
  fs::path parent = fs::path(full).parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) fail("create_directories " + parent.string(), ec);
  {
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    if (!out) failErrno("open " + full + " for writing");
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushing before the check brings out errors of buffered data, such as a full disk, which
    // would otherwise pass unseen when the stream closes.
    out.flush();
    if (!out) failErrno("write " + full);
  }
  // Sets the exact mode whatever the umask made of it. The stream's block has ended, so the file
  // is closed by now.
  if (::chmod(full.c_str(), mode) < 0) failErrno("chmod " + full);
}

std::string CoreDir::readFile(const std::string& rel) const {
  std::ifstream in(abs(rel), std::ios::binary);
  if (!in) return std::string();
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool CoreDir::exists(const std::string& rel) const {
  struct stat st;
  // lstat() looks at the link itself, where stat() would fail on a link whose target is missing.
  return ::lstat(abs(rel).c_str(), &st) == 0;
}

void CoreDir::symlink(const std::string& target, const std::string& rel) {
  std::string full = abs(rel);
  std::error_code ec;
  fs::create_directories(fs::path(full).parent_path(), ec);
  if (ec) fail("create_directories for " + full, ec);
  if (::symlink(target.c_str(), full.c_str()) < 0) failErrno("symlink " + full + " -> " + target);
}

void CoreDir::mkdir(const std::string& rel) {
  std::error_code ec;
  fs::create_directories(abs(rel), ec);
  if (ec) fail("create_directories " + abs(rel), ec);
}

void CoreDir::remove(const std::string& rel) {
  // abs("") is the directory itself, so an empty path would delete the whole tree.
  if (rel.empty()) throw std::runtime_error("CoreDir: remove needs a relative path");
  std::error_code ec;
  fs::remove_all(abs(rel), ec);
  if (ec) fail("remove " + abs(rel), ec);
}

}  // namespace harness
