#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/fs.h"

namespace vorna::testing {

// Paths are UTF-8, on Windows too.
inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(platform::fsPath(path), std::ios::binary) << text;
}

// Text written as enroll writes a configuration: owner-only, as a file holding credentials must be.
inline void writePrivateText(const std::string& path, const std::string& text) {
  auto err = platform::writeFileAtomic(path, text);
  ASSERT_FALSE(err) << err->message();
}

inline std::string readText(const std::string& path) {
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The permission bits of path (0 when it cannot be read), to check owner-only files.
inline unsigned fileMode(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec) return 0;
  return static_cast<unsigned>(st.permissions()) & 07777;
}

// Lets everyone read and run path, as a fake program on the search path needs.
inline void makeExecutable(const std::string& path) {
  using std::filesystem::perms;
  std::filesystem::permissions(path, perms::owner_all | perms::group_read | perms::group_exec |
                                         perms::others_read | perms::others_exec);
}

// Checks cond every few milliseconds until it holds: what another process does shows only in
// files and the process table. False after the safety limit.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::seconds safety = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + safety;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vorna::testing
