// A throw-away directory tree for the samplers' fixtures.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace marlevo::hostmetrics::testing {

class Tree {
 public:
  Tree() {
    char tmpl[] = "/tmp/marlevo-hostmetrics-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~Tree() { std::filesystem::remove_all(root_); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes `text` to root/rel, making the directories on the way.
  void write(const std::string& rel, const std::string& text, mode_t mode = 0644) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::trunc) << text;
    ::chmod(path(rel).c_str(), mode);
  }
  void mkdir(const std::string& rel, mode_t mode) const {
    std::filesystem::create_directories(path(rel));
    ::chmod(path(rel).c_str(), mode);
  }
  void remove(const std::string& rel) const { std::filesystem::remove_all(path(rel)); }

 private:
  std::string root_;
};

}  // namespace marlevo::hostmetrics::testing
