#pragma once
// A fresh folder under /tmp, removed with everything in it.

#include <string>

namespace velcor::test {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to `name` (relative to the folder), creating missing folders.
  void write(const std::string& name, const std::string& content) const;
  // The whole content of `name`; throws when it cannot be read.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace velcor::test
